// The gateway program end to end: the real binary in front of a demo Vantor service,
// spoken to over HTTP.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "demo/demoservice.h"
#include "lib/testsupport/gateway.h"
#include "lib/testsupport/rawhttp.h"
#include "rpc/vantor/tests/largetree.h"

namespace vantor {
namespace {

using testsupport::Gateway;
using testsupport::RawConnection;
using testsupport::RawReply;
using testsupport::RoundTrip;
using testsupport::StartGateway;
using namespace std::chrono_literals;

// The route is matched with its letter case, so tests that expect a 200 must keep this spelling,
// apart from the forms that path cleaning undoes.
constexpr const char* kPath = "/vantor/getBaseGoodsStandClassify";

// Port 0 lets the system choose a free port, so gateways of different tests do not collide. The
// console log mode goes with the tests that search the program's output for log entries. `extra`
// lands after the endpoint list at column zero, so it must hold complete top-level YAML lines.
std::string Config(const std::string& backend, const std::string& extra = "") {
  return "Name: vantor-api\nHost: 127.0.0.1\nPort: 0\nLog:\n  Mode: console\nVantorRpcConf:\n  Endpoints:\n  "
         "  - " +
         backend + "\n" + extra;
}

// A text that does not parse fails the running test, but the function still returns a tree, since
// a fatal assertion cannot be used where a value is returned.
ClassifyResp Tree(const std::string& text) {
  ClassifyResp tree;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &tree)) << text;
  return tree;
}

// `headers` must be complete lines, each with its own CRLF, because the next header follows
// directly. Content-Length is computed from the body, 0 for an empty one, so callers must not pass
// their own.
std::string Post(std::string path, std::string headers = "", std::string body = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: gw\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// How many error entries of a failed call with the default appid `output` holds:
// "<logic file>:<line> &{AppId:10000}<error text>" at error level.
int FailedCallEntries(const std::string& output) {
  int found = 0;
  const std::string prefix = "\"content\":\"getbasegoodsstandclassifylogic.cpp:";
  const std::string rest = " \\u0026{AppId:10000}rpc error: code = NotFound desc = no such tree\"";
  for (std::size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1)) {
    std::size_t i = at + prefix.size();
    while (i < output.size() && std::isdigit(static_cast<unsigned char>(output[i]))) ++i;
    // Finds where the entry's own line begins, so that the level is taken from this entry and not
    // from an earlier one. For an entry on the first line there is no newline before it, and the
    // start is 0.
    std::size_t line_start = output.rfind('\n', at);
    line_start = line_start == std::string::npos ? 0 : line_start;
    // The level has to stand between the line start and the content. If the next error level
    // belongs to a later line, its position is beyond `at`; if there is none, the result is npos,
    // which is not below `at` either.
    bool error_level = output.find("\"level\":\"error\"", line_start) < at;
    // `i` now stands behind the line number. Requiring it to have moved past the prefix demands at
    // least one digit: for "cpp:42 ..." it advances by two, and the fixed rest must begin right
    // there. The number itself is left open, so edits to the logic file do not break the count.
    if (i > at + prefix.size() && output.compare(i, rest.size(), rest) == 0 && error_level) ++found;
  }
  return found;
}

// A demo service and a gateway in front of it.
class GatewayTest : public ::testing::Test {
 protected:
  // The service starts first, because its address, known once it listens, goes into the gateway's
  // configuration. Whatever `listen` the caller set is replaced; the other options, such as the
  // failure settings, are kept.
  void Start(ClassifyResp tree, demo::DemoOptions options = {}, const std::string& extra = "") {
    options.listen = "127.0.0.1:0";
    auto server = demo::DemoServer::Start(options, std::move(tree));
    ASSERT_TRUE(server.ok()) << server.error().message();
    backend_ = std::move(server).value();
    gateway_ = StartGateway(Config(backend_->Address(), extra));
    ASSERT_NE(gateway_->port, 0);
  }

