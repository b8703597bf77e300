/*
 * Runs the HTTP tracing stage around a small inner handler and checks three results: the context
 * the inner handler saw, the trace headers on the reply, and the span that reached the fixture's
 * exporter. The stage is built from a Tracing, a service name and a route, then applied to the
 * inner handler; RunToEnd drives the resulting coroutine and yields a true value when it ended
 * with an exception. Inner keeps a copy of the context, because the stage puts the request's own
 * context back before it returns. The cases cover new and continued traces, malformed headers, a
 * failing inner chain and tracing switched off.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/httpserver/tests/stagetestsupport.h"
#include "lib/tracing/httpstage.h"
#include "lib/tracing/tests/tracingfixture.h"
#include "lib/tracing/tracecontext.h"

namespace vantor::tracing {
namespace {

namespace asio = boost::asio;
using httpserver::Handler;
using httpserver::ReplyWriter;
using httpserver::Request;
using httpserver::stagetest::MakeRequest;
using httpserver::stagetest::RecordingReply;
using httpserver::stagetest::RequestParts;
using httpserver::stagetest::RunToEnd;
using testing::TracingFixture;

constexpr const char* kRoute = "/vantor/getBaseGoodsStandClassify";
// Version 00, the trace id, the caller's span id, and flags 01 for a sampled trace.
constexpr const char* kParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// The inner chain: keeps the context it was given and answers 200.
struct Inner {
  Context seen;
  // The lambda captures this, so the Inner has to outlive the handler and stay where it is. The
  // coroutine reaches the capture through the stored lambda, so the handler must also live until
  // the run is over.
  Handler Make() {
    return [this](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
      seen = request.Ctx();
      reply.WriteHeader(200);
      co_return;
    };
  }
};

// The header a given span should produce, for comparison with the reply. The length is passed
// explicitly, so the text needs no terminating zero.
std::string TraceparentOf(const SpanContext& span) {
  char text[kTraceparentSize];
  FormatTraceparent(span, text);
  return std::string(text, sizeof text);
}

TEST(HttpTracingStage, ANewTraceWithTheServerAttributesInOrder) {
  TracingFixture f;
  Inner inner;
  Handler handler = HttpTracingStage(f.Get(), "vantor-api", kRoute)(inner.Make());
  RequestParts parts = RequestParts::WithHeaders(
      {{"User-Agent", "curl/8"}, {"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"X-Forwarded-For", "10.9.9.9"}});
  parts.target = std::string(kRoute) + "?a=1";
  parts.body = "{}";
  Request request = MakeRequest(parts);
  // Keeps a copy of the context as it was before the run, to show afterwards that the stage
  // restored it.
  const Context outer = request.Ctx();
  RecordingReply reply;
  ASSERT_FALSE(RunToEnd(handler, reply, request));

  const SpanContext& span = inner.seen.Span();
  ASSERT_TRUE(span.IsValid());
  EXPECT_TRUE(span.Sampled());
  EXPECT_EQ(reply.header.Get("Traceparent"), TraceparentOf(span)) << "the reply names the server span";
  EXPECT_FALSE(reply.header.Has("Tracestate"));
  EXPECT_FALSE(reply.header.Has("Baggage"));
  EXPECT_EQ(request.Ctx().Scope(), outer.Scope()) << "the request's own context is back afterwards";
  EXPECT_FALSE(request.Ctx().Span().IsValid());

  auto spans = f.Exported();
  ASSERT_EQ(spans.size(), 1u);
  const auto& seen = spans[0];
  EXPECT_EQ(seen.record.name, kRoute);
  EXPECT_EQ(seen.record.kind, SpanKind::kServer);
  EXPECT_EQ(seen.record.span_id, span.span_id);
  // With no traceparent on the request, the span is a root and its parent id stays all zero.
  EXPECT_EQ(seen.record.parent_span_id, SpanId{});
  EXPECT_EQ(seen.record.status, StatusCode::kUnset);
  // Compares a vector, so the order of the attributes is checked along with their presence.
  EXPECT_EQ(seen.AttributeKeys(),
            (std::vector<std::string>{"http.method", "http.target", "http.server_name", "http.route",
                                      "http.client_ip", "http.user_agent", "http.request_content_length",
                                      "http.scheme", "http.host", "http.flavor"}));
  EXPECT_EQ(seen.Attribute("http.method"), "POST");
  EXPECT_EQ(seen.Attribute("http.target"), std::string(kRoute) + "?a=1");
  EXPECT_EQ(seen.Attribute("http.server_name"), "vantor-api");
  EXPECT_EQ(seen.Attribute("http.route"), kRoute);
  EXPECT_EQ(seen.Attribute("http.client_ip"), "10.0.0.1") << "the first header, up to its first comma";
  EXPECT_EQ(seen.Attribute("http.user_agent"), "curl/8");
  // The body "{}" is two bytes long, and the attribute reads back as text.
  EXPECT_EQ(seen.Attribute("http.request_content_length"), "2");
  EXPECT_EQ(seen.Attribute("http.scheme"), "http");
  EXPECT_EQ(seen.Attribute("http.host"), "gateway.test");
  EXPECT_EQ(seen.Attribute("http.flavor"), "1.1");
  EXPECT_EQ(seen.events.size(), 0u);
}

// The agent and the forwarded address come from the first header of each name, as a
// look-up by name finds it: an empty first one is not replaced by a later one.
TEST(HttpTracingStage, TheFirstAgentAndForwardedHeaderDecide) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string client_ip;
    std::string user_agent;
  };
  const std::vector<Case> cases = {
      {{{"User-Agent", ""}, {"User-Agent", "later"}}, "<none>", "<none>"},
      {{{"X-Forwarded-For", ""}, {"X-Forwarded-For", "10.9.9.9"}}, "", "<none>"},
      {{{"x-forwarded-for", " 10.0.0.1 ,x"}, {"user-agent", "a, b"}}, " 10.0.0.1 ", "a, b"},
      {{{"X-Forwarded-Fox", "1.2.3.4"}, {"User-Agenx", "no"}}, "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so that Exported holds the span of this request alone.
    TracingFixture f;
    Inner inner;
    Handler handler = HttpTracingStage(f.Get(), "svc", kRoute)(inner.Make());
    Request request = MakeRequest(RequestParts::WithHeaders(c.headers));
    RecordingReply reply;
    ASSERT_FALSE(RunToEnd(handler, reply, request));
    auto spans = f.Exported();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].Attribute("http.client_ip"), c.client_ip) << c.headers[0].first;
    EXPECT_EQ(spans[0].Attribute("http.user_agent"), c.user_agent) << c.headers[0].first;
  }
}

TEST(HttpTracingStage, WithoutARoutePathTheUrlPathNamesTheSpan) {
  TracingFixture f;
  Inner inner;
  Handler handler = HttpTracingStage(f.Get(), "", "")(inner.Make());
  RequestParts parts;
  // The query holds a broken escape, which must neither fail the request nor get into the span's
  // name.
  parts.target = "/nowhere?x=%zz";
  Request request = MakeRequest(parts);
  RecordingReply reply;
  ASSERT_FALSE(RunToEnd(handler, reply, request));
  auto spans = f.Exported();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].record.name, "/nowhere");
  // No service name, no forwarded address, no agent, no body: those are left out.
  EXPECT_EQ(spans[0].AttributeKeys(), (std::vector<std::string>{"http.method", "http.target", "http.route",
                                                                "http.scheme", "http.host", "http.flavor"}));
}

TEST(HttpTracingStage, AnIncomingContextIsContinuedAndPropagated) {
  TracingFixture f;
  Inner inner;
  Handler handler = HttpTracingStage(f.Get(), "svc", kRoute)(inner.Make());
  Request request = MakeRequest(RequestParts::WithHeaders({{"traceparent",
                                                            "00-4bf92f3577b34da6a3ce929d0e0e4736-"
                                                            "00f067aa0ba902b7-00"},
                                                           {"tracestate", "congo=t61rcWkgMzE"},
                                                           {"baggage", "user=alice,note=a%20b;p"}}));
  RecordingReply reply;
  ASSERT_FALSE(RunToEnd(handler, reply, request));

  const SpanContext& span = inner.seen.Span();
  EXPECT_EQ(span.TraceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  // The trace id is taken over, but the server span needs an id of its own.
  EXPECT_NE(span.SpanIdHex(), "00f067aa0ba902b7");
  EXPECT_FALSE(span.Sampled()) << "the caller's flags 00 decide";
  EXPECT_EQ(reply.header.Get("Traceparent"), TraceparentOf(span));
  EXPECT_TRUE(reply.header.Get("Traceparent").ends_with("-00"));
  EXPECT_EQ(reply.header.Get("Tracestate"), "congo=t61rcWkgMzE");
  EXPECT_EQ(reply.header.Get("Baggage"), "user=alice,note=a%20b;p");
  ASSERT_EQ(inner.seen.Baggage().size(), 2u);
  // The inner chain sees the value decoded, "a b", with the property kept as raw text including
  // its semicolon. The reply header above has it encoded again as a%20b.
  EXPECT_EQ(inner.seen.Baggage()[1], (BaggageMember{"note", "a b", ";p"}));
  EXPECT_TRUE(f.Exported().empty()) << "an unsampled span is not exported";
}

TEST(HttpTracingStage, MalformedOrRepeatedTraceHeadersStartANewTrace) {
  TracingFixture f;
  // One value has extra text after a version 00 header, one header is sent twice with the same
  // valid value, and one set is 60,000 characters long in each header. The request must still be
  // answered with 200.
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x"}},
      {{"traceparent", kParent}, {"traceparent", kParent}},
      {{"traceparent", std::string(60000, '0')},
       {"tracestate", std::string(60000, ',')},
       {"baggage", std::string(60000, 'k')}},
  };
  for (const auto& headers : cases) {
    Inner inner;
    Handler handler = HttpTracingStage(f.Get(), "svc", kRoute)(inner.Make());
    Request request = MakeRequest(RequestParts::WithHeaders(headers));
    RecordingReply reply;
    ASSERT_FALSE(RunToEnd(handler, reply, request));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(inner.seen.Span().IsValid());
    // Rules out that the id was taken from the malformed or repeated header.
    EXPECT_NE(inner.seen.Span().TraceIdHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_TRUE(inner.seen.Span().Sampled()) << "a new trace, sampled by the ratio";
    EXPECT_FALSE(reply.header.Has("Tracestate"));
    EXPECT_FALSE(reply.header.Has("Baggage"));
  }
}

TEST(HttpTracingStage, TheSpanEndsWhenTheInnerChainFails) {
  TracingFixture f;
  Handler failing = [](ReplyWriter&, Request&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself instead of the awaited handler.
    co_return;
  };
  Handler handler = HttpTracingStage(f.Get(), "svc", kRoute)(failing);
  Request request = MakeRequest();
  RecordingReply reply;
  // The stage passes the exception on and does not swallow it.
  EXPECT_TRUE(RunToEnd(handler, reply, request));
  // The header is there although the inner chain never wrote a reply, so the stage sets it before
  // calling inward.
  EXPECT_TRUE(reply.header.Has("Traceparent"));
  EXPECT_EQ(f.Exported().size(), 1u);
  // The request's context is also restored when the inner chain leaves by an exception.
  EXPECT_FALSE(request.Ctx().Span().IsValid());
}

TEST(HttpTracingStage, WhileTracingIsOffRequestsPassUntouched) {
  // A default-constructed Tracing is switched off. The incoming headers are then not read into the
  // context, and nothing is added to the reply.
  Tracing off;
  Inner inner;
  Handler handler = HttpTracingStage(off, "svc", kRoute)(inner.Make());
  Request request = MakeRequest(RequestParts::WithHeaders({{"traceparent", kParent}, {"baggage", "k=v"}}));
  RecordingReply reply;
  ASSERT_FALSE(RunToEnd(handler, reply, request));
  EXPECT_FALSE(inner.seen.Span().IsValid());
  EXPECT_TRUE(inner.seen.Baggage().empty());
  EXPECT_TRUE(reply.header.Empty());
}

}  // namespace
}  // namespace vantor::tracing
