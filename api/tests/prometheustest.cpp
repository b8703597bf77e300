// The gateway scraped by a real Prometheus server, once as it comes (the text format)
// and once with native histograms on (it then asks for the protocol-buffer format): the
// four families arrive with their labels, buckets and values after successful requests,
// failed backend calls and breaker rejections.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <thread>

#include "demo/demoservice.h"
#include "lib/testsupport/gateway.h"
#include "lib/testsupport/rawhttp.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::FreePort;
using testsupport::RawReply;
using testsupport::RoundTrip;
using testsupport::TempDir;

constexpr const char* kPath = "/vantor/getBaseGoodsStandClassify";
// The HTTP families are labelled with the route above, the RPC families with this full method
// name.
constexpr const char* kMethod = "/Vantor/GetBaseGoodsStandClassify";

// Percent-encodes a PromQL query for use in a URL; all but letters, digits, '_', '-' and '.' is
// escaped.
std::string QueryEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 from turning negative, which isalnum and the table
  // index below could not take.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      // The high four bits give the first digit and the low four the second: '(' is 0x28 and
      // becomes "%28".
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

// What the client saw of the gateway's replies.
struct Replies {
  int ok = 0;
  int backend_errors = 0;  // 400 with the backend's status
  int rejected = 0;        // 400 "circuit breaker is open"
};

