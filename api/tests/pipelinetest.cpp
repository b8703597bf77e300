// The request pipeline end to end: the real gateway in front of the demo Vantor service,
// with the limits, time-outs and log forms set from its configuration.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "demo/demoservice.h"
#include "lib/testsupport/childprocess.h"
#include "lib/testsupport/gateway.h"
#include "lib/testsupport/rawhttp.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testsupport::Gateway;
using testsupport::RawConnection;
using testsupport::RawReply;
using testsupport::RoundTrip;
using testsupport::StartGateway;

constexpr const char* kPath = "/vantor/getBaseGoodsStandClassify";

// gzip of the empty text.
const std::string kEmptyGzip(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);

std::string Post(const std::string& headers = "", const std::string& body = "") {
  return std::string("POST ") + kPath + " HTTP/1.1\r\nHost: gw\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ChunkedPost(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string("POST ") + kPath + " HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
         "\r\n" + body + "\r\n0\r\n\r\n";
}

class PipelineTest : public ::testing::Test {
 protected:
  // Starts the demo service (answering after `delay`) and the gateway with `extra`
  // configuration lines.
  void Start(const std::string& extra, std::chrono::milliseconds delay = 0ms) {
    demo::DemoOptions options;
    options.listen = "127.0.0.1:0";
    options.delay = delay;
    auto server = demo::DemoServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    backend_ = std::move(server).value();
    gateway_ = StartGateway(
        "Name: vantor-api\nHost: 127.0.0.1\nPort: 0\nLog:\n  Mode: console\n"
        "VantorRpcConf:\n  Endpoints:\n    - " +
        backend_->Address() + "\n" + extra);
    ASSERT_NE(gateway_->port, 0);
  }

  std::optional<RawReply> Send(const std::string& request) {
    return RoundTrip("127.0.0.1", gateway_->port, request);
  }

  // Waits until the gateway's output holds `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (gateway_->Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until `done` holds, for at most 10 s (a bound for a broken program).
  static bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The JSON log line of the gateway's output that holds `text`; empty when none.
  std::string LineWith(const std::string& text) {
    std::string output = gateway_->Output();
    std::size_t at = output.find(text);
    if (at == std::string::npos) return "";
    std::size_t start = output.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, output.find('\n', at) - start);
  }

  std::unique_ptr<demo::DemoServer> backend_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(PipelineTest, DeclaredBodySizeLimit) {
  Start("MaxBytes: 10\n");
  auto at_limit = Send(Post("", std::string(10, 'x')));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);

  auto over = Send(Post("User-Agent: probe\r\n", std::string(11, 'x')));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "");
  ASSERT_TRUE(WaitForOutput("request entity too large, limit is 10, but got 11, rejected with code 413"));
  std::string error_line = LineWith("request entity too large");
  EXPECT_NE(error_line.find("\"level\":\"error\""), std::string::npos) << error_line;
  EXPECT_NE(error_line.find("(/vantor/getBaseGoodsStandClassify - 127.0.0.1:"), std::string::npos)
      << error_line;
  ASSERT_TRUE(WaitForOutput("[HTTP] POST - 413 - /vantor/getBaseGoodsStandClassify - 127.0.0.1:"));
  std::string access = LineWith("[HTTP] POST - 413");
  EXPECT_NE(access.find("\"level\":\"info\""), std::string::npos) << access;
  EXPECT_NE(access.find(" - probe\",\"trace\":\""), std::string::npos)
      << "no dump below 500, and the request's trace ids: " << access;

  auto chunked = Send(ChunkedPost(std::string(100, 'c')));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200) << "a chunked body has no declared length";
}

