// Tracing end to end: the real gateway in front of a demo Vantor service, with fake Jaeger
// and Zipkin collectors that decode what they receive.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdio>
#include <map>
#include <thread>

#include "demo/demoservice.h"
#include "lib/testsupport/capturehttpserver.h"
#include "lib/testsupport/gateway.h"
#include "lib/testsupport/rawhttp.h"
#include "lib/tracing/jaeger_types.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testsupport::CapturedRequest;
using testsupport::CaptureHttpServer;
using testsupport::Gateway;
using testsupport::RawReply;
using testsupport::RoundTrip;
using testsupport::StartGateway;

// Puts a real gateway between a raw HTTP client and a demo RPC backend and checks trace context at
// three points: the reply headers, the metadata the backend received, and the spans posted to a
// fake collector. Two decoders turn Jaeger's binary Thrift and Zipkin's JSON into one span shape,
// so a single parameterised test covers both. Its fixture starts the backend, then the gateway
// that points at it, and polls the collector by trace id. The second fixture leaves the telemetry
// settings to each test, for the cases about sampling and propagation headers.
constexpr const char* kPath = "/vantor/getBaseGoodsStandClassify";
// The batch processor exports at the latest 5 seconds after its previous export.
constexpr auto kExportWait = 12s;

// A span as either collector received it, in one shape.
struct CollectedSpan {
  std::string trace_id;   // 32 hex digits
  std::string span_id;    // 16 hex digits
  std::string parent_id;  // 16 hex digits; empty for a root
  std::string name;
  std::string kind;  // "server", "client"
  std::string service;
  std::map<std::string, std::string> tags;                 // values as text
  std::vector<std::map<std::string, std::string>> events;  // the event's name under "event"
  bool error = false;
  // Filled only when error is true; the two formats keep the text under different tags, see the
  // decoders.
  std::string status_message;

  std::string Tag(const std::string& key) const {
    auto it = tags.find(key);
    return it == tags.end() ? "<none>" : it->second;
  }
  // Gives texts such as "message:SENT" in the order the events were received. Both fields must
  // exist: at() throws on an event that lacks one, which fails the test.
  std::vector<std::string> EventTypes() const {
    std::vector<std::string> types;
    for (const auto& event : events) types.push_back(event.at("event") + ":" + event.at("message.type"));
    return types;
  }
};

// Thrift carries the identifiers as signed 64-bit numbers. The cast to unsigned keeps the bit
// pattern, so -1 becomes sixteen f digits, and the padding keeps leading zeros: 1 becomes
// 0000000000000001. The buffer is 16 digits and the terminating zero.
std::string Hex64(std::int64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Reads one POST body as one Thrift Batch. Process-wide data (service name, process tags) stands
// once in the batch and is copied into every span, so that each result can be checked by itself.
std::vector<CollectedSpan> DecodeJaeger(const CapturedRequest& request) {
  EXPECT_EQ(request.Header("Content-Type"), "application/x-thrift");
  // The memory buffer reads the body in place rather than copying it, so the request must outlive
  // the read; the const_cast only satisfies the constructor's parameter type.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(request.body.data())),
      static_cast<std::uint32_t>(request.body.size()));
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  tracing::jaegerthrift::Batch batch;
  batch.read(&protocol);
  auto text = [](const tracing::jaegerthrift::Tag& tag) -> std::string {
    switch (tag.vType) {
      case tracing::jaegerthrift::TagType::LONG:
        return std::to_string(tag.vLong);
      case tracing::jaegerthrift::TagType::BOOL:
        return tag.vBool ? "true" : "false";
      default:
        return tag.vStr;
    }
  };
  std::vector<CollectedSpan> spans;
  for (const auto& span : batch.spans) {
    CollectedSpan out;
    // High half first: 16 + 16 digits give the 32-digit form used in a traceparent header, so the
    // two can be compared as text.
    out.trace_id = Hex64(span.traceIdHigh) + Hex64(span.traceIdLow);
    out.span_id = Hex64(span.spanId);
    // Jaeger marks a root by parent id 0, whereas Zipkin leaves the field out; both become the
    // empty string.
    out.parent_id = span.parentSpanId == 0 ? "" : Hex64(span.parentSpanId);
    out.name = span.operationName;
    out.service = batch.process.serviceName;
    // The prefix keeps process tags from colliding with span tags of the same key in the shared
    // map.
    for (const auto& tag : batch.process.tags) out.tags["process." + tag.key] = text(tag);
    for (const auto& tag : span.tags) out.tags[tag.key] = text(tag);
    out.kind = out.Tag("span.kind");
    out.error = out.Tag("error") == "true";
    if (out.error) out.status_message = out.Tag("otel.status_description");
    for (const auto& log : span.logs) {
      std::map<std::string, std::string> fields;
      for (const auto& field : log.fields) fields[field.key] = text(field);
      out.events.push_back(std::move(fields));
    }
    spans.push_back(std::move(out));
  }
  return spans;
}

