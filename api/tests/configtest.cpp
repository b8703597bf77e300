/*
 * Checks LoadConfig on YAML and JSON texts: the defaults it fills in, the conversions it accepts
 * and the exact message it gives for faulty input. A case passes its text to the fixture, which
 * writes it to a file, loads that file and hands back the error text, so comparing with an empty
 * string asks for success. The file name in a case matters as well, because its extension picks
 * the reader. Messages in the failure table are compared whole, so rewording one in the loader
 * breaks a test here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/internal/config/config.h"

namespace vantor::config {
namespace {

// Writes each case's file into a directory of its own and loads it.
class ConfigFiles : public ::testing::Test {
 protected:
  // The process id and the test name in the path keep test processes that run at the same time
  // from writing into, or removing, one another's files.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("configtest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory that already exists is no error here, so a leftover of the same name does not
    // stop the test.
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An existing file of the same name is truncated, so a test can reuse one name for many
  // contents.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // content is on disk before the path is returned and loaded. Binary mode keeps the bytes as
    // given, which the cases with zero bytes and invalid UTF-8 need.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The error text, or "" when the file loads.
  std::string Load(const std::string& name, const std::string& content, Config& out) {
    return LoadConfig(Write(name, content), out).message();
  }
  // For cases that look at the message alone; the loaded record is dropped.
  std::string Load(const std::string& name, const std::string& content) {
    Config out;
    return Load(name, content, out);
  }

  std::filesystem::path dir_;
};

// Name and Port are the two keys this file gives; the failure table below shows that leaving out
// either one is an error.
TEST_F(ConfigFiles, MinimalYamlFillsEveryDefault) {
  Config c;
  // An assertion, not an expectation: after a failed load the checks on the fields would only add
  // noise.
  ASSERT_EQ(Load("min.yaml", "Name: vantor-api\nPort: 8888\n", c), "");
  EXPECT_EQ(c.Name, "vantor-api");
  EXPECT_EQ(c.Port, 8888);
  EXPECT_EQ(c.Host, "0.0.0.0");
  EXPECT_EQ(c.Mode, "pro");
  EXPECT_EQ(c.Timeout, 3000);
  EXPECT_EQ(c.MaxConns, 10000);
  EXPECT_EQ(c.MaxBytes, 1048576);
  EXPECT_EQ(c.CpuThreshold, 900);
  EXPECT_EQ(c.DrainTimeout, 0) << "a termination signal ends the process at once";
  EXPECT_FALSE(c.Verbose);
  // Neither log section is in the file, yet both get their inner defaults, unlike the optional
  // sections at the end of this test.
  for (const logging::LogSettings* log : {&c.Log, &c.Logx}) {
    EXPECT_EQ(log->Mode, "console");
    EXPECT_EQ(log->Encoding, "json");
    EXPECT_EQ(log->Path, "logs");
    EXPECT_EQ(log->Level, "info");
    EXPECT_EQ(log->StackCooldownMillis, 100);
    EXPECT_EQ(log->ServiceName, "");
    EXPECT_EQ(log->KeepDays, 0);
  }
  // The RPC section is absent too and still has its default timeout, while its two ways to name
  // backends stay empty.
  EXPECT_EQ(c.VantorRpcConf.Timeout, 2000);
  EXPECT_TRUE(c.VantorRpcConf.Endpoints.empty());
  EXPECT_TRUE(c.VantorRpcConf.Etcd.Hosts.empty());
  // Optional sections that are absent stay empty: no defaults inside them.
  EXPECT_EQ(c.Prometheus.Port, 0);
  EXPECT_EQ(c.Prometheus.Path, "");
  // The next test has an empty Telemetry section and gets 1.0 and "jaeger" for these two fields,
  // so it is the presence of the section that brings in its defaults.
  EXPECT_EQ(c.Telemetry.Sampler, 0.0);
  EXPECT_EQ(c.Telemetry.Batcher, "");
  EXPECT_EQ(c.Signature.Expiry, std::chrono::nanoseconds(0));
}

// An empty section is enough to switch on its defaults, and a section with some keys gets defaults
// for the others: Prometheus gives Host and receives Port and Path.
TEST_F(ConfigFiles, PresentSectionsGetTheirDefaults) {
  Config c;
  // Also covers looser YAML forms: an unquoted 8888.0 for an integer, yes for a boolean, and a
  // list written as a quoted string that holds a JSON array.
  ASSERT_EQ(Load("sections.yaml",
                 "Name: a\nPort: 8888.0\nLog: {}\nTelemetry: {}\nPrometheus: {Host: 0.0.0.0}\n"
                 "Signature:\n  PrivateKeys:\n    - Fingerprint: fp\n      KeyFile: key.pem\n"
                 "VantorRpcConf:\n  NonBlock: yes\n  Endpoints: '[\"127.0.0.1:8080\", \"127.0.0.1:8081\"]'\n",
                 c),
            "");
  EXPECT_EQ(c.Port, 8888) << "a plain 8888.0 is the number 8888";
  EXPECT_EQ(c.Log.Mode, "console");
  EXPECT_EQ(c.Telemetry.Sampler, 1.0);
  EXPECT_EQ(c.Telemetry.Batcher, "jaeger");
  EXPECT_EQ(c.Prometheus.Port, 9101);
  EXPECT_EQ(c.Prometheus.Path, "/metrics");
  // Expiry is missing inside a Signature section that is present, so it becomes one hour; without
  // the section it stays zero, as the test above checks.
  EXPECT_EQ(c.Signature.Expiry, std::chrono::hours(1));
  EXPECT_FALSE(c.Signature.Strict);
  ASSERT_EQ(c.Signature.PrivateKeys.size(), 1u);
  EXPECT_EQ(c.Signature.PrivateKeys[0].KeyFile, "key.pem");
  EXPECT_TRUE(c.VantorRpcConf.NonBlock);
  EXPECT_EQ(c.VantorRpcConf.Endpoints, (std::vector<std::string>{"127.0.0.1:8080", "127.0.0.1:8081"}));
}

// Values at the edge of what is accepted: null for MetricsUrl, although the same null for Name is
// refused below, and 1000 for CpuThreshold, where 1001 is out of range. The three certificate
// fields of Etcd are given together, as the loader demands.
TEST_F(ConfigFiles, JsonValues) {
  Config c;
  ASSERT_EQ(Load("c.json",
                 R"({"Name": "a", "Port": 8888, "MetricsUrl": null, "CpuThreshold": 1000, "Mode": "dev",
                     "DrainTimeout": 5000, "Signature": {"Expiry": 90, "PrivateKeys": []},
                     "VantorRpcConf": {"Etcd": {"Hosts": ["h:2379"], "Key": "k", "CertFile": "c",
                                                "CertKeyFile": "ck", "CACertFile": "ca"}}}
                    trailing text is ignored)",
                 c),
            "");
  EXPECT_EQ(c.CpuThreshold, 1000);
  EXPECT_EQ(c.DrainTimeout, 5000);
  EXPECT_EQ(c.Mode, "dev");
  // A bare JSON number is taken as nanoseconds, so 90 is 90 ns; the quoted string '90' in YAML is
  // refused below for want of a unit.
  EXPECT_EQ(c.Signature.Expiry, std::chrono::nanoseconds(90));
  EXPECT_EQ(c.VantorRpcConf.Etcd.CACertFile, "ca");
}

TEST_F(ConfigFiles, FailuresNameTheFirstFaultyKey) {
  struct Case {
    std::string file;
    std::string content;
    std::string error;
  };
  const std::string y = "Name: a\nPort: 1\n";  // a valid start for YAML cases
  // Where two keys are faulty, the row fixes which one is reported: "Port: x" without a Name
  // complains about Name, and a lone CertFile is reported against CertKeyFile before CACertFile.
  // Some rows differ by format: 8888.0 loads as a port from YAML above but is refused from JSON.
  // Offsets count bytes from zero, so the unclosed object of 23 characters fails at offset 23. The
  // last row passes its length, 13, because the text contains zero bytes that would otherwise end
  // it.
  const Case cases[] = {
      {"a.yaml", "Name: a\n", "field Port is not set"},
      {"a.yaml", "name: a\nPort: 1\n", "field Name is not set"},
      {"a.yaml", "Port: x\n", "field Name is not set"},
      {"a.yaml", "Name: a\nPort: \"8888\"\n", "error: type mismatch for field Port"},
      {"a.json", R"({"Name": "a", "Port": 8888.0})", "invalid integer \"8888.0\""},
      {"a.json", R"({"Name": "a", "Port": 8e3})", "invalid integer \"8e3\""},
      {"a.yaml", "Name: a\nPort: 99999999999999999999\n", "integer out of range \"99999999999999999999\""},
      {"a.yaml", "Name: 123\nPort: 1\n", "error: type mismatch for field Name"},
      {"a.yaml", y + "Log:\n", "error: type mismatch for field Log"},
      {"a.yaml", y + "Log: {Level: debug}\n",
       "error: value \"debug\" is not defined in options \"[info error severe]\""},
      {"a.yaml", y + "Mode: ''\n", "error: value \"\" is not defined in options \"[dev test rt pre pro]\""},
      {"a.yaml", y + "CpuThreshold: 1001\n", "wrong number range setting"},
      {"a.yaml", y + "CpuThreshold: -1\n", "wrong number range setting"},
      {"a.yaml", y + "DrainTimeout: -1\n", "wrong number range setting"},
      {"a.yaml", y + "DrainTimeout: '5000'\n", "error: type mismatch for field DrainTimeout"},
      {"a.yaml", y + "Verbose: 'true'\n", "error: type mismatch for field Verbose"},
      {"a.yaml", y + "Telemetry: {Batcher: otlp}\n",
       "error: value \"otlp\" is not defined in options \"[jaeger zipkin]\""},
      {"a.yaml", y + "VantorRpcConf: {Etcd: {Key: k}}\n",
       "error: type mismatch for field VantorRpcConf.Etcd.Hosts"},
      {"a.yaml", y + "VantorRpcConf: {Etcd: {Hosts: [h]}}\n", "field VantorRpcConf.Etcd.Key is not set"},
      {"a.yaml", y + "VantorRpcConf: {Etcd: {Hosts: [h], Key: k, CertFile: c, CertKeyFile: ck}}\n",
       "values for \"CertFile\" and \"CACertFile\" should be both provided or both not in "
       "\"VantorRpcConf.Etcd\""},
      {"a.yaml", y + "VantorRpcConf: {Etcd: {Hosts: [h], Key: k, CertFile: c}}\n",
       "values for \"CertFile\" and \"CertKeyFile\" should be both provided or both not in "
       "\"VantorRpcConf.Etcd\""},
      {"a.yaml", y + "VantorRpcConf: {Etcd: {Hosts: [h], Key: k, CertKeyFile: ck, CACertFile: ca}}\n",
       "values for \"CertFile\" and \"CertKeyFile\" should be both provided or both not in "
       "\"VantorRpcConf.Etcd\""},
      {"a.yaml", y + "VantorRpcConf: {Endpoints: 127.0.0.1:8080}\n",
       "string: `127.0.0.1:8080`, error: `expected an array, found a number`"},
      {"a.yaml", y + "VantorRpcConf: {Endpoints: backend:8080}\n",
       "string: `backend:8080`, error: `Invalid value at offset 0`"},
      {"a.yaml", y + "VantorRpcConf:\n  Endpoints:\n",
       "string: ``, error: `The document is empty at offset 0`"},
      {"a.yaml", y + "VantorRpcConf: {Endpoints: [[a]]}\n", "type mismatch"},
      {"a.yaml", y + "VantorRpcConf: {Endpoints: {a: b}}\n",
       "error: type mismatch for field VantorRpcConf.Endpoints"},
      {"a.yaml", "ServerSettings: {}\n" + y,
       "fields of ServerSettings can't be wrapped inside, because it's anonymous"},
      {"a.yaml", "ServiceSettings: {}\n" + y,
       "fields of ServiceSettings can't be wrapped inside, because it's anonymous"},
      {"a.yaml", y + "Signature: {Strict: true}\n", "error: type mismatch for field Signature.PrivateKeys"},
      {"a.yaml", y + "Signature: {PrivateKeys: [{Fingerprint: fp}]}\n", "field KeyFile is not set"},
      {"a.yaml", y + "Signature: {PrivateKeys: [key.pem]}\n",
       "error: type mismatch for field Signature.PrivateKeys[0]"},
      {"a.yaml", y + "Signature: {Expiry: '90', PrivateKeys: []}\n", "missing unit in duration \"90\""},
      {"a.yaml", y + "Signature: {Expiry: 1x, PrivateKeys: []}\n", "unknown unit \"x\" in duration \"1x\""},
      {"a.json", R"({"Name": null, "Port": 1})", "field Name mustn't be nil"},
      {"a.json", R"({"Name": "a", "Port": 1, "Log": {"Mode": null}})", "field Mode mustn't be nil"},
      {"a.json", R"({"Name": "a", "Port": 1, "Log": null})", "field Log mustn't be nil"},
      {"a.json", R"({"Name": "a", "Port": 1)",
       "string: `{\"Name\": \"a\", \"Port\": 1`, error: `Missing a comma or '}' after an object member at "
       "offset 23`"},
      {"a.json", "", "string: ``, error: `The document is empty at offset 0`"},
      {"a.json", "[]", "string: `[]`, error: `expected an object, found an array`"},
      {"a.yml", "- Name: a\n", "only map-like configs are supported"},
      {"a.yaml", "", "only map-like configs are supported"},
      {"a.yaml", "Name: [a\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"a.yaml", "Name: a\nPort: 1\nx: " + std::string(80, '['),
       "yaml: line 3, column 36: nesting deeper than 64 levels"},
      {"a.yaml",
       std::string("\x7F"
                   "ELF\x02\x01\x01\0\0\0\x80\xFF\x10",
                   13),
       "yaml: line 1, column 11: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    // An expectation lets the remaining rows run after a mismatch; the file name and content are
    // printed because many rows share a name.
    EXPECT_EQ(Load(c.file, c.content), c.error) << c.file << ":\n" << c.content;
  }
}

TEST_F(ConfigFiles, BinaryJsonIsADecodingError) {
  // The length is explicit because the first byte is zero and a plain C string would be empty. The
  // six bytes are the four escapes, the brace and the quote.
  const std::string binary("\x00\x01\xFE\xFF{\"", 6);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
  // the rest of the message is left open.
  EXPECT_EQ(Load("b.json", binary).rfind("string: `", 0), 0u);
}

// The match on the extension is case-sensitive: .YAML is refused although .yaml and .yml load. The
// message carries the full path, hence the use of the fixture's directory.
TEST_F(ConfigFiles, ExtensionDecidesTheReader) {
  EXPECT_EQ(Load("a.YAML", "Name: a\nPort: 1\n"), "unrecognized file type: " + (dir_ / "a.YAML").string());
  EXPECT_EQ(Load("a.conf", "Name: a\nPort: 1\n"), "unrecognized file type: " + (dir_ / "a.conf").string());
  EXPECT_EQ(Load("a.yml", "Name: a\nPort: 1\n"), "");
  Config untouched;
  untouched.Name = "kept";
  // The text has a good Name but no Port, so the load fails; the record must not end up with the
  // "b".
  EXPECT_NE(Load("a.yml", "Name: b\n", untouched), "");
  EXPECT_EQ(untouched.Name, "kept") << "a failed load leaves the record unchanged";
}

}  // namespace
}  // namespace vantor::config