  // The result is empty when no reply could be read, so callers assert it before they look at the
  // status or body.
  std::optional<RawReply> Send(const std::string& request) {
    return RoundTrip("127.0.0.1", gateway_->port, request);
  }

  // Waits until the gateway's output holds `text`, for at most 10 s (a bound for a
  // broken program, not a timing the test relies on).
  bool WaitForOutput(const std::string& text) {
    // The gateway is another process and its log entry may appear after the client has its reply,
    // so the output is polled every 10 ms instead of being read once.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (gateway_->Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Members are destroyed in reverse order of declaration, so the gateway goes away before the
  // service it calls. Swapping these two lines would turn that around.
  std::unique_ptr<demo::DemoServer> backend_;
  std::unique_ptr<Gateway> gateway_;
};

// The header name matches in any letter case, outer spaces are trimmed and inner ones kept. A
// header that is present but empty passes on an empty appid; the default 10000 is for a missing
// header.
TEST_F(GatewayTest, AppIdComesFromTheHeader) {
  Start(demo::SampleTree());
  struct Case {
    std::string headers;
    std::string appid;
  };
  const Case cases[] = {
      {"", "10000"},         {"appId: 7\r\n", "7"},
      {"APPID: 8\r\n", "8"}, {"appid:   9  \r\n", "9"},
      {"appId:\r\n", ""},    {"X-Other: 1\r\nAppId: a b\r\n", "a b"},
  };
  for (const Case& c : cases) {
    auto reply = Send(Post(kPath, c.headers));
    ASSERT_TRUE(reply) << c.headers;
    EXPECT_EQ(reply->status, 200) << c.headers << reply->body;
    // Reads what the service received, since the reply itself does not show the appid.
    EXPECT_EQ(backend_->Service().LastCall().appid, c.appid) << c.headers;
  }

  // The count is taken before the request, so that an unchanged value shows the refusal came
  // before any call. The two spellings of the name count as one header given twice.
  std::int64_t calls = backend_->Service().Calls();
  auto twice = Send(Post(kPath, "appId: 1\r\nappid: 2\r\n"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 400);
  EXPECT_EQ(twice->body, "error: the value in map is not string, but slice\n");
  EXPECT_EQ(twice->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(twice->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(backend_->Service().Calls(), calls) << "the service is not called";
}

TEST_F(GatewayTest, JsonReplyIsByteExact) {
  Start(Tree(
      "classify { id: 9223372036854775807 name: \"A&B <c> \u2028\" good { id: -1 pid: 9007199254740993 } }"));
  auto reply = Send(Post(kPath));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply->body,
            "{\"error_code\":1,\"error_msg\":\"\",\"data\":{\"classify\":[{\"good\":[{\"id\":-1,\"pid\":"
            "9007199254740993}],"
            "\"id\":9223372036854775807,\"name\":\"A\\u0026B \\u003cc\\u003e \\u2028\"}]}}");
  EXPECT_EQ(reply->Header("Content-Length"), std::to_string(reply->body.size()));
}

// A reply near the largest the backend may send arrives in many DATA frames, is decoded
// into a recycled tree and written from the handler's buffer in chunks; every time its
// bytes are those of a plain rendering of the tree.
TEST_F(GatewayTest, LargeRepliesAreByteExact) {
  const ClassifyResp tree = testtree::Generate(40000, 3);
  // The two bounds, 4194304 and 2097152 bytes, keep the case meaningful if the generator changes:
  // over 2 MiB, and below the 4 MiB limit.
  ASSERT_LT(tree.ByteSizeLong(), 4u << 20);
  ASSERT_GT(tree.ByteSizeLong(), 2u << 20);
  // Start takes its tree by value, so this passes a copy and the original remains for the
  // reference rendering.
  Start(tree);
  const std::string want = testtree::ReferenceEnvelope(tree);
  // Repeats matter because remains of an earlier reply in reused memory could first show from the
  // second request on.
  for (int i = 0; i < 3; ++i) {
    auto reply = Send(Post(kPath));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply->body.size(), want.size());
    // Compared as a boolean, so a mismatch prints the request number and not megabytes of JSON.
    EXPECT_TRUE(reply->body == want) << "request " << i;
  }
}

// With nothing set in the reply, data is an empty object: neither null nor an object with an empty
// classify list.
TEST_F(GatewayTest, EmptyServiceReply) {
  Start(ClassifyResp());
  auto reply = Send(Post(kPath));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{\"error_code\":1,\"error_msg\":\"\",\"data\":{}}");
}

// Code 5 is NotFound in gRPC, and the gateway spells out that name in both the reply and the log.
// The client gets 400 rather than 404, whatever the service's code suggests.
TEST_F(GatewayTest, ServiceFailureIs400WithOneErrorEntry) {
  demo::DemoOptions options;
  options.fail_code = 5;
  options.fail_rate = 1;
  options.fail_message = "no such tree";
  Start(demo::SampleTree(), options);
  auto reply = Send(Post(kPath));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "rpc error: code = NotFound desc = no such tree\n");
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
  // One error entry: the logic's position, the request record and the error text. The
  // request's access entry comes after everything the request logs.
  ASSERT_TRUE(WaitForOutput("[HTTP] POST - 400 - ")) << gateway_->Output();
  EXPECT_EQ(FailedCallEntries(gateway_->Output()), 1) << gateway_->Output();
}

TEST_F(GatewayTest, RouterAnswersAndPathCleaning) {
  Start(demo::SampleTree());
  struct Case {
    std::string request;
    int status;
    std::string allow;
  };
  // Trailing and doubled slashes, dot segments and percent escapes (%43 is C) are resolved and
  // answered directly with 200, not with a redirect. Letter case is not folded: /Vantor gives 404,
  // and the method "post" differs from POST, so it gets 405.
  const Case cases[] = {
      {Post("/vantor/getBaseGoodsStandClassify/"), 200, ""},
      {Post("//vantor//getBaseGoodsStandClassify"), 200, ""},
      {Post("/x/../vantor/getBaseGoodsStandClassify?a=1"), 200, ""},
      {Post("/vantor/./getBaseGoodsStand%43lassify"), 200, ""},
      {Post("/Vantor/getBaseGoodsStandClassify"), 404, ""},
      {"GET /vantor/getBaseGoodsStandClassify HTTP/1.1\r\nHost: gw\r\n\r\n", 405, "POST"},
      {"OPTIONS /vantor/getBaseGoodsStandClassify HTTP/1.1\r\nHost: gw\r\n\r\n", 405, "POST"},
      {"post /vantor/getBaseGoodsStandClassify HTTP/1.1\r\nHost: gw\r\n\r\n", 405, "POST"},
  };
  for (const Case& c : cases) {
    auto reply = Send(c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    // A missing Allow header reads as an empty string, so this one comparison also checks that the
    // 200 and 404 replies carry none.
    EXPECT_EQ(reply->Header("Allow").value_or(""), c.allow) << c.request;
    if (c.status == 404) {
      EXPECT_EQ(reply->body, "404 page not found\n");
    }
    if (c.status == 405) {
      EXPECT_EQ(reply->body, "");
    }
  }
  // Kept out of the table because HTTP sends no body in reply to HEAD, and RoundTrip is told so by
  // its extra argument.
  auto head = RoundTrip("127.0.0.1", gateway_->port,
                        "HEAD " + std::string(kPath) + " HTTP/1.1\r\nHost: gw\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);

  // A 405 runs no stage and writes nothing to the log: on the same connection, a request
  // that is logged follows it, and its entry is all that appears.
  const std::string before = gateway_->Output();
  RawConnection c("127.0.0.1", gateway_->port);
  ASSERT_TRUE(c.Send("GET " + std::string(kPath) + " HTTP/1.1\r\nHost: gw\r\n\r\n"));
  auto refused = c.ReadReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  // The user agent ends up at the end of the access entry, which gives the wait below a text that
  // earlier requests cannot have produced.
  ASSERT_TRUE(c.Send(Post(kPath, "User-Agent: marker\r\n")));
  auto marker = c.ReadReply();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->status, 200);
  ASSERT_TRUE(WaitForOutput(" - marker\"")) << gateway_->Output();
  const std::string after = gateway_->Output();
  // The earlier output must be an exact prefix of the later one; otherwise cutting off
  // before.size() characters would not leave just the new lines.
  ASSERT_EQ(after.compare(0, before.size(), before), 0);
  std::vector<std::string> logged;  // the minute's statistics aside
  std::istringstream lines(after.substr(before.size()));
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"level\":\"stat\"") == std::string::npos) logged.push_back(line);
  // One line in all: the marker's own entry. An entry for the 405 would make it two.
  ASSERT_EQ(logged.size(), 1u) << after.substr(before.size());
  EXPECT_NE(logged[0].find("[HTTP] POST - 200 - "), std::string::npos) << logged[0];
}

