/*
 * Checks what the client tracer does to a call: the span it exports and the trace entries it
 * writes into the call's metadata. Each test calls StartSpan with a context that is changed in
 * place, ends the returned span with a status and a reply size, and then reads the finished spans
 * back from the fixture. The fixture's clock moves only when a test advances it, so times can be
 * compared exactly. Cases with failures, odd targets, a sampler of 0 and tracing switched off
 * follow the plain successful call.
 */
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "lib/rpcclient/status.h"
#include "lib/tracing/clienttracer.h"
#include "lib/tracing/tests/tracingfixture.h"
#include "lib/tracing/tracecontext.h"

namespace vantor::tracing {
namespace {

using rpcclient::CallStatus;
using rpcclient::Code;
using testing::TracingFixture;

constexpr std::string_view kMethod = "/Vantor/GetBaseGoodsStandClassify";

google::protobuf::StringValue Request() {
  google::protobuf::StringValue request;
  // One tag byte, one length byte and five characters make the 7 that the SENT event has to
  // report.
  request.set_value("10000");  // 7 bytes encoded
  return request;
}

// A request's context with a sampled server span, baggage and the call's own metadata.
Context ServerContext(const TracerProvider& provider, Span& server) {
  // The span is handed out through the parameter, because the caller compares ids with it and ends
  // it after the call.
  server = provider.StartSpan(SpanContext(), SpanKind::kServer, "/route");
  auto baggage = std::make_shared<Baggage>(Baggage{{"user", "alice", ""}});
  return Context()
      .WithSpanAndBaggage(server.Context(), baggage)
      .WithMetadata("app", "a")
      .WithMetadata("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
}

TEST(RpcClientTracer, AChildSpanWhoseContextTravelsInTheMetadata) {
  TracingFixture f;
  RpcClientTracer tracer(f.Get());
  Span server;
  Context ctx = ServerContext(f.Provider(), server);
  // Copied before StartSpan, which replaces ctx; the copy must still hold its two entries
  // afterwards.
  const Context before = ctx;
  rpcclient::ClientSpan* span = tracer.StartSpan(ctx, kMethod, "127.0.0.1:8080", Request());
  ASSERT_NE(span, nullptr);

  const SpanContext& client = ctx.Span();
  EXPECT_EQ(client.trace_id, server.Context().trace_id);
  EXPECT_NE(client.span_id, server.Context().span_id);
  char traceparent[kTraceparentSize];
  FormatTraceparent(client, traceparent);
  // The order counts too: "app" stays in front, the old traceparent is gone, and the new entries
  // come at the end. The expected traceparent is formatted from the client span's own context, as
  // its ids are not known beforehand.
  EXPECT_EQ(ctx.Metadata(),
            (std::vector<KeyValue>{{"app", "a"},
                                   {"traceparent", std::string(traceparent, sizeof traceparent)},
                                   {"baggage", "user=alice"}}))
      << "the call's own trace entries give way to the span's";
  EXPECT_EQ(before.Metadata().size(), 2u) << "the caller's context is not changed";
  // The only move of the clock between start and end, hence the duration of 3'000'000 ns expected
  // below.
  f.Clock().Advance(std::chrono::milliseconds(3));
  // The client span ends before its parent, and so is expected first among the exported spans.
  span->End(CallStatus::Ok(), 1234);
  server.End();

  auto spans = f.Exported();
  ASSERT_EQ(spans.size(), 2u);
  const auto& seen = spans[0];
  EXPECT_EQ(seen.record.name, "Vantor/GetBaseGoodsStandClassify");
  EXPECT_EQ(seen.record.kind, SpanKind::kClient);
  EXPECT_EQ(seen.record.parent_span_id, server.Context().span_id);
  // A call that succeeds leaves the status unset instead of setting it to ok.
  EXPECT_EQ(seen.record.status, StatusCode::kUnset);
  // Compared in order: the status code comes last because it is known only when the call ends.
  EXPECT_EQ(seen.attributes,
            (std::vector<std::pair<std::string, std::string>>{{"rpc.system", "grpc"},
                                                              {"rpc.service", "Vantor"},
                                                              {"rpc.method", "GetBaseGoodsStandClassify"},
                                                              {"net.peer.ip", "127.0.0.1"},
                                                              {"net.peer.port", "8080"},
                                                              {"rpc.grpc.status_code", "0"}}));
  using Fields = std::vector<std::pair<std::string, std::string>>;
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0].first, "message");
  EXPECT_EQ(seen.events[0].second,
            (Fields{{"message.type", "SENT"}, {"message.id", "1"}, {"message.uncompressed_size", "7"}}));
  // The size is the 1234 handed to End, not something measured from a reply.
  EXPECT_EQ(
      seen.events[1].second,
      (Fields{{"message.type", "RECEIVED"}, {"message.id", "1"}, {"message.uncompressed_size", "1234"}}));
  EXPECT_EQ(seen.record.end_ns - seen.record.start_ns, 3'000'000);
  EXPECT_EQ(seen.record.events[0].time_ns, seen.record.start_ns) << "sent as the span starts";
  EXPECT_EQ(seen.record.events[1].time_ns, seen.record.end_ns) << "received as it ends";
}

// The metadata of a call is written over a list that served an earlier one: nothing of
// the earlier call's entries may remain.
TEST(RpcClientTracer, MetadataOfOneCallDoesNotLeakIntoTheNext) {
  TracingFixture f;
  RpcClientTracer tracer(f.Get());
  const auto keys = [](const Context& ctx) {
    std::vector<std::string> out;
    for (const auto& entry : ctx.Metadata()) out.push_back(entry.first);
    return out;
  };
  {
    Span server;
    Context ctx = ServerContext(f.Provider(), server).WithMetadata("token", "secret");
    // End is called on the result unchecked, which works only because tracing is on here and
    // StartSpan returns a span.
    tracer.StartSpan(ctx, kMethod, "h:1", Request())->End(CallStatus::Ok(), 0);
    EXPECT_EQ(keys(ctx), (std::vector<std::string>{"app", "token", "traceparent", "baggage"}));
  }
  {
    // With no parent and no baggage, traceparent is the only entry; a "baggage", "app" or "token"
    // key here would be left over from the block above.
    Context ctx;
    tracer.StartSpan(ctx, kMethod, "h:1", Request())->End(CallStatus::Ok(), 0);
    EXPECT_EQ(keys(ctx), (std::vector<std::string>{"traceparent"}));
    EXPECT_EQ(ctx.Metadata()[0].second.size(), kTraceparentSize);
  }
  {
    Context ctx = Context().WithMetadata("app", "b");
    tracer.StartSpan(ctx, kMethod, "h:1", Request())->End(CallStatus::Ok(), 0);
    // The second entry is compared with itself, since its ids cannot be foretold; what this line
    // proves is the first entry and the count of two. The next line checks the key.
    EXPECT_EQ(ctx.Metadata(), (std::vector<KeyValue>{{"app", "b"}, ctx.Metadata()[1]}));
    EXPECT_EQ(ctx.Metadata()[1].first, "traceparent");
  }
}

TEST(RpcClientTracer, FailuresMarkTheSpan) {
  struct Case {
    CallStatus status;
    std::string message;
    std::string code;  // "<none>" when no code attribute is set
  };
  // A status made with a gRPC code shows its number, 14 for unavailable and 4 for deadline
  // exceeded. A plain failure never had a code, so the attribute must be absent rather than hold
  // an invented number.
  const Case cases[] = {
      {CallStatus::WithCode(Code::kUnavailable, "connection refused"), "connection refused", "14"},
      {CallStatus::WithCode(Code::kDeadlineExceeded, "context deadline exceeded"),
       "context deadline exceeded", "4"},
      {CallStatus::Plain("circuit breaker is open"), "circuit breaker is open", "<none>"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so that exactly one span is exported.
    TracingFixture f;
    RpcClientTracer tracer(f.Get());
    Context ctx;
    rpcclient::ClientSpan* span = tracer.StartSpan(ctx, kMethod, "direct:///127.0.0.1:8080", Request());
    ASSERT_NE(span, nullptr);
    span->End(c.status, 0);
    auto spans = f.Exported();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].record.status, StatusCode::kError);
    EXPECT_EQ(spans[0].record.status_message, c.message);
    EXPECT_EQ(spans[0].Attribute("rpc.grpc.status_code"), c.code);
    EXPECT_EQ(spans[0].Attribute("net.peer.ip"), "<none>") << "a target with a scheme names no peer";
    ASSERT_EQ(spans[0].events.size(), 1u) << "only SENT";
    // The first field of the event is "message.type"; a failed call has no reply, so no RECEIVED
    // event follows.
    EXPECT_EQ(spans[0].events[0].second[0].second, "SENT");
  }
}