std::vector<CollectedSpan> DecodeZipkin(const CapturedRequest& request) {
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  rapidjson::Document doc;
  doc.Parse(request.body.c_str());
  EXPECT_TRUE(!doc.HasParseError() && doc.IsArray()) << request.body;
  std::vector<CollectedSpan> spans;
  // The EXPECT above records a failure but lets the function run on, and GetArray needs an array,
  // so a bad body ends here with no spans.
  if (doc.HasParseError() || !doc.IsArray()) return spans;
  for (const auto& span : doc.GetArray()) {
    CollectedSpan out;
    out.trace_id = span["traceId"].GetString();
    out.span_id = span["id"].GetString();
    // The parent is the one field of the span's identity that may be missing; the others are read
    // without a check and must be present in every span.
    if (span.HasMember("parentId")) out.parent_id = span["parentId"].GetString();
    out.name = span["name"].GetString();
    // Lower-cased, so that SERVER here and Jaeger's span.kind value compare equal in Find.
    for (const char* c = span["kind"].GetString(); *c != '\0'; ++c)
      out.kind.push_back(static_cast<char>(std::tolower(*c)));
    out.service = span["localEndpoint"]["serviceName"].GetString();
    for (const auto& tag : span["tags"].GetObject()) out.tags[tag.name.GetString()] = tag.value.GetString();
    // The tags are laid out the other way round from Jaeger: here "error" holds the message text
    // and the status code tag tells whether the span failed.
    out.error = out.Tag("otel.status_code") == "ERROR";
    if (out.error) out.status_message = out.Tag("error");
    if (span.HasMember("annotations")) {
      for (const auto& annotation : span["annotations"].GetArray()) {
        // "<name>: {json of the attributes}"
        const std::string value = annotation["value"].GetString();
        // For a value such as message: {"message.type":"SENT","message.id":1} the name ends at the
        // first ": " and the rest is parsed as JSON. Without a separator, find returns npos and
        // substr(0, npos) takes the whole value as the name.
        const std::size_t colon = value.find(": ");
        std::map<std::string, std::string> fields{{"event", value.substr(0, colon)}};
        rapidjson::Document attributes;
        if (colon != std::string::npos) attributes.Parse(value.substr(colon + 2).c_str());
        // An annotation without attributes leaves the document null, and GetObject needs an
        // object; an empty one makes the loop below run zero times.
        if (!attributes.IsObject()) attributes.SetObject();
        for (const auto& field : attributes.GetObject()) {
          // Numbers become text, 1 to "1", to match what the Jaeger decoder makes of a LONG tag.
          // An attribute that is not a string has to be an integer.
          fields[field.name.GetString()] =
              field.value.IsString() ? field.value.GetString() : std::to_string(field.value.GetInt64());
        }
        out.events.push_back(std::move(fields));
      }
    }
    spans.push_back(std::move(out));
  }
  return spans;
}

struct Traceparent {
  std::string trace_id, span_id, flags;
};