TEST_F(GatewayTest, QueryFormAndJsonBodies) {
  Start(demo::SampleTree());
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // The Content-Type decides whether a body is parsed: "not json" is an error as application/json
  // and passes as text/plain. A JSON null or an empty object is accepted, an array is not, and
  // text after the closing brace is ignored. A bad escape in the query is refused even without a
  // body.
  const Case cases[] = {
      {Post(std::string(kPath) + "?a=%zz"), 400, "invalid URL escape \"%zz\"\n"},
      {Post(kPath, "Content-Type: application/x-www-form-urlencoded\r\n", "a=%G0"), 400,
       "invalid URL escape \"%G0\"\n"},
      {Post(kPath, "Content-Type: multipart/form-data\r\n", "--x--"), 400,
       "no multipart boundary param in Content-Type\n"},
      {Post(kPath, "Content-Type: application/json\r\n", "not json"), 400,
       "string: `not json`, error: `Invalid value. (offset 1)`\n"},
      {Post(kPath, "Content-Type: application/json\r\n", "[1,2]"), 400,
       "string: `[1,2]`, error: `cannot decode a JSON array into an object`\n"},
      {Post(kPath, "Content-Type: application/json\r\n", "{}"), 200, ""},
      {Post(kPath, "Content-Type: application/json\r\n", "null"), 200, ""},
      {Post(kPath, "Content-Type: application/json; charset=utf-8\r\n", "{\"appId\":\"5\"} ignored"), 200,
       ""},
      {Post(kPath, "Content-Type: text/plain\r\n", "not json"), 200, ""},
      {Post(kPath, "Content-Type: application/x-www-form-urlencoded\r\n", "appId=5&b=%41"), 200, ""},
  };
  for (const Case& c : cases) {
    auto reply = Send(c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request << "\n" << reply->body;
    if (c.status != 200) {
      EXPECT_EQ(reply->body, c.body) << c.request;
    } else {
      // Two of the accepted bodies carry appId 5, yet the service must see the default, as no
      // header was sent.
      EXPECT_EQ(backend_->Service().LastCall().appid, "10000") << "the body never sets the appid";
    }
  }
}

TEST_F(GatewayTest, KeepAliveAndPipelining) {
  Start(demo::SampleTree());
  RawConnection c("127.0.0.1", gateway_->port);
  // Four requests go out in one write, before any reply is read. The second and third fail on
  // purpose: neither a 400 nor a 404 may close the connection or disturb the request behind it.
  ASSERT_TRUE(c.Send(Post(kPath, "appId: 1\r\n") + Post(kPath, "appId: 1\r\nappId: 2\r\n") +
                     "GET /nothing HTTP/1.1\r\nHost: gw\r\n\r\n" + Post(kPath, "appId: 3\r\n")));
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply) << i;
    statuses.push_back(reply->status);
  }
  // Replies must come in the order of the requests, so the position tells which one each status
  // belongs to.
  EXPECT_EQ(statuses, (std::vector<int>{200, 400, 404, 200}));
  EXPECT_EQ(backend_->Service().LastCall().appid, "3");
  // One more request after the batch shows that the connection is still open once the pipeline is
  // empty.
  ASSERT_TRUE(c.Send(Post(kPath)));
  auto later = c.ReadReply();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