TEST(RpcClientTracer, NamesAndPeers) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> keys;
    std::string peer;  // ip:port when named
  };
  const Case cases[] = {
      {"/Vantor/Get",
       ":8080",
       {"rpc.system", "rpc.service", "rpc.method", "net.peer.ip", "net.peer.port"},
       "127.0.0.1:8080"},
      {"/Vantor/Get",
       "backend:9000",
       {"rpc.system", "rpc.service", "rpc.method", "net.peer.ip", "net.peer.port"},
       "backend:9000"},
      {"/Vantor/Get", "[::1]:8080", {"rpc.system", "rpc.service", "rpc.method"}, ""},
      {"/Vantor/Get", "localhost", {"rpc.system", "rpc.service", "rpc.method"}, ""},
      {"/NoMethod", "h:1", {"rpc.system", "net.peer.ip", "net.peer.port"}, "h:1"},
      {"/Svc/", "h:1", {"rpc.system", "rpc.service", "net.peer.ip", "net.peer.port"}, "h:1"},
  };
  for (const Case& c : cases) {
    TracingFixture f;
    RpcClientTracer tracer(f.Get());
    Context ctx;
    tracer.StartSpan(ctx, c.method, c.target, Request())->End(CallStatus::Ok(), 0);
    auto spans = f.Exported();
    ASSERT_EQ(spans.size(), 1u);
    std::vector<std::string> keys = spans[0].AttributeKeys();
    // Added by End and therefore last; without it the list holds just what StartSpan derives from
    // method and target.
    keys.pop_back();  // rpc.grpc.status_code
    EXPECT_EQ(keys, c.keys) << c.method << " " << c.target;
    if (!c.peer.empty()) {
      EXPECT_EQ(spans[0].Attribute("net.peer.ip") + ":" + spans[0].Attribute("net.peer.port"), c.peer);
    }
    // Only the leading slash is dropped, so "/Svc/" becomes "Svc/" even though it names no method.
    EXPECT_EQ(spans[0].record.name, c.method.substr(1));
  }
}

