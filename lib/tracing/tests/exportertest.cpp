/*
 * Checks the Jaeger and Zipkin exporters in two ways: what the encoders return is decoded or
 * rebuilt with another library, and the bodies, headers and errors of HTTP posts are checked
 * against a local capture server. ClientRecord gives a full span and ServerRecord a sparse one,
 * and Batch wraps them in the owning pointers that Export and the encoders take. GeneratedEncoding
 * builds the same Jaeger batch through the Thrift structs, and the posting tests reuse it and
 * EncodeZipkinSpans for the bodies they expect. An Error that converts to false means success, so
 * EXPECT_FALSE around Export or Send checks that the post worked.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "lib/testsupport/capturehttpserver.h"
#include "lib/tracing/jaeger_types.h"
#include "lib/tracing/jaegerexporter.h"
#include "lib/tracing/zipkinexporter.h"

namespace vantor::tracing {
namespace {

using namespace std::chrono_literals;
using testsupport::CaptureHttpServer;

// A finished client span with attributes, two events and an error status.
SpanRecord ClientRecord() {
  SpanRecord record;
  // Bytes 0xf0 to 0xff: each one differs and both 8-byte halves start with the top bit set, so
  // swapped halves, a reversed byte order or a sign mistake would show.
  for (std::size_t i = 0; i < 16; ++i) record.trace_id[i] = static_cast<std::uint8_t>(0xf0 + i);
  record.span_id = {1, 2, 3, 4, 5, 6, 7, 8};
  // The leading 0x80 sets the sign bit once the id is read as a 64-bit integer, and the trailing 9
  // shows that the zeros between are kept.
  record.parent_span_id = {0x80, 0, 0, 0, 0, 0, 0, 9};
  record.trace_flags = 1;
  record.kind = SpanKind::kClient;
  record.name = "Vantor/GetBaseGoodsStandClassify";
  // The time ends in 456'789 ns, so cutting to microseconds gives ...123'456 where rounding would
  // give ...123'457. The event 1000 ns later falls in the next microsecond, ...123'457.
  record.start_ns = 1'700'000'000'123'456'789;
  record.end_ns = record.start_ns + 2'500'000;
  record.AddString("rpc.system", "grpc");
  record.AddString("net.peer.ip", "127.0.0.1");
  record.AddString("net.peer.port", "8080");
  record.AddInt("rpc.grpc.status_code", 14);
  record.AddEvent("message", record.start_ns + 1000);
  // The event setters take no event, so they apply to the one added last and must follow its
  // AddEvent.
  record.AddEventString("message.type", "SENT");
  record.AddEventInt("message.id", 1);
  record.status = StatusCode::kError;
  record.status_message = "connection refused";
  return record;
}

// Leaves the parent id, flags, status and events at their defaults, so the tests can see what an
// encoder omits or writes as zero for a root span. Both ids have just their last byte set.
SpanRecord ServerRecord() {
  SpanRecord record;
  record.trace_id[15] = 1;
  record.span_id[7] = 2;
  record.kind = SpanKind::kServer;
  record.name = "/route";
  record.start_ns = 5'000'000;
  record.end_ns = 5'000'400;  // under a microsecond
  record.AddString("http.method", "POST");
  return record;
}

// Takes the records by value, so the caller's named records stay usable while the copies are moved
// to the heap. The order is kept, which the tests rely on when they index the decoded spans.
std::vector<std::unique_ptr<SpanRecord>> Batch(std::vector<SpanRecord> records) {
  std::vector<std::unique_ptr<SpanRecord>> batch;
  for (SpanRecord& record : records) batch.push_back(std::make_unique<SpanRecord>(std::move(record)));
  return batch;
}

Resource TestResource() {
  Resource resource;
  // The Jaeger encoder has to lift service.name out into the process's service name and leave the
  // other entry as a process tag.
  resource.attributes = {{"deployment.environment", "test"}, {"service.name", "vantor-api"}};
  return resource;
}

// Reads the bytes back with the generated Thrift reader. The buffer looks at the caller's memory
// without copying it, so the string must live until read returns; a temporary passed in the call
// does. The const_cast is there because the constructor takes a mutable pointer, though reading
// does not write through it.
jaegerthrift::Batch DecodeJaeger(const std::string& bytes) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
      static_cast<std::uint32_t>(bytes.size()));
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  jaegerthrift::Batch batch;
  batch.read(&protocol);
  return batch;
}

// Turns tags into a map that can be compared in one step, with the type as a prefix: the long 14
// becomes "l:14" and the string "14" would be "s:14". The map drops the order, and of a repeated
// key it keeps the last value, so order has to be checked apart from it.
std::map<std::string, std::string> TagMap(const std::vector<jaegerthrift::Tag>& tags) {
  std::map<std::string, std::string> out;
  for (const auto& tag : tags) {
    switch (tag.vType) {
      case jaegerthrift::TagType::STRING:
        out[tag.key] = "s:" + tag.vStr;
        break;
      case jaegerthrift::TagType::LONG:
        out[tag.key] = "l:" + std::to_string(tag.vLong);
        break;
      case jaegerthrift::TagType::BOOL:
        out[tag.key] = tag.vBool ? "b:true" : "b:false";
        break;
      default:
        out[tag.key] = "?";
    }
  }
  return out;
}

TEST(JaegerExporter, EncodesTheBatchAsTheCollectorReadsIt) {
  const auto spans = Batch({ClientRecord(), ServerRecord()});
  jaegerthrift::Batch batch = DecodeJaeger(EncodeJaegerBatch(spans, TestResource()));
  EXPECT_EQ(batch.process.serviceName, "vantor-api");
  EXPECT_EQ(TagMap(batch.process.tags),
            (std::map<std::string, std::string>{{"deployment.environment", "s:test"}}));
  ASSERT_EQ(batch.spans.size(), 2u);

  const jaegerthrift::Span& client = batch.spans[0];
  // Thrift integers are signed, so ids with the top bit set come back negative and are cast before
  // the comparison. The first byte of the id, 0xf0, is the most significant.
  EXPECT_EQ(static_cast<std::uint64_t>(client.traceIdHigh), 0xf0f1f2f3f4f5f6f7u);
  EXPECT_EQ(static_cast<std::uint64_t>(client.traceIdLow), 0xf8f9fafbfcfdfeffu);
  EXPECT_EQ(client.spanId, 0x0102030405060708);
  EXPECT_EQ(static_cast<std::uint64_t>(client.parentSpanId), 0x8000000000000009u);
  EXPECT_EQ(client.operationName, "Vantor/GetBaseGoodsStandClassify");
  EXPECT_EQ(client.flags, 1);
  EXPECT_EQ(client.startTime, 1'700'000'000'123'456);
  EXPECT_EQ(client.duration, 2500);
  EXPECT_EQ(TagMap(client.tags), (std::map<std::string, std::string>{
                                     {"rpc.system", "s:grpc"},
                                     {"net.peer.ip", "s:127.0.0.1"},
                                     {"net.peer.port", "s:8080"},
                                     {"rpc.grpc.status_code", "l:14"},
                                     {"otel.library.name", "s:vantor"},
                                     {"span.kind", "s:client"},
                                     {"otel.status_code", "s:ERROR"},
                                     {"otel.status_description", "s:connection refused"},
                                     {"error", "b:true"},
                                 }));
  EXPECT_EQ(client.tags[0].key, "rpc.system") << "attributes first, in their order";
  // An event becomes one log, whose name travels as a field called "event" beside the event's own
  // attributes.
  ASSERT_EQ(client.logs.size(), 1u);
  EXPECT_EQ(client.logs[0].timestamp, 1'700'000'000'123'457);
  EXPECT_EQ(TagMap(client.logs[0].fields),
            (std::map<std::string, std::string>{
                {"event", "s:message"}, {"message.type", "s:SENT"}, {"message.id", "l:1"}}));

  const jaegerthrift::Span& server = batch.spans[1];
  EXPECT_EQ(server.parentSpanId, 0) << "a root span";
  EXPECT_EQ(server.flags, 0);
  // 400 ns divided by 1000 is 0, and Jaeger gets that 0 as it is.
  EXPECT_EQ(server.duration, 0);
  EXPECT_TRUE(server.logs.empty());
  EXPECT_EQ(TagMap(server.tags),
            (std::map<std::string, std::string>{
                {"http.method", "s:POST"}, {"otel.library.name", "s:vantor"}, {"span.kind", "s:server"}}));
}

// What the generated Thrift code writes for `spans`: the collector's model filled in from
// the records field by field, serialized by the Thrift library.
std::string GeneratedEncoding(const std::vector<std::unique_ptr<SpanRecord>>& spans,
                              const Resource& resource) {
  using jaegerthrift::Tag;
  using jaegerthrift::TagType;
  // The __set_ call also marks the optional field as present. With a plain assignment the writer
  // would leave the value out of the bytes.
  const auto string_tag = [](std::string_view key, std::string_view value) {
    Tag tag;
    tag.key = key;
    tag.vType = TagType::STRING;
    tag.__set_vStr(std::string(value));
    return tag;
  };
  // The record is needed beside the attribute because TextOf finds a string's text through it.
  // Whatever is not a string is written as a long.
  const auto attribute_tag = [&](const SpanRecord& record, const Attribute& a) {
    if (a.type == Attribute::Type::kString) return string_tag(a.Key(), record.TextOf(a));
    Tag tag;
    tag.key = a.Key();
    tag.vType = TagType::LONG;
    tag.__set_vLong(a.IntValue());
    return tag;
  };
  // Folds eight bytes with the first as the most significant: {1, 2, ..., 8} gives
  // 0x0102030405060708. The shifting is done unsigned, and the sign appears in the final cast.
  const auto id64 = [](const std::uint8_t* bytes) {
    std::uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x = x << 8 | bytes[i];
    return static_cast<std::int64_t>(x);
  };

  jaegerthrift::Batch batch;
  batch.process.serviceName = resource.ServiceName();
  std::vector<Tag> process_tags;
  for (const auto& [key, value] : resource.attributes) {
    if (key != "service.name") process_tags.push_back(string_tag(key, value));
  }
  // An empty list must leave the optional field absent; setting it would write an empty list and
  // change the bytes. The case with no process tags depends on this.
  if (!process_tags.empty()) batch.process.__set_tags(process_tags);
  for (const auto& pointer : spans) {
    const SpanRecord& r = *pointer;
    jaegerthrift::Span span;
    span.traceIdLow = id64(r.trace_id.data() + 8);
    span.traceIdHigh = id64(r.trace_id.data());
    span.spanId = id64(r.span_id.data());
    span.parentSpanId = id64(r.parent_span_id.data());
    span.operationName = r.name;
    span.flags = r.trace_flags;
    span.startTime = r.start_ns / 1000;
    // The difference is taken in nanoseconds and then cut. From 1'999 to 3'001 ns this gives 1002
    // / 1000 = 1, while subtracting the cut times would give 3 - 1 = 2.
    span.duration = (r.end_ns - r.start_ns) / 1000;
    // The bytes are compared whole, so the order of the tags counts: attributes, library name,
    // kind, status code, description, error.
    std::vector<Tag> tags;
    for (const Attribute& a : r.attributes) tags.push_back(attribute_tag(r, a));
    tags.push_back(string_tag("otel.library.name", "vantor"));
    if (r.kind != SpanKind::kInternal) tags.push_back(string_tag("span.kind", SpanKindName(r.kind)));
    // An unset status adds no tag. An OK status adds its code and, if there is a message, the
    // description; the boolean "error" tag is added for an error alone.
    if (r.status != StatusCode::kUnset) {
      tags.push_back(string_tag("otel.status_code", r.status == StatusCode::kError ? "ERROR" : "OK"));
      if (!r.status_message.empty()) tags.push_back(string_tag("otel.status_description", r.status_message));
    }
    if (r.status == StatusCode::kError) {
      Tag error;
      error.key = "error";
      error.vType = TagType::BOOL;
      error.__set_vBool(true);
      tags.push_back(error);
    }
    span.__set_tags(tags);
    std::vector<jaegerthrift::Log> logs;
    for (const SpanEvent& e : r.events) {
      jaegerthrift::Log log;
      log.timestamp = e.time_ns / 1000;
      log.fields.push_back(string_tag("event", e.name));
      for (auto a = r.EventAttributesBegin(e); a != r.EventAttributesEnd(e); ++a) {
        log.fields.push_back(attribute_tag(r, *a));
      }
      logs.push_back(log);
    }
    // As with the process tags, a span without events leaves the field out.
    if (!logs.empty()) span.__set_logs(logs);
    batch.spans.push_back(span);
  }
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  // The struct is written bare, with no Thrift message header around it, which is also how
  // DecodeJaeger reads it.
  batch.write(&protocol);
  return buffer->getBufferAsString();
}

TEST(JaegerExporter, WritesTheBytesTheGeneratedCodeWrites) {
  // Takes the branches the two stock records miss: an internal span, an OK status without a
  // message, an empty string, a negative number and an event without attributes.
  SpanRecord ok = ServerRecord();
  ok.kind = SpanKind::kInternal;
  ok.status = StatusCode::kOk;
  ok.AddString("empty", "");
  ok.AddInt("negative", -5);
  ok.AddEvent("bare", 9'000'000);
  // Keys and values of every length from 0 to beyond those copied without a call, each
  // byte different, so a byte put out of place shows.
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The alphabet has 62 characters. At n = 1 the key is "a" and the value substr(62), which is
  // allowed and empty; at n = 40 the key has 40 characters and the value the last 39. Taking them
  // from opposite ends keeps key and value different.
  for (std::size_t n = 1; n <= 40; ++n) {
    ok.AddString(kAlphabet.substr(0, n), kAlphabet.substr(kAlphabet.size() - (n - 1)));
  }
  // Every known key, whose tag frames the writer has ready, with a string and a long value,
  // in spans of both kinds and in an event.
  SpanRecord known = ServerRecord();
  SpanRecord known_client = ClientRecord();
  // Index 0 is left out. The substr(i) below throws once i passes 62, so a key count above 63
  // would need a longer alphabet.
  for (std::size_t i = 1; i < kKnownKeyCount; ++i) {
    const auto key = static_cast<KnownKey>(i);
    known.AddString(key, kAlphabet.substr(i));
    // For i = 1 this is -1'099'511'627'783, a negative number that needs more than 32 bits, so a
    // value cut short on the way would show.
    known.AddInt(key, -(static_cast<std::int64_t>(i) << 40) - 7);
    known_client.AddString(key, kAlphabet.substr(0, i));
  }
  // ClientRecord already holds a "message" event, so this record has two, and the known-key
  // attributes below belong to the second.
  known_client.AddEvent("message", 7'000'000);
  known_client.AddEventString(KnownKey::kMessageType, "RECEIVED");
  known_client.AddEventInt(KnownKey::kMessageId, 1);
  known_client.AddEventInt(KnownKey::kMessageUncompressedSize, 488);
  Resource only_name;
  only_name.attributes = {{"service.name", "svc"}};
  struct Case {
    const char* what;
    std::vector<SpanRecord> records;
    Resource resource;
  };
  // The second case repeats a record after different ones, and the last checks that a batch
  // without spans still carries its service name.
  const Case cases[] = {
      {"spans of every shape", {ClientRecord(), ServerRecord(), ok}, TestResource()},
      {"known keys", {known, known_client, ok, known}, TestResource()},
      {"no spans, no process tags", {}, only_name},
  };
  for (const Case& c : cases) {
    const auto spans = Batch(c.records);
    EXPECT_EQ(EncodeJaegerBatch(spans, c.resource), GeneratedEncoding(spans, c.resource)) << c.what;
  }
  // The exporter's buffer is reused: a second, smaller batch is written from the start.
  const auto big = Batch({ClientRecord(), ClientRecord(), ServerRecord()});
  const auto small = Batch({ServerRecord()});
  CaptureHttpServer collector("202 Accepted");
  {
    JaegerExporter jaeger(collector.Url("/api/traces"), "", "");
    EXPECT_FALSE(jaeger.Export(big, TestResource(), 5s));
    EXPECT_FALSE(jaeger.Export(small, TestResource(), 5s));
  }
  auto requests = collector.WaitFor(2, 5s);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, GeneratedEncoding(big, TestResource()));
  EXPECT_EQ(requests[1].body, GeneratedEncoding(small, TestResource()));
}

TEST(ZipkinExporter, EncodesVersion2Json) {
  const auto spans = Batch({ClientRecord(), ServerRecord()});
  const std::string json = EncodeZipkinSpans(spans, TestResource());
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  ASSERT_FALSE(doc.HasParseError()) << json;
  // These are ASSERTs because the lookups below index into an array of two objects, and rapidjson
  // does not allow indexing a value of another type or past its end.
  ASSERT_TRUE(doc.IsArray());
  ASSERT_EQ(doc.Size(), 2u);

  const auto& client = doc[0];
  // Zipkin gets ids as hex text of fixed width, 32 digits for the trace and 16 for a span, with
  // leading zeros kept.
  EXPECT_STREQ(client["traceId"].GetString(), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_STREQ(client["id"].GetString(), "0102030405060708");
  EXPECT_STREQ(client["parentId"].GetString(), "8000000000000009");
  EXPECT_STREQ(client["kind"].GetString(), "CLIENT");
  EXPECT_STREQ(client["name"].GetString(), "Vantor/GetBaseGoodsStandClassify");
  EXPECT_EQ(client["timestamp"].GetInt64(), 1'700'000'000'123'456);
  EXPECT_EQ(client["duration"].GetInt64(), 2500);
  EXPECT_STREQ(client["localEndpoint"]["serviceName"].GetString(), "vantor-api");
  // These are the values of the span's net.peer.ip and net.peer.port attributes; the port was
  // recorded as the string "8080" and must come out as a JSON number.
  EXPECT_STREQ(client["remoteEndpoint"]["ipv4"].GetString(), "127.0.0.1");
  EXPECT_EQ(client["remoteEndpoint"]["port"].GetInt(), 8080);
  ASSERT_EQ(client["annotations"].Size(), 1u);
  EXPECT_EQ(client["annotations"][0]["timestamp"].GetInt64(), 1'700'000'000'123'457);
  // An annotation has a single text value, so the event's attributes follow its name as a JSON
  // object, in which strings are quoted and numbers are not.
  EXPECT_STREQ(client["annotations"][0]["value"].GetString(),
               R"(message: {"message.type":"SENT","message.id":1})");
  const auto& tags = client["tags"];
  EXPECT_STREQ(tags["rpc.system"].GetString(), "grpc");
  // Tag values are strings here, so the long 14 is written as "14".
  EXPECT_STREQ(tags["rpc.grpc.status_code"].GetString(), "14");
  EXPECT_STREQ(tags["otel.library.name"].GetString(), "vantor");
  EXPECT_STREQ(tags["otel.status_code"].GetString(), "ERROR");
  // The "error" tag carries the status message, where the Jaeger encoding has a boolean and puts
  // the message in a tag of its own.
  EXPECT_STREQ(tags["error"].GetString(), "connection refused");

  const auto& server = doc[1];
  // A root span has no parentId member at all, whereas the Jaeger encoding writes a parent id of
  // 0.
  EXPECT_FALSE(server.HasMember("parentId"));
  EXPECT_STREQ(server["kind"].GetString(), "SERVER");
  // The same 400 ns that Jaeger reports as 0 is raised to 1 here.
  EXPECT_EQ(server["duration"].GetInt64(), 1) << "at least a microsecond";
  EXPECT_FALSE(server.HasMember("remoteEndpoint"));
  EXPECT_FALSE(server.HasMember("annotations"));
  EXPECT_FALSE(server["tags"].HasMember("error"));
  EXPECT_FALSE(server["tags"].HasMember("otel.status_code"));
}

TEST(Exporters, PostToTheCollector) {
  const auto spans = Batch({ServerRecord()});
  CaptureHttpServer collector("202 Accepted");
  {
    JaegerExporter jaeger(collector.Url("/api/traces"), "user", "pa:ss");
    EXPECT_FALSE(jaeger.Export(spans, TestResource(), 5s));
    auto zipkin = ZipkinExporter::Make(collector.Url("/api/v2/spans"));
    ASSERT_TRUE(zipkin.ok());
    EXPECT_FALSE(zipkin.value()->Export(spans, TestResource(), 5s));
    JaegerExporter anonymous(collector.Url("/api/traces"), "user", "");
    EXPECT_FALSE(anonymous.Export(spans, TestResource(), 5s));
  }
  // Each Export returns after its exchange is over, so the requests are recorded in the order of
  // the calls: Jaeger, Zipkin, then the Jaeger exporter without a password.
  auto requests = collector.WaitFor(3, 5s);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /api/traces HTTP/1.1")) << requests[0].head;
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-thrift");
  // Basic authentication splits the pair at its first colon, so the colon inside the password has
  // to go through unchanged.
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic dXNlcjpwYTpzcw==") << "user:pa:ss";
  EXPECT_EQ(DecodeJaeger(requests[0].body).spans.at(0).operationName, "/route");
  EXPECT_TRUE(requests[1].head.starts_with("POST /api/v2/spans HTTP/1.1"));
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].Header("Authorization"), "");
  EXPECT_EQ(requests[1].body, EncodeZipkinSpans(spans, TestResource()));
  EXPECT_EQ(requests[2].Header("Authorization"), "") << "both a user and a password are needed";
}

TEST(Exporters, SpansAddedOneAtATimeMakeTheSameBatchesAndAFailedSendStartsAfresh) {
  // The batch processor adds spans as it takes them from its queue and sends when the
  // batch is full; each post must hold exactly the spans added since the last one, also
  // after a post that failed.
  const auto first = Batch({ClientRecord(), ServerRecord(), ClientRecord()});
  const auto lost = Batch({ServerRecord()});
  const auto last = Batch({ServerRecord(), ClientRecord()});
  CaptureHttpServer collector("202 Accepted");
  auto zipkin = ZipkinExporter::Make(collector.Url("/api/v2/spans"));
  ASSERT_TRUE(zipkin.ok());
  JaegerExporter jaeger(collector.Url("/api/traces"), "", "");
  // Goes through Add and Send, where the other tests use Export. The returned Error is true when
  // the post failed.
  const auto send = [&](SpanExporter& exporter, const auto& spans) {
    for (const auto& span : spans) exporter.Add(*span, TestResource());
    return exporter.Send(TestResource(), 5s);
  };
  EXPECT_FALSE(send(jaeger, first));
  EXPECT_FALSE(send(*zipkin.value(), first));
  // The server still records a request whose connection it closes: six bodies are expected below,
  // with the two lost ones among them.
  collector.SetBehaviour(CaptureHttpServer::Behaviour::kClose);
  EXPECT_TRUE(send(jaeger, lost));
  EXPECT_TRUE(send(*zipkin.value(), lost));
  collector.SetBehaviour(CaptureHttpServer::Behaviour::kAnswer);
  // The failed batch must be dropped, not kept for another try: this post may hold the spans of
  // last and nothing from lost.
  EXPECT_FALSE(send(jaeger, last));
  EXPECT_FALSE(send(*zipkin.value(), last));

  std::vector<std::string> bodies;
  for (const auto& request : collector.WaitFor(6, 5s)) bodies.push_back(request.body);
  // Comparing the whole vector checks content and order together, with Jaeger and Zipkin taking
  // turns in each of the three rounds.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        GeneratedEncoding(first, TestResource()), EncodeZipkinSpans(first, TestResource()),
                        GeneratedEncoding(lost, TestResource()), EncodeZipkinSpans(lost, TestResource()),
                        GeneratedEncoding(last, TestResource()), EncodeZipkinSpans(last, TestResource())}));
}

TEST(Exporters, CollectorFailuresAreErrorsAndAHangingCollectorIsGivenUpOnAtItsTimeOut) {
  const auto spans = Batch({ServerRecord()});
  {
    CaptureHttpServer refusing("500 Internal Server Error");
    JaegerExporter jaeger(refusing.Url("/api/traces"), "", "");
    // The exact text is compared, and the two exporters word the same failure differently.
    EXPECT_EQ(jaeger.Export(spans, TestResource(), 5s).message(),
              "failed to upload traces; HTTP status code: 500");
    auto zipkin = ZipkinExporter::Make(refusing.Url("/api/v2/spans"));
    EXPECT_EQ(zipkin.value()->Export(spans, TestResource(), 5s).message(),
              "failed to send spans to zipkin server with status 500");
  }
  {
    CaptureHttpServer closing;
    closing.SetBehaviour(CaptureHttpServer::Behaviour::kClose);
    JaegerExporter jaeger(closing.Url("/api/traces"), "", "");
    Error error = jaeger.Export(spans, TestResource(), 5s);
    // Just the start of the message is fixed, with the quoted URL; what follows the colon is left
    // open.
    EXPECT_TRUE(error.message().starts_with("Post \"" + closing.Url("/api/traces") + "\": "))
        << error.message();
  }
  {
    CaptureHttpServer hanging;
    hanging.SetBehaviour(CaptureHttpServer::Behaviour::kHang);
    JaegerExporter jaeger(hanging.Url("/api/traces"), "", "");
    const auto start = std::chrono::steady_clock::now();
    Error error = jaeger.Export(spans, TestResource(), 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(error) << "the exchange did not finish";
    // The lower bound shows that the exporter really waited, with 50 ms of slack below its 300 ms
    // limit. The upper bound is wide, so a slow machine does not fail the test.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    // Takes the server out of its hanging mode before the scope ends. The exporter, declared
    // later, is destroyed before the server.
    hanging.SetBehaviour(CaptureHttpServer::Behaviour::kAnswer);
  }
}

}  // namespace
}  // namespace vantor::tracing