// A reply as curl saw it: the status, the headers (names in lower case, sorted) apart
// from the date, and the body.
std::string CurlReply(const std::string& protocol, const std::string& args, const testsupport::TempDir& dir) {
  // Both files are reused by the next call with the same directory, so calls must not overlap; the
  // result is read fully into a string before returning.
  const std::string head = dir.Path() + "/head", body = dir.Path() + "/body";
  (void)testsupport::CommandOutput("curl -sk " + protocol + " -D " + head + " -o " + body + " " + args);
  std::ifstream head_in(head), body_in(body, std::ios::binary);
  std::string line, status;
  std::vector<std::string> headers;
  while (std::getline(head_in, line)) {
    // Header lines end in CRLF and getline removes just the LF; a CR left behind would end up in
    // the compared text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      // The three characters after the first space are the status in "HTTP/2 200" as well as in
      // "HTTP/1.1 200 OK". The version is dropped, so replies over the two protocols can compare
      // equal.
      status = line.substr(line.find(' ') + 1, 3);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // HTTP/2 carries header names in lower case and HTTP/1.1 may not, so names are folded while
    // values stay as sent. The inner cast is needed because tolower is undefined for negative
    // values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The date and each request's own trace identifiers differ between any two replies.
    if (name != "date" && name != "traceparent") headers.push_back(name + line.substr(colon));
  }
  // Header order carries no meaning here and may differ between the protocols, so sorting keeps it
  // out of the comparison.
  std::sort(headers.begin(), headers.end());
  std::string text = "status " + status + "\n";
  for (const auto& h : headers) text += h + "\n";
  return text + std::string((std::istreambuf_iterator<char>(body_in)), std::istreambuf_iterator<char>());
}

