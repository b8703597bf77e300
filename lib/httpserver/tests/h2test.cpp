// HTTP/2 over TLS: the listener served in-process, spoken to by real clients (curl,
// nghttp) and by crafted ones (tests/h2cases.py on Debian's Python h2), including the
// known attacks on HTTP/2 servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib/httpserver/listener.h"
#include "lib/testsupport/childprocess.h"
#include "lib/testsupport/logcapture.h"

namespace vantor::httpserver {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Just over 8 MiB, so that no window or buffer of a power of two holds it whole.
constexpr std::size_t kLargeSize = (8 << 20) + 4321;

std::string LargeBody() {
  std::string body(kLargeSize, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  return body;
}

// What the handlers saw, for what cannot be read from the replies.
struct Observed {
  std::atomic<int> cancelled{0};  // /wait handlers whose context the client's going away ended
  std::atomic<bool> released{false};
  std::atomic<int> running{0};  // /stubborn handlers running now, and the most at once
  std::atomic<int> most_running{0};
};

// A page long enough to be streamed, in one write and without a content type.
asio::awaitable<void> Page(ReplyWriter& reply) {
  const std::string page = "<html>" + std::string(20 * 1024, ' ') + "</html>";
  co_await reply.Write(page);
}

asio::awaitable<void> Large(ReplyWriter& reply, Request& request) {
  if (request.Path() == "/page") {
    co_await Page(reply);
    co_return;
  }
  // A large reply of known bytes (byte i is i % 251), written whole as the time-out
  // stage does, or in 64 KiB pieces with "?pieces", or 20 KiB and then the rest with
  // "?twice"; "?reject" makes it a 400 that leaves the request's body unread.
  reply.Header().Set("Content-Type", "application/octet-stream");
  if (request.RawQuery() == "reject") reply.WriteHeader(400);
  const std::string body = LargeBody();
  if (request.RawQuery() == "twice") {
    const std::string start = body.substr(0, 20 * 1024);
    const std::string rest = body.substr(start.size());
    if ((co_await reply.Write(start)).error) co_return;
    co_await reply.Write(rest);
  } else if (request.RawQuery() == "pieces") {
    for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
      const std::string piece = body.substr(at, 64 * 1024);
      if ((co_await reply.Write(piece)).error) co_return;
    }
  } else {
    co_await reply.Write(body);
  }
}

// GCC 12 takes the frame of this many-branched coroutine for one allocated by another
// operator new than the one that frees it; both are the awaitable frame's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Route(ReplyWriter& reply, Request& request, Observed& observed) {
  const std::string_view path = request.Path();
  if (path == "/info") {
    std::string text = std::string(request.Method()) + " " + std::string(request.RequestUri()) +
                       " path=" + std::string(request.Path()) + " query=" + std::string(request.RawQuery()) +
                       " host=" + std::string(request.Host()) +
                       " proto=" + std::to_string(request.Head().proto_major) + "." +
                       std::to_string(request.Head().proto_minor) +
                       " length=" + std::to_string(request.ContentLength()) + " headers=";
    for (const auto& [name, value] : request.Header()) text += name + ":" + value + ";";
    co_await reply.Write(text);
  } else if (path == "/echo") {
    std::string body;
    if (Error e = co_await ReadUpTo(request.Body(), body, 1 << 20)) {
      reply.WriteHeader(400);
      co_await reply.Write("read error: " + e.message());
      co_return;
    }
    reply.Header().Set("X-Handler", "echo");
    co_await reply.Write(body);
  } else if (path == "/wait") {
    while (request.Ctx().Err() == ContextError::kNone) co_await Sleep(5ms);
    if (request.Ctx().Err() == ContextError::kCanceled) ++observed.cancelled;
  } else if (path == "/stubborn") {
    // Ignores the client's going away, as a handler stuck in slow work would.
    const int now = ++observed.running;
    int most = observed.most_running.load();
    while (now > most && !observed.most_running.compare_exchange_weak(most, now)) {
    }
    co_await Sleep(1000ms);
    --observed.running;
    co_await reply.Write("done");
  } else if (path == "/hold") {
    while (!observed.released && request.Ctx().Err() == ContextError::kNone) co_await Sleep(5ms);
    std::string body;
    Error e = co_await ReadUpTo(request.Body(), body, 4 << 20);
    // Named, not a temporary: GCC 12 mishandles some temporaries inside co_await.
    const std::string text = e ? "read error: " + e.message() : "read " + std::to_string(body.size());
    co_await reply.Write(text);
  } else if (path == "/release") {
    observed.released = true;
  } else if (path == "/big") {
    reply.Header().Set("Content-Type", "application/octet-stream");
    const std::string piece(10 * 1024, 'x');
    for (int i = 0; i < 20; ++i) {
      if ((co_await reply.Write(piece)).error) co_return;
    }
  } else if (path == "/large" || path == "/page") {
    co_await Large(reply, request);
  } else if (path == "/trailers") {
    reply.Header().Set("Trailer", "X-Checksum, X-Unset");
    co_await reply.Write("abc");
    reply.Header().Set("X-Checksum", "c0ffee");
  } else if (path == "/slow") {
    co_await Sleep(300ms);
    co_await reply.Write("slow done");
  } else if (path == "/throw") {
    throw std::runtime_error("handler failed");
  } else if (path == "/head") {
    reply.Header().Set("X-Handler", "head");
    co_await reply.Write("<html>hello</html>");
  }
}
#pragma GCC diagnostic pop