TEST_F(PipelineTest, GzipBodies) {
  Start("");
  struct Case {
    const char* name;
    std::string encoding;
    std::string body;
    int want;
  };
  const Case cases[] = {
      {"gzip", "gzip", kEmptyGzip, 200},
      {"not gzip data", "gzip", "plain", 400},
      {"upper case is not gzip", "GZIP", "plain", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Send(Post("Content-Encoding: " + c.encoding + "\r\n", c.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.want);
    if (c.want == 400) {
      EXPECT_EQ(reply->body, "");
    }
  }
}

TEST_F(PipelineTest, ConnectionLimitRejectsAtOnce) {
  Start("MaxConns: 1\n", 1500ms);
  RawConnection busy("127.0.0.1", gateway_->port);
  ASSERT_TRUE(busy.Send(Post()));
  // The busy request holds the route's one slot once its backend call has arrived.
  ASSERT_TRUE(WaitFor([&] { return backend_->Service().Calls() == 1; }));

  auto rejected = Send(Post());
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, 503);
  EXPECT_EQ(rejected->body, "");
  EXPECT_FALSE(busy.Peek(1, 0ms))
      << "turned away while the busy request still waits: no waiting for its slot";
  EXPECT_TRUE(WaitForOutput("concurrent connections over 1, rejected with code 503"));

  auto first = busy.ReadReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto after = Send(Post());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << "the slot came back";
}

TEST_F(PipelineTest, TimeOutReplies503AndDropsTheHandlersReply) {
  Start("Timeout: 200\n", 3000ms);
  auto start = std::chrono::steady_clock::now();
  auto reply = Send(Post("User-Agent: probe\r\n"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "Request Timeout");
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8") << "not the handler's JSON type";
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2500ms) << "at the time-out, not when the backend answers";
  ASSERT_TRUE(WaitForOutput("[HTTP] POST - 503 - "));
  std::string access = LineWith("[HTTP] POST - 503 - ");
  EXPECT_NE(access.find("\"level\":\"error\""), std::string::npos) << access;
  EXPECT_NE(access.find(" - probe\\nPOST /vantor/getBaseGoodsStandClassify HTTP/1.1\\r\\nHost: gw\\r\\n"),
            std::string::npos)
      << "the request dump follows: " << access;
}

TEST_F(PipelineTest, ClientThatGoesAwayIsLoggedWith499) {
  Start("Timeout: 3000\n", 800ms);
  {
    RawConnection leaving("127.0.0.1", gateway_->port);
    ASSERT_TRUE(leaving.Send(Post()));
    // It leaves while its backend call is under way.
    ASSERT_TRUE(WaitFor([&] { return backend_->Service().Calls() == 1; }));
  }
  EXPECT_TRUE(WaitForOutput("[HTTP] POST - 499 - /vantor/getBaseGoodsStandClassify", 2s))
      << gateway_->Output();
}

// The same stages meet requests that come over HTTP/2.
class Http2PipelineTest : public PipelineTest {
 protected:
  void StartTls(const std::string& extra, std::chrono::milliseconds delay = 0ms) {
    const testsupport::CertificateFiles files = testsupport::MakeSelfSignedCertificate(certs_);
    ASSERT_FALSE(files.cert.empty());
    Start("CertFile: " + files.cert + "\nKeyFile: " + files.key + "\n" + extra, delay);
  }

  // Runs a case of the HTTP/2 test client against the gateway.
  std::string H2(const std::string& args) {
    return testsupport::CommandOutput("/usr/bin/python3 " + testsupport::SourceDir() +
                                      "/lib/httpserver/tests/h2cases.py " + std::to_string(gateway_->port) +
                                      " " + args + " 2>&1");
  }

  testsupport::TempDir certs_;
};

TEST_F(Http2PipelineTest, TimeOutAndClientGoneAsOnHttp1) {
  StartTls("Timeout: 200\n", 800ms);
  const std::string timed_out = H2(std::string("fetch POST ") + kPath + " user-agent=probe");
  EXPECT_NE(timed_out.find("status 503\nbody Request Timeout\n"), std::string::npos) << timed_out;
  ASSERT_TRUE(WaitForOutput("[HTTP] POST - 503 - "));
  const std::string access = LineWith("[HTTP] POST - 503 - ");
  EXPECT_NE(access.find(" - probe\\nPOST /vantor/getBaseGoodsStandClassify HTTP/2.0\\r\\nHost: t\\r\\n"),
            std::string::npos)
      << "the request dump names the protocol: " << access;

  const std::string abandoned = H2(std::string("abandon POST ") + kPath + " 100");
  EXPECT_NE(abandoned.find("reset 1"), std::string::npos) << abandoned;
  EXPECT_TRUE(WaitForOutput("[HTTP] POST - 499 - /vantor/getBaseGoodsStandClassify", 2s))
      << gateway_->Output();
}

TEST_F(Http2PipelineTest, BodyLimitAndDecompressionAsOnHttp1) {
  StartTls("MaxBytes: 10\n");
  struct Case {
    std::string args;
    std::string status;
  };
  const Case cases[] = {
      {"content-length=10 body=xxxxxxxxxx", "200"},
      {"content-length=11 body=xxxxxxxxxxx", "413"},
      {"content-encoding=gzip gzbody=", "200"},
      {"content-encoding=gzip content-length=5 body=plain", "400"},
  };
  for (const Case& c : cases) {
    const std::string out = H2(std::string("fetch POST ") + kPath + " " + c.args);
    EXPECT_NE(out.find("status " + c.status + "\n"), std::string::npos) << c.args << ": " << out;
  }
}

TEST_F(PipelineTest, ZeroTimeoutLeavesTheHandlerUnbounded) {
  Start("Timeout: 0\n", 300ms);
  auto reply = Send(Post());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(PipelineTest, DetailedAccessEntriesShowThePeerAndBothBodies) {
  Start("Verbose: true\n");
  auto reply = Send(Post("X-Forwarded-For: 10.7.7.7\r\n", "ping"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(WaitForOutput("[HTTP] POST - 200 - 127.0.0.1:"));
  std::string access = LineWith("[HTTP] POST - 200 - 127.0.0.1:");
  EXPECT_NE(access.find("\"level\":\"info\""), std::string::npos);
  EXPECT_EQ(access.find("\"duration\""), std::string::npos) << "no duration in the envelope: " << access;
  EXPECT_NE(access.find("ms\\n=\\u003e POST /vantor/getBaseGoodsStandClassify HTTP/1.1\\r\\nHost: gw\\r\\n"),
            std::string::npos)
      << access;
  EXPECT_NE(access.find("X-Forwarded-For: 10.7.7.7\\r\\n\\r\\n\\n\\u003c= {\\\"error_code\\\":1"),
            std::string::npos)
      << access;
}

TEST_F(PipelineTest, BreakerCutsOffARouteThatKeepsTimingOut) {
  Start("Timeout: 30\n", 300ms);
  int timed_out = 0;
  int dropped = 0;
  // The backend call shares the deadline and fails with it, so the client's own breaker
  // for the call opens too and now and then answers first (a 400 that the route's
  // breaker counts as a success); the route's breaker still turns requests away.
  for (int i = 0; i < 200 && dropped < 5; ++i) {
    auto reply = Send(Post("User-Agent: probe\r\n"));
    ASSERT_TRUE(reply);
    if (reply->status == 400) continue;
    ASSERT_EQ(reply->status, 503);
    if (reply->body.empty()) {
      ++dropped;
    } else {
      ++timed_out;
    }
  }
  EXPECT_GE(timed_out, 6) << "the first outcomes always pass";
  EXPECT_GE(dropped, 5) << "then the breaker turns requests away";
  ASSERT_TRUE(WaitForOutput("[http] dropped, /vantor/getBaseGoodsStandClassify - 127.0.0.1:"));
  std::string line = LineWith("[http] dropped, ");
  EXPECT_NE(line.find("\"level\":\"error\""), std::string::npos);
  EXPECT_NE(line.find(" - probe\""), std::string::npos) << line;
}

TEST_F(PipelineTest, RequestsWhoseBackendOutlivesTheirTimeoutAllGet503AndOpenTheBreaker) {
  // The backend call shares the request's deadline; the backend's own DeadlineExceeded
  // may come a moment before it, and must still end as the time-out, not as a 400.
  Start("Timeout: 100\n", 400ms);
  constexpr int kRequests = 50;
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < kRequests; ++i) {
    connections.push_back(std::make_unique<RawConnection>("127.0.0.1", gateway_->port));
    ASSERT_TRUE(connections.back()->Connected());
  }
  // All at once, so that every one passes both breakers before any has failed.
  for (auto& connection : connections) ASSERT_TRUE(connection->Send(Post()));
  std::map<std::string, int> outcomes;
  for (auto& connection : connections) {
    auto reply = connection->ReadReply();
    ++outcomes[reply ? std::to_string(reply->status) + " " + reply->body : "no reply"];
  }
  // None ends as the backend call's error. On a busy machine a request let in late, after
  // others had failed, may be turned away by the route's breaker (503, no body) or the
  // call's (400): both breakers count the time-outs.
  for (const auto& [outcome, count] : outcomes) {
    EXPECT_TRUE(outcome == "503 Request Timeout" || outcome == "503 " ||
                outcome == "400 circuit breaker is open\n")
        << count << " x " << outcome;
  }
  EXPECT_GE(outcomes["503 Request Timeout"], kRequests / 2) << ::testing::PrintToString(outcomes);
  int dropped = 0;
  for (int i = 0; i < 50 && dropped < 3; ++i) {
    auto reply = Send(Post());
    ASSERT_TRUE(reply);
    if (reply->status == 503 && reply->body.empty()) ++dropped;
  }
  EXPECT_EQ(dropped, 3) << "the route's breaker turns requests away";
}

}  // namespace
}  // namespace vantor