// The layout is version, trace id, span id and flags joined by dashes: 2+1+32+1+16+1+2 = 55
// characters, which puts the fields at offsets 3, 36 and 53. Any other length gives empty fields,
// so the callers' comparisons fail instead of substr throwing.
Traceparent ParseTraceparent(const std::string& value) {
  EXPECT_EQ(value.size(), 55u) << value;
  if (value.size() != 55) return {};
  return {value.substr(3, 32), value.substr(36, 16), value.substr(53, 2)};
}

// The value of the backend's last call's metadata entry `key`; empty when it had none.
std::string LastMetadata(demo::DemoServer& backend, const std::string& key) {
  // Held by value, so the iterator below stays valid after the call record is gone.
  auto seen = backend.Service().LastCall().metadata;
  auto it = seen.find(key);
  return it == seen.end() ? std::string() : it->second;
}

// Extra headers go in verbatim ahead of Content-Length, so each must end with its own CRLF. The
// Host and User-Agent values come back in the span tag checks.
std::string Post(const std::string& headers = "") {
  return std::string("POST ") + kPath + " HTTP/1.1\r\nHost: gw\r\nUser-Agent: tracing-test\r\n" + headers +
         "Content-Length: 0\r\n\r\n";
}

// The telemetry text is a whole YAML section ending in a newline, or empty to leave the section
// out. Console mode is what lets a test look for log entries on standard output.
std::string Config(const std::string& backend, const std::string& telemetry) {
  return "Name: vantor-api\nHost: 127.0.0.1\nPort: 0\nLog:\n  Mode: console\n" + telemetry +
         "VantorRpcConf:\n  Endpoints:\n    - " + backend + "\n";
}

// The gateway in front of a demo service whose calls fail with Unavailable half the time
// (a fixed draw), exporting to a fake collector of the kind under test.
class TracingExportTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the backend's address and the collector's URL are both written into the
  // gateway's configuration, so both must be listening first.
  void SetUp() override {
    demo::DemoOptions options;
    options.listen = "127.0.0.1:0";
    options.fail_code = 14;
    options.fail_rate = 0.5;
    options.fail_message = "backend unavailable";
    options.seed = 7;
    auto server = demo::DemoServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    backend_ = std::move(server).value();
    const std::string url =
        GetParam() == "jaeger" ? collector_.Url("/api/traces") : collector_.Url("/api/v2/spans");
    // The extra environment entries each feed a check: the credentials must appear in the
    // Authorization header for Jaeger, the service name must lose to the configured Name, and the
    // resource attribute must show up as a process tag.
    gateway_ = StartGateway(
        Config(backend_->Address(), "Telemetry:\n  Endpoint: " + url + "\n  Batcher: " + GetParam() + "\n"),
        true,
        {"OTEL_EXPORTER_JAEGER_USER=collector-user", "OTEL_EXPORTER_JAEGER_PASSWORD=s3cret",
         "OTEL_SERVICE_NAME=not-this-one", "OTEL_RESOURCE_ATTRIBUTES=deployment.environment=e2e"});
    ASSERT_NE(gateway_->port, 0);
  }

  std::optional<RawReply> Send(const std::string& request) {
    return RoundTrip("127.0.0.1", gateway_->port, request);
  }

  std::vector<CollectedSpan> Decode(const CapturedRequest& request) {
    return GetParam() == "jaeger" ? DecodeJaeger(request) : DecodeZipkin(request);
  }

  // Every span received until `count` spans of `trace_ids` are in.
  std::vector<CollectedSpan> WaitForSpans(const std::vector<std::string>& trace_ids, std::size_t count) {
    std::vector<CollectedSpan> found;
    const auto deadline = std::chrono::steady_clock::now() + kExportWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each round decodes all captured requests again, so without starting over the spans of
      // earlier rounds would be counted twice.
      found.clear();
      for (const CapturedRequest& request : collector_.Requests()) {
        for (CollectedSpan& span : Decode(request)) {
          if (std::find(trace_ids.begin(), trace_ids.end(), span.trace_id) != trace_ids.end()) {
            found.push_back(std::move(span));
          }
        }
      }
      if (found.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    // On a timeout this returns whatever has arrived, possibly nothing; the caller's check of the
    // size reports it.
    return found;
  }

  // Declared first and so destroyed last: the gateway, which talks to both others, goes before the
  // backend and the collector.
  CaptureHttpServer collector_{"202 Accepted"};
  std::unique_ptr<demo::DemoServer> backend_;
  std::unique_ptr<Gateway> gateway_;
};