class H2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const testsupport::CertificateFiles files = testsupport::MakeSelfSignedCertificate(dir_);
    ASSERT_FALSE(files.cert.empty());
    cert_ = files.cert;
    key_ = files.key;
    ListenerOptions options{"127.0.0.1:0", cert_, key_, 1};
    // Small windows, so flow control shows quickly.
    options.h2.stream_window = 64 * 1024;
    Configure(options);
    listener_ = std::make_unique<Listener>(
        [this](ReplyWriter& reply, Request& request) { return Route(reply, request, observed_); });
    Error e = listener_->Open(options);
    ASSERT_FALSE(e) << e.message();
    port_ = listener_->Port();
    thread_ = std::thread([this] { result_ = listener_->Run(); });
  }

  virtual void Configure(ListenerOptions&) {}

  void TearDown() override {
    if (listener_) listener_->Stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_FALSE(result_) << result_.message();
  }

  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Runs one case of h2cases.py and returns what it printed.
  std::string Case(const std::string& args) const {
    return testsupport::CommandOutput("/usr/bin/python3 " + testsupport::SourceDir() +
                                      "/lib/httpserver/tests/h2cases.py " + std::to_string(port_) + " " +
                                      args + " 2>&1");
  }

  static bool Has(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
  }

  testsupport::TempDir dir_;
  std::string cert_, key_;
  Observed observed_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  Error result_;
  std::uint16_t port_ = 0;
};

TEST_F(H2Test, NegotiatesH2WithRealClientsAndHttp11StillWorks) {
  const std::string h2 =
      testsupport::CommandOutput("curl -sk -v --http2 -H 'appId: 7' " + Url("/info?q=1") + " 2>&1");
  EXPECT_NE(h2.find("ALPN: server accepted h2"), std::string::npos) << h2;
  EXPECT_NE(h2.find("< HTTP/2 200"), std::string::npos) << h2;
  EXPECT_NE(
      h2.find("GET /info?q=1 path=/info query=q=1 host=127.0.0.1:" + std::to_string(port_) + " proto=2.0"),
      std::string::npos)
      << h2;
  EXPECT_NE(h2.find("Appid:7;"), std::string::npos) << "names canonical in the header map: " << h2;
  EXPECT_NE(h2.find("< content-type: text/plain; charset=utf-8"), std::string::npos) << h2;

  const std::string h1 = testsupport::CommandOutput("curl -sk -v --http1.1 " + Url("/info") + " 2>&1");
  EXPECT_NE(h1.find("ALPN: server accepted http/1.1"), std::string::npos) << h1;
  EXPECT_NE(h1.find("proto=1.1"), std::string::npos) << h1;

  const std::string nghttp = testsupport::CommandOutput(
      "echo 'from nghttp' | nghttp -v -d - -H 'x-test: 1' " + Url("/echo") + " 2>&1");
  EXPECT_NE(nghttp.find(":status: 200"), std::string::npos) << nghttp;
  EXPECT_NE(nghttp.find("from nghttp"), std::string::npos) << nghttp;
  EXPECT_NE(nghttp.find("x-handler: echo"), std::string::npos) << nghttp;
}