TEST_F(GatewayTest, ServesTlsWithHttp2AndHttp11) {
  testsupport::TempDir certs;
  const testsupport::CertificateFiles files = testsupport::MakeSelfSignedCertificate(certs);
  ASSERT_FALSE(files.cert.empty());
  // CertFile and KeyFile are top-level settings that make the gateway serve TLS. The certificate
  // is self-signed, which is why the curl calls use -k.
  Start(demo::SampleTree(), {}, "CertFile: " + files.cert + "\nKeyFile: " + files.key + "\n");
  const std::string base = "https://127.0.0.1:" + std::to_string(gateway_->port);
  for (const std::string protocol : {"--http2", "--http1.1"}) {
    // The -w format is printed after the body, so the output ends in status and protocol version,
    // for example " 200 2" for HTTP/2. This proves which protocol was really negotiated, not just
    // requested.
    std::string out = testsupport::CommandOutput(
        "curl -sk " + protocol + " -X POST -H 'appId: 42' -w ' %{http_code} %{http_version}' " + base +
        kPath);
    EXPECT_NE(out.find("{\"error_code\":1,"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(protocol == "--http2" ? " 200 2" : " 200 1.1")) << out;
    EXPECT_EQ(backend_->Service().LastCall().appid, "42");
  }

  // The endpoint answers the same over both: status, headers apart from the date and the
  // trace context, body.
  const std::string cases[] = {
      "-X POST -H 'appId: 42' " + base + kPath,
      "-X POST -H 'appId: 1' -H 'appId: 2' " + base + kPath,
      "-X POST -H 'Content-Type: application/json' --data-binary 'nope' " + base + kPath,
      "-X POST " + base + "/vantor/unknown",
      "-X GET " + base + kPath,
  };
  for (const std::string& args : cases) {
    // Beside the good request, the cases cover a doubled appId, a bad JSON body, an unknown path
    // and a wrong method, so error replies are compared across the protocols too.
    const std::string h2 = CurlReply("--http2", args, certs);
    EXPECT_EQ(h2, CurlReply("--http1.1", args, certs)) << args;
    EXPECT_TRUE(h2.starts_with("status ")) << h2;
  }

  // No reply at all and a reply with another status both pass; how the TLS port turns away plain
  // text is left open.
  auto plain = Send(Post(kPath));
  EXPECT_FALSE(plain && plain->status == 200) << "plain HTTP is not served on the TLS port";
}

// Each case loads a valid configuration but cannot start serving. The banner still appears on
// standard output, then the reason on standard error, and the process exits with 2.
TEST(GatewayServing, FailuresEndWithStatus2AfterTheBanner) {
  auto backend = demo::DemoServer::Start(demo::DemoOptions{"127.0.0.1:0"});
  ASSERT_TRUE(backend.ok());
  std::string address = backend.value()->Address();

  // A port in use.
  auto first = StartGateway(Config(address));
  // This gateway must stay alive through the loop below, since it holds the port that the first
  // case tries to take.
  ASSERT_NE(first->port, 0);
  std::string busy_host = "Name: vantor-api\nHost: 127.0.0.1\nPort: " + std::to_string(first->port) +
                          "\nVantorRpcConf:\n  Endpoints:\n    - " + address + "\n";
  struct Case {
    std::string config;
    std::string banner;
    std::string panic;
  };
  // The second case shows how host and port are joined: ::1 gets no brackets, so the address
  // becomes ::1:8888 and is refused for its colons. The third names a certificate file that does
  // not exist.
  const Case cases[] = {
      {busy_host, "Starting server at 127.0.0.1:" + std::to_string(first->port) + "...\n",
       "panic: listen tcp 127.0.0.1:" + std::to_string(first->port) + ": bind: Address already in use\n"},
      {"Name: vantor-api\nHost: ::1\nPort: 8888\nVantorRpcConf:\n  Endpoints:\n    - " + address + "\n",
       "Starting server at ::1:8888...\n",
       "panic: listen tcp: address ::1:8888: too many colons in address\n"},
      {"Name: vantor-api\nHost: 127.0.0.1\nPort: 0\nCertFile: missing.pem\nKeyFile: missing.key\n"
       "VantorRpcConf:\n  Endpoints:\n    - " +
           address + "\n",
       "Starting server at 127.0.0.1:0...\n", "panic: open missing.pem: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    auto failing = StartGateway(c.config, false);
    auto status = failing->process->WaitExit(20s);
    ASSERT_TRUE(status) << c.panic;
    EXPECT_EQ(*status, 2) << failing->Output();
    // The whole of standard output is compared, so nothing may follow the banner there; log entry
    // and panic belong to standard error.
    EXPECT_EQ(failing->process->Stdout(), c.banner);
    std::string err = failing->process->Stderr();
    EXPECT_NE(err.find(c.panic), std::string::npos) << err;
    // The error entry with the same reason comes first, then the panic.
    std::string reason = c.panic.substr(7, c.panic.size() - 8);
    // `reason` is the panic line without its leading "panic: " (7 characters) and its final
    // newline, hence 8 characters less than the whole.
    std::size_t entry = err.find("\"level\":\"error\"");
    ASSERT_NE(entry, std::string::npos) << err;
    EXPECT_LT(entry, err.find("panic: ")) << err;
    // The first occurrence of the reason must lie before the panic, so the log entry has to
    // contain the same text and not just the error level.
    EXPECT_LT(err.find(reason), err.find("panic: ")) << err;
  }
}

TEST(GatewayServing, PortZeroListensOnAChosenPort) {
  auto backend = demo::DemoServer::Start(demo::DemoOptions{"127.0.0.1:0"});
  ASSERT_TRUE(backend.ok());
  auto gateway = StartGateway(Config(backend.value()->Address()));
  ASSERT_NE(gateway->port, 0);
  // The banner repeats the configured port, 0, and not the one in use, so it cannot be used to
  // find the gateway; the request below goes to the port that StartGateway found out.
  EXPECT_EQ(gateway->process->Stdout(), "Starting server at 127.0.0.1:0...\n");
  auto reply = RoundTrip("127.0.0.1", gateway->port, Post(kPath));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace vantor