// The result points into the given vector, so that must stay alive and unchanged while it is used;
// null means no such span.
const CollectedSpan* Find(const std::vector<CollectedSpan>& spans, const std::string& trace_id,
                          const std::string& kind) {
  for (const CollectedSpan& span : spans)
    if (span.trace_id == trace_id && span.kind == kind) return &span;
  return nullptr;
}

// Runs in three steps: sampled requests until both outcomes are seen, one request from a caller
// that does not sample, then a comparison of the exported spans with the contexts noted on the
// way.
TEST_P(TracingExportTest, SpansOfSuccessesFailuresAndUnsampledCallers) {
  // Requests until one call succeeded and one failed; each starts a trace of its own.
  std::map<int, Traceparent> by_status;  // 200 and 400
  std::map<int, std::string> backend_traceparent;
  for (int i = 0; i < 20 && by_status.size() < 2; ++i) {
    auto reply = Send(Post());
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->status == 200 || reply->status == 400) << reply->status << reply->body;
    ASSERT_TRUE(reply->Header("Traceparent")) << "every reply carries the server span's context";
    // A repeated outcome overwrites the earlier one: after 200, 200, 400 only the second success
    // is kept. The first trace's id is then never waited for, so its spans do not disturb the
    // count of 4.
    by_status[reply->status] = ParseTraceparent(*reply->Header("Traceparent"));
    EXPECT_EQ(by_status[reply->status].flags, "01");
    ASSERT_EQ(backend_->Service().LastCall().metadata.count("traceparent"), 1u);
    // Taken before the next request, because the backend's last call is replaced by each new one.
    backend_traceparent[reply->status] = LastMetadata(*backend_, "traceparent");
  }
  ASSERT_EQ(by_status.size(), 2u) << "the draw gives both outcomes";

  // A caller that does not sample, with baggage.
  auto unsampled =
      Send(Post("traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00\r\n"
                "tracestate: congo=t61rcWkgMzE\r\nbaggage: user=alice,note=a%20b;p\r\n"));
  ASSERT_TRUE(unsampled);
  const Traceparent reply_context = ParseTraceparent(unsampled->Header("Traceparent").value_or(""));
  EXPECT_EQ(reply_context.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  // The gateway opens a span of its own under the caller's trace even when nothing is recorded, so
  // the span id must change.
  EXPECT_NE(reply_context.span_id, "00f067aa0ba902b7");
  EXPECT_EQ(reply_context.flags, "00");
  EXPECT_EQ(unsampled->Header("Tracestate"), "congo=t61rcWkgMzE");
  EXPECT_EQ(unsampled->Header("Baggage"), "user=alice,note=a%20b;p");
  const Traceparent call_context = ParseTraceparent(LastMetadata(*backend_, "traceparent"));
  EXPECT_EQ(call_context.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(call_context.flags, "00");
  EXPECT_EQ(LastMetadata(*backend_, "tracestate"), "congo=t61rcWkgMzE");
  EXPECT_EQ(LastMetadata(*backend_, "baggage"), "user=alice,note=a%20b;p");

  const std::string ok_trace = by_status[200].trace_id;
  const std::string failed_trace = by_status[400].trace_id;
  // Two kept requests with a server and a client span each make 4. The unsampled trace is in the
  // list on purpose: a span of it that arrived with the others would break the exact count below.
  auto spans = WaitForSpans({ok_trace, failed_trace, "4bf92f3577b34da6a3ce929d0e0e4736"}, 4);
  ASSERT_EQ(spans.size(), 4u) << "two spans per sampled request; none for the unsampled caller";

  for (const auto& [status, context] : by_status) {
    SCOPED_TRACE(status);
    const CollectedSpan* server = Find(spans, context.trace_id, "server");
    const CollectedSpan* client = Find(spans, context.trace_id, "client");
    ASSERT_TRUE(server && client);
    EXPECT_EQ(server->span_id, context.span_id) << "the reply names the server span";
    EXPECT_EQ(server->parent_id, "");
    EXPECT_EQ(server->name, kPath);
    EXPECT_EQ(server->service, "vantor-api") << "the settings' name wins over OTEL_SERVICE_NAME";
    EXPECT_EQ(server->Tag("http.method"), "POST");
    EXPECT_EQ(server->Tag("http.target"), kPath);
    EXPECT_EQ(server->Tag("http.server_name"), "vantor-api");
    EXPECT_EQ(server->Tag("http.route"), kPath);
    EXPECT_EQ(server->Tag("http.user_agent"), "tracing-test");
    EXPECT_EQ(server->Tag("http.scheme"), "http");
    EXPECT_EQ(server->Tag("http.host"), "gw");
    EXPECT_EQ(server->Tag("http.flavor"), "1.1");
    // Holds for both outcomes: a failed backend call that ends in a 400 marks the client span
    // only.
    EXPECT_FALSE(server->error) << "the server span has no status";
    EXPECT_TRUE(server->events.empty());

    EXPECT_EQ(client->parent_id, server->span_id);
    EXPECT_EQ(client->name, "Vantor/GetBaseGoodsStandClassify");
    EXPECT_EQ(client->Tag("rpc.system"), "grpc");
    EXPECT_EQ(client->Tag("rpc.service"), "Vantor");
    EXPECT_EQ(client->Tag("rpc.method"), "GetBaseGoodsStandClassify");
    EXPECT_EQ(client->Tag("net.peer.ip"), "<none>") << "the target has a scheme";
    // Ties the hops together: the backend's parent is the client span, whose own parent is the
    // server span named in the reply.
    EXPECT_EQ(backend_traceparent[status], "00-" + context.trace_id + "-" + client->span_id + "-01")
        << "the backend saw the client span's context";
    if (GetParam() == "jaeger") {
      EXPECT_EQ(client->Tag("process.deployment.environment"), "e2e");
      EXPECT_EQ(client->Tag("otel.library.name"), "vantor");
    }
  }
  // Find cannot give null here or for the failed trace: the loop above ended the test if either
  // client span was missing.
  const CollectedSpan* ok = Find(spans, ok_trace, "client");
  EXPECT_EQ(ok->Tag("rpc.grpc.status_code"), "0");
  EXPECT_FALSE(ok->error);
  EXPECT_EQ(ok->EventTypes(), (std::vector<std::string>{"message:SENT", "message:RECEIVED"}));
  EXPECT_EQ(ok->events[0].at("message.id"), "1");
  // The size matches one protobuf string field: a tag byte, a length byte and the five digits.
  EXPECT_EQ(ok->events[0].at("message.uncompressed_size"), "7") << "appid 10000";
  EXPECT_GT(std::stoi(ok->events[1].at("message.uncompressed_size")), 100) << "the sample tree";

  const CollectedSpan* failed = Find(spans, failed_trace, "client");
  EXPECT_EQ(failed->Tag("rpc.grpc.status_code"), "14");
  EXPECT_TRUE(failed->error);
  EXPECT_EQ(failed->status_message, "backend unavailable");
  // A failed call brings back no message, so there is no RECEIVED event.
  EXPECT_EQ(failed->EventTypes(), (std::vector<std::string>{"message:SENT"}));

  auto posts = collector_.Requests();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].Header("Authorization"),
            GetParam() == "jaeger" ? "Basic Y29sbGVjdG9yLXVzZXI6czNjcmV0" : "")
      << "collector-user:s3cret, from the environment, for Jaeger only";
}