TEST(RpcClientTracer, UnsampledAndOffCalls) {
  {
    // Sampler 0: the span is not recorded but its context still travels.
    TracingFixture f(/*sampler=*/0.0);
    RpcClientTracer tracer(f.Get());
    Context ctx;
    rpcclient::ClientSpan* span = tracer.StartSpan(ctx, kMethod, "h:1", Request());
    ASSERT_NE(span, nullptr);
    ASSERT_EQ(ctx.Metadata().size(), 1u);
    // The last two digits are the trace flags; 00 tells the called server that the trace is not
    // sampled.
    EXPECT_TRUE(ctx.Metadata()[0].second.ends_with("-00"));
    span->End(CallStatus::Ok(), 0);
    EXPECT_TRUE(f.Exported().empty());
  }
  {
    // A default-constructed Tracing is off: StartSpan then returns null and leaves the context as
    // it was, so a caller has to test the pointer before End.
    Tracing off;
    RpcClientTracer tracer(off);
    Context ctx = Context().WithMetadata("app", "a");
    EXPECT_EQ(tracer.StartSpan(ctx, kMethod, "h:1", Request()), nullptr);
    EXPECT_EQ(ctx.Metadata().size(), 1u);
    EXPECT_FALSE(ctx.Span().IsValid());
  }
}

}  // namespace
}  // namespace vantor::tracing