TEST_F(H2Test, RequestFieldsAndReplyHeaders) {
  std::string out = Case("fetch GET /info?a=%41 appid=1 appid=2 cookie=a=1 cookie=b=2 x-custom-thing=v");
  EXPECT_TRUE(Has(out, "status 200")) << out;
  EXPECT_NE(out.find("GET /info?a=%41 path=/info query=a=%41 host=t proto=2.0 length=-1 headers="),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Appid:1;Appid:2;X-Custom-Thing:v;Cookie:a=1; b=2;"), std::string::npos) << out;
  EXPECT_TRUE(Has(out, "content-type text/plain; charset=utf-8")) << out;

  // A whole reply carries its length; HEAD gets the same headers and no body.
  out = Case("fetch GET /head");
  EXPECT_TRUE(Has(out, "content-length 18")) << out;
  EXPECT_TRUE(Has(out, "content-type text/html; charset=utf-8")) << out;
  out = Case("fetch GET /page");
  EXPECT_TRUE(Has(out, "content-type text/html; charset=utf-8")) << "sniffed when streamed: " << out;
  out = Case("fetch HEAD /head");
  EXPECT_TRUE(Has(out, "body")) << "no body for HEAD: " << out;
  EXPECT_TRUE(Has(out, "content-type text/html; charset=utf-8")) << out;

  // A failing handler gets the same 500 as on HTTP/1, and the server goes on.
  std::string failed;
  std::string logs = testsupport::CaptureLogs([&] { failed = Case("fetch GET /throw"); });
  EXPECT_TRUE(Has(failed, "status 500")) << failed;
  EXPECT_TRUE(Has(failed, "body Internal Server Error\\n")) << failed;
  EXPECT_NE(logs.find("http2: panic serving 127.0.0.1:"), std::string::npos) << logs;
  EXPECT_TRUE(Has(Case("fetch POST /echo body=again"), "body again"));
}

TEST_F(H2Test, ManyStreamsOnOneConnectionAreAnsweredIndependently) {
  EXPECT_EQ(Case("many 200"), "answered 200\n");
}

TEST_F(H2Test, ResetOrLostConnectionCancelsTheRequestContext) {
  const std::string out = Case("reset");
  EXPECT_TRUE(Has(out, "next.status 200")) << "the connection goes on: " << out;
  for (int i = 0; i < 200 && observed_.cancelled < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(observed_.cancelled, 1);

  // The connection going away (the script ends with a request in flight) does the same.
  (void)testsupport::CommandOutput(
      "/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" + testsupport::SourceDir() +
      "/lib/httpserver/tests'); import h2cases as h; h.PORT=" + std::to_string(port_) +
      "; c = h.Client(); c.request('POST', '/wait', [], b'x', " +
      "end=False); import time; time.sleep(0.2)\"");
  for (int i = 0; i < 200 && observed_.cancelled < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(observed_.cancelled, 2);
}

TEST_F(H2Test, FlowControlHoldsBackAnUploaderUntilTheHandlerReads) {
  const std::string out = Case("stall-upload 204800");
  EXPECT_TRUE(Has(out, "blocked_at 65536")) << "the stream's window, no more: " << out;
  EXPECT_TRUE(Has(out, "sent 204800")) << out;
  EXPECT_TRUE(Has(out, "body read 204800")) << out;
}

TEST_F(H2Test, TrailersInBothDirections) {
  const std::string out = Case("trailers");
  EXPECT_TRUE(Has(out, "echo.body first second")) << "request trailers end the body: " << out;
  EXPECT_TRUE(Has(out, "trailers.body abc")) << out;
  EXPECT_TRUE(Has(out, "trailers.trailer x-checksum=c0ffee")) << out;
  EXPECT_EQ(out.find("x-unset"), std::string::npos)
      << "a declared trailer without a value is not sent: " << out;
}

TEST_F(H2Test, MalformedRequestsAreRefusedOnTheirStreamOnly) {
  const std::string out = Case("malformed");
  // PROTOCOL_ERROR (1) for a body shorter than its Content-Length, a missing :path, a
  // header name in capitals and a connection-specific header.
  EXPECT_TRUE(Has(out, "stream1 1")) << out;
  EXPECT_TRUE(Has(out, "stream3 1")) << out;
  EXPECT_TRUE(Has(out, "stream5 1")) << out;
  EXPECT_TRUE(Has(out, "stream7 1")) << out;
  EXPECT_TRUE(Has(out, "nopath.reset 1")) << out;
  EXPECT_TRUE(Has(out, "badpath.status 400")) << out;
  EXPECT_TRUE(Has(out, "badpath.body 400 Bad Request: malformed request target")) << out;
  EXPECT_TRUE(Has(out, "toolarge.status 431")) << out;
  EXPECT_TRUE(Has(out, "after.status 200")) << out;
}

TEST_F(H2Test, LargeRepliesArriveWhole) {
  const std::string upload = dir_.Path() + "/upload";
  std::ofstream(upload, std::ios::binary) << std::string(12 << 20, 'u');
  struct Download {
    std::string query;
    std::string curl_args;
    std::string status;
  };
  const Download downloads[] = {
      {"", "", "200"},
      {"?pieces", "", "200"},
      // Answered before the upload has ended: the end of the reply must not be lost to
      // the stream's reset that asks the client to stop sending.
      {"?reject", "--data-binary @" + upload, "400"},
  };
  const std::string file = dir_.Path() + "/large";
  for (const Download& d : downloads) {
    const std::string status =
        testsupport::CommandOutput("curl -sk --http2 -o " + file + " " + d.curl_args +
                                   " -w '%{http_version} %{http_code}' " + Url("/large" + d.query));
    EXPECT_EQ(status, "2 " + d.status) << d.query;
    std::ifstream in(file, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), kLargeSize) << "curl " << d.query;
    EXPECT_TRUE(got == LargeBody()) << "curl " << d.query << ": the bytes differ";

    const std::string out = Case("download /large" + d.query);
    EXPECT_TRUE(Has(out, "status " + d.status)) << d.query << ": " << out;
    EXPECT_TRUE(Has(out, "size " + std::to_string(kLargeSize))) << d.query << ": " << out;
    EXPECT_TRUE(Has(out, "pattern ok")) << d.query << ": " << out;
  }
}

// Room for one large reply waiting for its client, not two.
class H2ReplyBudgetTest : public H2Test {
 protected:
  void Configure(ListenerOptions& options) override { options.reply_budget = 12 << 20; }
};

TEST_F(H2ReplyBudgetTest, LargeRepliesWaitingForTheirClientsShareTheBudget) {
  const std::string out = Case("budget");
  EXPECT_TRUE(Has(out, "held.status 200")) << "a client that does not read holds one: " << out;
  // Not begun: a short 503 in its place. Under way: its stream is reset (INTERNAL_ERROR),
  // the connection goes on.
  EXPECT_TRUE(Has(out, "refused.status 503")) << out;
  EXPECT_TRUE(Has(out, "refused.body Service Unavailable\\n")) << out;
  EXPECT_TRUE(Has(out, "underway.reset 2")) << out;
  EXPECT_TRUE(Has(out, "next.status 200")) << out;
  // Once the holder is gone, its share is given back.
  EXPECT_TRUE(Has(out, "after.status 200")) << out;
  EXPECT_TRUE(Has(out, "after.size " + std::to_string(kLargeSize))) << out;
}

TEST_F(H2Test, ConcurrentStreamsAreLimited) {
  const std::string out = Case("max-streams 250");
  EXPECT_TRUE(Has(out, "advertised 250")) << out;
  // The 251st stream, past the limit the client has acknowledged: PROTOCOL_ERROR (1),
  // and the 250 streams it took stay served until then.
  EXPECT_TRUE(Has(out, "goaway 1 last 499")) << out;
  EXPECT_TRUE(Has(out, "resets 0")) << out;
}

TEST_F(H2Test, HandlersOfResetStreamsCountUntilTheyReturn) {
  // 150 streams reset while their handlers go on, then 150 more: no more than the stream
  // limit run at once, and every later stream is still answered.
  const std::string out = testsupport::CommandOutput(
      "/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" + testsupport::SourceDir() +
      "/lib/httpserver/tests'); import h2cases as h, h2.errors as e; h.PORT=" + std::to_string(port_) +
      "\nc = h.Client()\nfirst = [c.request('GET', '/stubborn') for _ in range(150)]\n"
      "import time\ntime.sleep(0.3)\n"
      "[c.conn.reset_stream(s, e.ErrorCodes.CANCEL) for s in first]\nc.flush()\n"
      "later = [c.request('GET', '/stubborn') for _ in range(150)]\n"
      "c.wait(lambda: all(c.finished(s) for s in later), 20)\n"
      "print('done', sum(1 for s in later if c.stream(s)['body'] == b'done'))\" 2>&1");
  EXPECT_EQ(out, "done 150\n");
  EXPECT_EQ(observed_.most_running, 250);
}

struct Attack {
  std::string args;
  std::string outcome;
};

TEST_F(H2Test, AttacksEndInGoawayAndTheServerGoesOn) {
  const Attack attacks[] = {
      // ENHANCE_YOUR_CALM (11) for the floods; the library's own codes for framing errors.
      {"rapid-reset 400", "goaway 11"},
      {"continuation-flood", "goaway 11"},
      {"hpack-bomb", "goaway 11"},
      {"flood ping 3000", "goaway 11"},
      {"flood settings 3000", "goaway 11"},
      {"flood empty-data 3000", "goaway 11"},
      {"flood unknown 3000", "goaway 11"},
      {"frame-too-large", "goaway 6"},
      // Overrunning a stream's window is that stream's error: FLOW_CONTROL_ERROR (3).
      {"flow-violation", "reset 3"},
  };
  for (const Attack& attack : attacks) {
    const std::string out = Case(attack.args);
    EXPECT_TRUE(Has(out, attack.outcome)) << attack.args << ": " << out;
    EXPECT_TRUE(Has(out, "bystander 200")) << attack.args << ": " << out;
    EXPECT_TRUE(Has(out, "afterwards 200")) << attack.args << ": " << out;
  }
}

// A short stall time, so that stalls show quickly. Only here: on a busy machine a client
// can be that slow to read without stalling on purpose.
class H2StallTest : public H2Test {
 protected:
  void Configure(ListenerOptions& options) override { options.h2.stall_timeout = 400ms; }
};

TEST_F(H2StallTest, ZeroWindowStallsEndTheStreamOrTheConnection) {
  std::string out = Case("stream-stall");
  EXPECT_TRUE(Has(out, "stream 11")) << out;
  EXPECT_TRUE(Has(out, "next.status 200")) << "the connection goes on: " << out;
  EXPECT_TRUE(Has(out, "bystander 200")) << out;

  out = Case("connection-stall");
  EXPECT_TRUE(Has(out, "goaway 11")) << out;
  EXPECT_TRUE(Has(out, "received 65535")) << out;
  EXPECT_TRUE(Has(out, "afterwards 200")) << out;
}

TEST_F(H2Test, StoppingTheListenerSendsGracefulGoaway) {
  auto client = testsupport::ChildProcess::Start(
      "/usr/bin/python3",
      {testsupport::SourceDir() + "/lib/httpserver/tests/h2cases.py", std::to_string(port_), "graceful"},
      dir_.Path());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForStdout("started 1"));
  std::this_thread::sleep_for(50ms);
  listener_->Stop();
  ASSERT_TRUE(client->WaitExit(10s).has_value());
  const std::string out = client->Stdout();
  EXPECT_TRUE(Has(out, "goaway 0 last 1")) << out << client->Stderr();
  EXPECT_TRUE(Has(out, "status 200")) << "the stream taken is still served: " << out;
  EXPECT_TRUE(Has(out, "body slow done")) << out;
  EXPECT_TRUE(Has(out, "closed True")) << out;
  thread_.join();
  EXPECT_EQ(listener_->Connections(), 0u);
  EXPECT_EQ(listener_->Drained().answered, 1u);
}

}  // namespace
}  // namespace vantor::httpserver