// The parameter says whether the server runs with native histograms. SetUp starts only the backend
// and the gateway; the test starts Prometheus itself, after the requests are done.
class PrometheusScrape : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    demo::DemoOptions options;
    options.listen = "127.0.0.1:0";
    options.fail_code = 14;  // Unavailable: the client's breaker counts it as a failure
    // With about half the calls failing, successes and failures both occur, and the failures are
    // frequent enough to bring the breaker in.
    options.fail_rate = 0.5;
    options.seed = 7;
    auto backend = demo::DemoServer::Start(options);
    ASSERT_TRUE(backend.ok()) << backend.error().message();
    backend_ = std::move(backend).value();

    // Both ports are picked beforehand because they are written into the configuration, and the
    // metrics port is needed again as the scrape target.
    gateway_port_ = FreePort();
    metrics_port_ = FreePort();
    gateway_ = testsupport::StartGateway(
        "Name: vantor-api\nHost: 127.0.0.1\nPort: " + std::to_string(gateway_port_) +
        "\nLog:\n  Mode: console\nPrometheus:\n  Host: 127.0.0.1\n  Port: " + std::to_string(metrics_port_) +
        "\nVantorRpcConf:\n  Endpoints:\n    - " + backend_->Address() + "\n");
    ASSERT_NE(gateway_->port, 0);
    // The metrics endpoint is a listener of its own, so a known gateway port doesn't show that it
    // is up.
    ASSERT_TRUE(gateway_->process->WaitForStdout("Starting prometheus agent at 127.0.0.1:" +
                                                 std::to_string(metrics_port_)));
  }

  // Sends requests until the client has seen successes, failed calls and rejections.
  Replies SendRequests() {
    Replies seen;
    const std::string request =
        std::string("POST ") + kPath + " HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n";
    // Goes on while any of the three kinds is still short, with 600 requests as the bound. The
    // counts differ from run to run, so the test compares against what was seen, not fixed
    // numbers.
    for (int i = 0; i < 600 && (seen.ok < 3 || seen.backend_errors < 1 || seen.rejected < 1); ++i) {
      auto reply = RoundTrip("127.0.0.1", gateway_port_, request);
      if (!reply) {
        // ASSERT_* can't be used in a function that returns a value, so the failure is recorded
        // and the loop left by hand.
        ADD_FAILURE() << "no reply";
        break;
      }
      if (reply->status == 200) {
        ++seen.ok;
      } else if (reply->status == 400 && reply->body == "circuit breaker is open\n") {
        // Rejections and failed calls both arrive as 400 and only the body tells them apart. They
        // must be counted separately because the RPC family gives them different codes.
        ++seen.rejected;
      } else if (reply->status == 400 && reply->body.starts_with("rpc error: code = Unavailable")) {
        ++seen.backend_errors;
      } else {
        ADD_FAILURE() << reply->status << " " << reply->body;
      }
    }
    return seen;
  }

  void StartPrometheus(bool native_histograms) {
    prometheus_port_ = FreePort();
    std::string config = prometheus_dir_.WriteFile(
        "prometheus.yml",
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n  - job_name: vantor\n"
        "    static_configs:\n      - targets: ['127.0.0.1:" +
            std::to_string(metrics_port_) + "']\n");
    std::vector<std::string> args = {"--config.file=" + config,
                                     "--storage.tsdb.path=" + prometheus_dir_.Path() + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port_)};
    // This flag is the only difference between the two runs; with it the server asks for the
    // protocol-buffer format.
    if (native_histograms) args.push_back("--enable-feature=native-histograms");
    prometheus_ = ChildProcess::Start("/usr/bin/prometheus", args, prometheus_dir_.Path());
    ASSERT_TRUE(prometheus_);
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto listening = [&] {
      auto ports = prometheus_->ListeningPorts();
      return std::find(ports.begin(), ports.end(), prometheus_port_) != ports.end();
    };
    while (!listening() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    // The loop above also ends at its deadline, so the port is checked once more and the server's
    // own error output shown if it isn't open.
    ASSERT_TRUE(listening()) << prometheus_->Stderr();
  }

  // The result of an instant query as (labels without job and instance) -> value, once
  // it has at least `min_series` series; empty when it has not within 60 seconds.
  std::map<std::map<std::string, std::string>, double> Query(const std::string& query,
                                                             std::size_t min_series) {
    // Retries until a scrape has brought in enough series. Only their number is waited for; the
    // values are left to the caller to compare.
    std::map<std::map<std::string, std::string>, double> result;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto reply =
          RoundTrip("127.0.0.1", prometheus_port_,
                    "GET /api/v1/query?query=" + QueryEscape(query) + " HTTP/1.1\r\nHost: p\r\n\r\n");
      result.clear();
      rapidjson::Document doc;
      // The order of these tests matters: the members of the document may be read only after a
      // good reply has parsed without error.
      if (reply && reply->status == 200 && !doc.Parse(reply->body.c_str()).HasParseError() &&
          doc["data"]["result"].IsArray()) {
        for (const auto& series : doc["data"]["result"].GetArray()) {
          std::map<std::string, std::string> labels;
          for (const auto& label : series["metric"].GetObject()) {
            std::string name = label.name.GetString();
            // Prometheus adds these two labels to what it scrapes. Without them the expected maps
            // need not name the job or the chosen port.
            if (name != "job" && name != "instance") labels[name] = label.value.GetString();
          }
          // An instant query gives each value as a pair of time stamp and number, the number
          // written as a string, hence index 1 and stod.
          result[labels] = std::stod(series["value"][1].GetString());
        }
        if (result.size() >= min_series) return result;
      }
      std::this_thread::sleep_for(250ms);
    }
    // Records the failure here; the empty map then makes the caller's comparison fail as well.
    ADD_FAILURE() << "no result for " << query;
    return {};
  }

  std::unique_ptr<demo::DemoServer> backend_;
  std::unique_ptr<testsupport::Gateway> gateway_;
  std::uint16_t gateway_port_ = 0;
  std::uint16_t metrics_port_ = 0;
  std::uint16_t prometheus_port_ = 0;
  TempDir prometheus_dir_;
  std::unique_ptr<ChildProcess> prometheus_;
};