// The parameter does triple duty: it picks the URL and decoder, is written as Batcher into the
// configuration, and ends the test's name, where only letters, digits and underscores are
// accepted.
INSTANTIATE_TEST_SUITE_P(Collectors, TracingExportTest, ::testing::Values("jaeger", "zipkin"),
                         [](const auto& info) { return info.param; });

// Has no SetUp, so each test calls Start with its own telemetry text before the first Send. The
// backend gets no failure settings, and the tests expect plain 200 replies.
class TracingPropagationTest : public ::testing::Test {
 protected:
  void Start(const std::string& telemetry) {
    demo::DemoOptions options;
    options.listen = "127.0.0.1:0";
    auto server = demo::DemoServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    backend_ = std::move(server).value();
    gateway_ = StartGateway(Config(backend_->Address(), telemetry));
    ASSERT_NE(gateway_->port, 0);
  }
  std::optional<RawReply> Send(const std::string& request) {
    return RoundTrip("127.0.0.1", gateway_->port, request);
  }

  std::unique_ptr<demo::DemoServer> backend_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(TracingPropagationTest, SamplerZeroExportsNothingButPropagates) {
  CaptureHttpServer collector("202 Accepted");
  Start("Telemetry:\n  Endpoint: " + collector.Url("/api/traces") + "\n  Sampler: 0\n");
  for (int i = 0; i < 3; ++i) {
    auto reply = Send(Post());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const Traceparent context = ParseTraceparent(reply->Header("Traceparent").value_or(""));
    EXPECT_EQ(context.flags, "00");
    const Traceparent call = ParseTraceparent(LastMetadata(*backend_, "traceparent"));
    EXPECT_EQ(call.trace_id, context.trace_id);
    // Context is passed on as a child even when unsampled: same trace, new span id for the backend
    // call.
    EXPECT_NE(call.span_id, context.span_id);
    EXPECT_EQ(call.flags, "00");
  }
  // The 6 s wait is longer than the 5 s export interval, so a span queued by mistake would have
  // been posted by then.
  EXPECT_TRUE(collector.WaitFor(1, 6s).empty()) << "at least one export interval passed with nothing to send";
}

TEST_F(TracingPropagationTest, WithoutAnEndpointSpansAreMadeAndLogged) {
  Start("Telemetry:\n  Sampler: 1\n");
  auto reply = Send(Post());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const Traceparent context = ParseTraceparent(reply->Header("Traceparent").value_or(""));
  EXPECT_EQ(context.flags, "01");
  const Traceparent call = ParseTraceparent(LastMetadata(*backend_, "traceparent"));
  EXPECT_EQ(call.trace_id, context.trace_id);
  // The access entry carries the server span's identifiers.
  const std::string fields = "\"trace\":\"" + context.trace_id + "\",\"span\":\"" + context.span_id + "\"";
  // The search text needs the trace and span fields side by side in this order. It waits up to 5 s
  // because the entry need not be written yet when the reply arrives.
  ASSERT_TRUE(gateway_->process->WaitForStdout(fields, 5s)) << gateway_->Output();

  // Every reply carries the propagation headers, rejections and the not-found reply too.
  auto missing = Send("POST /nowhere HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(missing->Header("Traceparent"));
  // Only the length is announced and no body follows, so the 413 has to come from the header
  // alone.
  auto too_large =
      Send(std::string("POST ") + kPath + " HTTP/1.1\r\nHost: gw\r\nContent-Length: 2000000\r\n\r\n");
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  EXPECT_TRUE(too_large->Header("Traceparent"));
}

TEST_F(TracingPropagationTest, WithoutATelemetrySectionTracesAreNotSampledButPropagated) {
  Start("");
  // The flag 01 marks the caller as sampled; its decision is taken over although the gateway's own
  // fraction is 0.
  auto reply = Send(Post("traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n"));
  ASSERT_TRUE(reply);
  const Traceparent continued = ParseTraceparent(reply->Header("Traceparent").value_or(""));
  EXPECT_EQ(continued.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(continued.flags, "01") << "a sampled caller is followed";
  // The same gateway without a caller's context: now its own fraction decides, and the flags turn
  // to 00.
  reply = Send(Post());
  ASSERT_TRUE(reply);
  EXPECT_EQ(ParseTraceparent(reply->Header("Traceparent").value_or("")).flags, "00")
      << "the sampling fraction is 0 without the section";
}

}  // namespace
}  // namespace vantor
