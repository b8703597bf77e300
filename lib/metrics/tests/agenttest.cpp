/*
 * Drives a MetricsAgent over real loopback sockets and checks what scrapers, broken clients and
 * the log see. The agent tests share one pattern: start the agent inside CaptureLogs, poll until
 * it reports a port, then send hand-written HTTP and inspect the raw reply. Scrape counters and
 * events live on in the ServiceMetrics of a test, so the order of requests matters where they are
 * checked. The debug page test skips the agent and calls the router directly, because it needs
 * peer addresses that a loopback connection cannot have.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "lib/httpserver/tests/stagetestsupport.h"
#include "lib/metrics/agent.h"
#include "lib/metrics/debugpages.h"
#include "lib/testsupport/rawhttp.h"
#include "metricfamily.pb.h"

namespace vantor::metrics {
namespace {

using namespace std::chrono_literals;
using testsupport::CaptureLogs;
using testsupport::FreePort;
using testsupport::RawConnection;
using testsupport::RawReply;
using testsupport::RoundTrip;

telemetry::PrometheusSettings Settings(std::uint16_t port, std::string path = "/metrics") {
  return telemetry::PrometheusSettings{"127.0.0.1", port, std::move(path)};
}

// Port() stays 0 until the agent listens, so this polls it for up to 500 x 10 ms, about five
// seconds. A timeout comes back as false instead of failing here, which lets the caller print the
// captured log with the failure.
bool WaitForPort(const MetricsAgent& agent) {
  for (int i = 0; i < 500 && agent.Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  return agent.Port() != 0;
}

// Each line in `headers` must end with its own CRLF, since the blank line that ends the request is
// appended right after it. The result is empty when no reply was read, so callers assert on it
// before using it.
std::optional<RawReply> Get(std::uint16_t port, const std::string& path, const std::string& headers = "") {
  return RoundTrip("127.0.0.1", port, "GET " + path + " HTTP/1.1\r\nHost: agent\r\n" + headers + "\r\n");
}

// Unpacks in a single inflate call into a fixed 1 MiB buffer. Input that is truncated, corrupt or
// larger than that once unpacked gives an empty string.
std::string Gunzip(const std::string& packed) {
  std::string out(1 << 20, '\0');
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // wrapper.
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  out.resize(status == Z_STREAM_END ? z.total_out : 0);
  inflateEnd(&z);
  return out;
}

// A port that something else holds open.
class TakenPort {
 public:
  // The address is left with port 0, so the kernel picks a free one and getsockname reads it back.
  // The socket keeps listening until the destructor, so a later bind to the same address fails for
  // as long as this object lives.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // In and out: getsockname reads the buffer size from here and overwrites it with the length of
    // the address.
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(MetricsAgent, ServesTheScrapeInBothFormatsAndTheDiagnosticPages) {
  ServiceMetrics metrics;
  MetricsAgent agent(metrics);
  const std::uint16_t port = FreePort();
  // Carried out of the lambda in a flag, because an ASSERT inside would return from the lambda
  // alone, and the log text exists only after CaptureLogs returns.
  bool listening = false;
  std::string logs = CaptureLogs([&] {
    agent.Start(Settings(port));
    listening = WaitForPort(agent);
  });
  ASSERT_TRUE(listening) << logs;
  EXPECT_TRUE(metrics.Enabled());
  EXPECT_EQ(agent.Port(), port);
  EXPECT_NE(logs.find("Starting prometheus agent at 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << logs;

  auto text = Get(port, "/metrics");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 200);
  EXPECT_EQ(text->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(text->Header("Content-Encoding"));
  EXPECT_NE(text->body.find("# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total "),
            std::string::npos);
  // The one request in flight is this scrape itself. It is not yet in the totals below, which
  // still read 0, because a scrape is counted after its own body has been gathered.
  EXPECT_NE(text->body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos)
      << text->body;
  EXPECT_NE(text->body.find("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"), std::string::npos);
  // The 503 series is there before any such reply, so a scraper sees it start from 0.
  EXPECT_NE(text->body.find("promhttp_metric_handler_requests_total{code=\"503\"} 0\n"), std::string::npos);
  // Metrics are enabled, but no request has passed a metric stage, and a family without series is
  // left out of the output.
  EXPECT_EQ(text->body.find("http_server_requests"), std::string::npos) << "no series yet";

  // Protobuf wins here by quality, 0.7 against 0.3 for text.
  auto proto = Get(port, "/metrics",
                   "Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3\r\nAccept-Encoding: gzip\r\n");
  ASSERT_TRUE(proto);
  EXPECT_EQ(proto->Header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  EXPECT_EQ(proto->Header("Content-Encoding"), "gzip");
  const std::string wire = Gunzip(proto->body);
  ASSERT_GT(wire.size(), 2u);
  io::prometheus::client::MetricFamily first;
  // Each delimited message follows its length as a varint. A first byte below 0x80 is the whole
  // varint, so the message starts at offset 1: a byte of 0x2a would mean the next 42 bytes.
  ASSERT_LT(static_cast<unsigned char>(wire[0]), 0x80) << "a short first message";
  ASSERT_TRUE(first.ParseFromString(wire.substr(1, static_cast<unsigned char>(wire[0]))));
  EXPECT_EQ(first.name(), "process_cpu_seconds_total");

  auto vars = Get(port, "/debug/vars");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(vars->body.starts_with("{\"cmdline\":[\"")) << vars->body;
  EXPECT_NE(vars->body.find("\"memstats\":{\"allocator_in_use_bytes\":"), std::string::npos) << vars->body;

  auto requests = Get(port, "/debug/requests");
  ASSERT_TRUE(requests);
  EXPECT_EQ(requests->status, 200);
  EXPECT_NE(requests->body.find("HTTP routes"), std::string::npos) << requests->body;
  // The event comes from the protobuf scrape above. The match stops at the colon because the
  // client's port differs from run to run.
  auto events = Get(port, "/debug/events");
  ASSERT_TRUE(events);
  EXPECT_NE(events->body.find("scrapes in the protocol-buffer format (delimited) from 127.0.0.1:"),
            std::string::npos)
      << events->body;

  // Paths match exactly: neither something below /metrics nor the bare parent of the debug pages
  // is served.
  for (const char* other : {"/", "/metrics/more", "/debug"}) {
    auto missing = Get(port, other);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << other;
    EXPECT_EQ(missing->body, "404 page not found\n");
  }
  // The text and the protobuf scrape make 2. The debug pages and the 404 replies in between do not
  // count as scrapes.
  auto later = Get(port, "/metrics");
  ASSERT_TRUE(later);
  EXPECT_NE(later->body.find("promhttp_metric_handler_requests_total{code=\"200\"} 2\n"), std::string::npos)
      << "two scrapes served before this one";
}

TEST(MetricsAgent, BadScrapersDoNotStopIt) {
  ServiceMetrics metrics;
  MetricsAgent agent(metrics);
  bool listening = false;
  const std::string logs = CaptureLogs([&] {
    agent.Start(Settings(FreePort()));
    listening = WaitForPort(agent);
  });
  ASSERT_TRUE(listening) << logs;
  const std::uint16_t port = agent.Port();

  RawConnection frozen("127.0.0.1", port);  // connects and never sends
  // The request line never ends, so the agent is left waiting for the rest. This connection stays
  // open to the end of the test, and the replies below show that a stalled peer does not hold up
  // the others.
  ASSERT_TRUE(frozen.Send("GET /metr"));

  RawConnection garbage("127.0.0.1", port);
  // The blank line ends the header block, so the agent has a complete, malformed request to
  // refuse. It answers 400 and then closes the connection.
  ASSERT_TRUE(garbage.Send("\x01\x02 nonsense\r\n\r\n"));
  auto refused = garbage.ReadReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(garbage.WaitClosed());

  // One header of 70000 bytes is over the agent's limit and gets 431 instead of being read to the
  // end.
  auto huge = Get(port, "/metrics", "Accept: " + std::string(70000, 'a') + "\r\n");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 431);

  for (int i = 0; i < 20; ++i) {  // hang up before the reply, many times over
    RawConnection gone("127.0.0.1", port);
    ASSERT_TRUE(gone.Send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"));
    gone.Close();
  }
  // A normal scrape after all of the above is the actual check that the agent survived.
  auto fine = Get(port, "/metrics");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

TEST(MetricsAgent, StartsOnceAndAnAddressInUseLeavesTheProcessGoing) {
  TakenPort taken;
  ServiceMetrics metrics;
  {
    MetricsAgent idle(metrics);
    // An empty host means the agent is not wanted: Start returns without switching metrics on.
    idle.Start(telemetry::PrometheusSettings{"", 9101, "/metrics"});
    EXPECT_FALSE(metrics.Enabled()) << "no host, no agent";
  }
  MetricsAgent agent(metrics);
  std::string logs = CaptureLogs([&] {
    agent.Start(Settings(taken.Port()));
    // A failed bind leaves Port() at 0, the same as before the start, so the wait watches for the
    // first recorded event instead.
    for (int i = 0; i < 500 && metrics.Events().Recent().empty(); ++i) std::this_thread::sleep_for(10ms);
    agent.Start(Settings(FreePort()));  // a second start does nothing
    // Time for a second server, if one were started by mistake, to bind and log before the checks
    // below.
    std::this_thread::sleep_for(100ms);
  });
  EXPECT_TRUE(metrics.Enabled()) << "metrics are still recorded";
  // Still 0 although the second Start was given a free port: the first call uses up the agent's
  // one start even when its bind fails.
  EXPECT_EQ(agent.Port(), 0);
  EXPECT_EQ(testsupport::LinesWith(logs, "Starting prometheus agent at").size(), 1u) << logs;
  auto errors =
      testsupport::LinesWith(logs, "listen tcp 127.0.0.1:" + std::to_string(taken.Port()) + ": bind: ");
  ASSERT_EQ(errors.size(), 1u) << logs;
  // The log columns are separated by tabs, so this matches the level and not the word inside the
  // message.
  EXPECT_NE(errors[0].find("\terror\t"), std::string::npos) << errors[0];
}

TEST(DebugPages, RequestAndEventPagesOnlyForLoopbackClients) {
  struct Case {
    const char* peer;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true},        {"127.8.9.10:1", true},   {"[::1]:443", true},
      {"[::ffff:127.0.0.1]:80", true}, {"10.1.2.3:5000", false}, {"[2001:db8::1]:80", false},
      {"[::ffff:10.0.0.1]:80", false}, {"localhost:80", false},  {"", false},
  };
  ServiceMetrics metrics;
  httpserver::Router routes;
  // The returned error is false when registration succeeded.
  ASSERT_FALSE(RegisterDebugPages(routes, metrics));
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackPeer(c.peer), c.loopback) << c.peer;
    for (const char* page : {"/debug/requests", "/debug/events"}) {
      httpserver::stagetest::RequestParts parts;
      parts.method = "GET";
      parts.target = page;
      parts.remote_addr = c.peer;
      httpserver::Request request = httpserver::stagetest::MakeRequest(parts);
      httpserver::stagetest::RecordingReply reply;
      // RunToEnd gives back the exception that escaped the handler, so null means it finished
      // normally. A refusal is an ordinary 401 reply, not an exception.
      ASSERT_EQ(httpserver::stagetest::RunToEnd(
                    [&](httpserver::ReplyWriter& w, httpserver::Request& r) { return routes.Serve(w, r); },
                    reply, request),
                nullptr);
      EXPECT_EQ(reply.status, c.loopback ? 200 : 401) << c.peer << page;
      if (!c.loopback) {
        EXPECT_EQ(reply.body, "not allowed\n");
      }
    }
  }
}

}  // namespace
}  // namespace vantor::metrics