TEST_P(PrometheusScrape, TheFourFamiliesArriveWithTheirLabelsAndValues) {
  const bool native_histograms = GetParam();
  const Replies seen = SendRequests();
  ASSERT_GE(seen.ok, 3);
  ASSERT_GE(seen.backend_errors, 1);
  ASSERT_GE(seen.rejected, 1);
  const int total = seen.ok + seen.backend_errors + seen.rejected;
  // Prometheus starts only after the last request, so its first scrape already finds the final
  // counts and no query can catch a value on its way up.
  StartPrometheus(native_histograms);

  using Labels = std::map<std::string, std::string>;
  // The server sets this series to 1 for a target whose last scrape succeeded, so it shows that
  // the format was accepted.
  EXPECT_EQ(Query("up", 1), (std::map<Labels, double>{{Labels{{"__name__", "up"}}, 1}}));
  // Failed calls and rejections share the code 400 here: 3 successes, 2 failed calls and 1
  // rejection would give 3 for "200" and 3 for "400".
  EXPECT_EQ(Query("sum by (path, code) (http_server_requests_code_total)", 2),
            (std::map<Labels, double>{
                {Labels{{"path", kPath}, {"code", "200"}}, seen.ok},
                {Labels{{"path", kPath}, {"code", "400"}}, seen.backend_errors + seen.rejected}}));
  // The client side keeps them apart by gRPC code: 0 is OK, 14 Unavailable from the backend, and 2
  // Unknown, under which the breaker's rejections are counted.
  EXPECT_EQ(Query("sum by (method, code) (rpc_client_requests_code_total)", 3),
            (std::map<Labels, double>{{Labels{{"method", kMethod}, {"code", "0"}}, seen.ok},
                                      {Labels{{"method", kMethod}, {"code", "14"}}, seen.backend_errors},
                                      {Labels{{"method", kMethod}, {"code", "2"}}, seen.rejected}}));

  // Every bucket of the fixed bounds, with +Inf holding every request or call.
  const Labels http{{"path", kPath}};
  const Labels rpc{{"method", kMethod}};
  for (const auto& [family, labels] : {std::pair{"http_server_requests_duration_ms", http},
                                       std::pair{"rpc_client_requests_duration_ms", rpc}}) {
    // Nine series are the eight finite bounds and +Inf. Summing by "le" alone drops the path or
    // method label.
    auto buckets = Query(std::string("sum by (le) (") + family + "_bucket)", 9);
    std::vector<std::string> bounds;
    for (const auto& [le, value] : buckets) bounds.push_back(le.at("le"));
    // The order is that of text, not of numbers: "+Inf" comes first because '+' sorts before the
    // digits, and "250" comes before "5". The expected lists are written in that order.
    std::sort(bounds.begin(), bounds.end());
    // The server keeps the bounds of the text as written and writes those it decoded
    // from protocol buffers in its own float form.
    const std::vector<std::string> want =
        native_histograms
            ? std::vector<std::string>{"+Inf",  "10.0", "100.0", "1000.0", "25.0",
                                       "250.0", "5.0",  "50.0",  "500.0"}
            : std::vector<std::string>{"+Inf", "10", "100", "1000", "25", "250", "5", "50", "500"};
    EXPECT_EQ(bounds, want) << family;
    // Buckets are cumulative, so +Inf holds every observation, rejected calls included. A missing
    // bucket would be inserted as 0 and fail the comparison.
    EXPECT_EQ((buckets[Labels{{"le", "+Inf"}}]), total) << family;
    Labels with_name = labels;
    // A plain selector keeps the metric's name as a label, while the sums above lose it, so the
    // name has to be part of this expected key.
    with_name["__name__"] = std::string(family) + "_count";
    EXPECT_EQ(Query(std::string(family) + "_count", 1), (std::map<Labels, double>{{with_name, total}}))
        << family;
  }

  // The families' help texts and types as the server took them in.
  auto metadata =
      RoundTrip("127.0.0.1", prometheus_port_, "GET /api/v1/metadata HTTP/1.1\r\nHost: p\r\n\r\n");
  ASSERT_TRUE(metadata);
  for (
      const char* want :
      {R"("http_server_requests_duration_ms":[{"type":"histogram","help":"http server requests duration(ms).")",
       R"("http_server_requests_code_total":[{"type":"counter","help":"http server requests error count.")",
       R"("rpc_client_requests_duration_ms":[{"type":"histogram","help":"rpc client requests duration(ms).")",
       R"("rpc_client_requests_code_total":[{"type":"counter","help":"rpc client requests code count.")"}) {
    // Each expected piece joins a family's name, type and help text, so a help text filed under
    // the wrong family doesn't match.
    EXPECT_NE(metadata->body.find(want), std::string::npos) << want;
  }

  // The format the server asked for, as the gateway noted it.
  auto events = RoundTrip("127.0.0.1", metrics_port_, "GET /debug/events HTTP/1.1\r\nHost: m\r\n\r\n");
  ASSERT_TRUE(events);
  const bool protobuf =
      events->body.find("scrapes in the protocol-buffer format (delimited)") != std::string::npos;
  const bool text = events->body.find("scrapes in the text format 0.0.4") != std::string::npos;
  // Both notes are checked, so a run fails if the expected format is absent and also if the other
  // one was served too.
  EXPECT_EQ(protobuf, native_histograms) << events->body;
  EXPECT_EQ(text, !native_histograms) << events->body;
}

// Runs the test once per format; the function turns the parameter into a readable suffix for the
// test's name in place of an index.
INSTANTIATE_TEST_SUITE_P(Formats, PrometheusScrape, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NativeHistogramsProtobuf" : "Text"; });

}  // namespace
}  // namespace vantor
