#include "lib/tracing/jaegerexporter.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <memory>

#include "lib/base/print.h"
#include "lib/tracing/tracer.h"

namespace vantor::tracing {

namespace {

// Type codes of the Thrift binary protocol.
enum ThriftType : std::uint8_t { kBool = 2, kI32 = 8, kI64 = 10, kString = 11, kStruct = 12, kList = 15 };

// TagType of the collector's model.
enum TagType : std::int32_t { kStringTag = 0, kBoolTag = 2, kLongTag = 3 };

// Writes Thrift binary protocol values at a position the caller has made room for.
// Integers are big-endian; a field is its type, its id (two bytes) and its value; a
// struct ends with a zero byte; a list is the element type and a four-byte count; a
// string its four-byte length and its bytes.
class ThriftCursor final {
 public:
  explicit ThriftCursor(char* at) noexcept : p_(at) {}
  char* Position() const noexcept { return p_; }

  void Byte(std::uint8_t value) noexcept { *p_++ = static_cast<char>(value); }
  template <typename T>
  void BigEndian(T value) noexcept {
    auto u = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = sizeof u; i-- > 0; u >>= 8) p_[i] = static_cast<char>(u & 0xff);
    p_ += sizeof u;
  }
  void FieldHead(ThriftType type, std::int16_t id) noexcept {
    Byte(type);
    BigEndian(id);
  }
  void Stop() noexcept { Byte(0); }
  void ListHead(ThriftType element, std::size_t count) noexcept {
    Byte(element);
    BigEndian(static_cast<std::int32_t>(count));
  }
  void String(std::string_view text) noexcept {
    BigEndian(static_cast<std::int32_t>(text.size()));
    Copy(text.data(), text.size());
    p_ += text.size();
  }
  void I64Field(std::int16_t id, std::int64_t value) noexcept {
    FieldHead(kI64, id);
    BigEndian(value);
  }
  // An i64 field whose value is 8 bytes already in big-endian order (an identifier).
  void I64Field(std::int16_t id, const std::uint8_t* big_endian) noexcept {
    FieldHead(kI64, id);
    std::memcpy(p_, big_endian, 8);
    p_ += 8;
  }

 private:
  // Most texts of a span are short (attribute keys, methods, kinds, flavours): they are
  // copied with two moves of a fixed size that may overlap, without a call.
  void Copy(const char* from, std::size_t n) noexcept {
    if (n > 32) {
      std::memcpy(p_, from, n);
    } else if (n >= 16) {
      std::memcpy(p_, from, 16);
      std::memcpy(p_ + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(p_, from, 8);
      std::memcpy(p_ + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(p_, from, 4);
      std::memcpy(p_ + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      p_[0] = from[0];
      p_[n / 2] = from[n / 2];
      p_[n - 1] = from[n - 1];
    }
  }

  char* p_;
};

// Bytes taken by the parts written below.
constexpr std::size_t kFieldHeadSize = 3;
constexpr std::size_t kListHeadSize = kFieldHeadSize + 5;  // a list field's head and the list's
constexpr std::size_t kI64FieldSize = kFieldHeadSize + 8;
constexpr std::size_t StringFieldSize(std::string_view text) { return kFieldHeadSize + 4 + text.size(); }
// A tag's key and type fields and its stop byte, without its value field.
constexpr std::size_t TagFrameSize(std::string_view key) {
  return StringFieldSize(key) + kFieldHeadSize + 4 + 1;
}

// The bytes of a tag written ahead of time: for a known key, everything up to the value's
// own bytes (the key field, the type field and the head of the value field); for a tag
// whose value is fixed too, the whole tag. Copied in one move of kFrameRoom bytes, of which
// `size` count.
constexpr std::size_t kFrameRoom = 64;
struct Prewritten {
  std::array<char, kFrameRoom> bytes{};
  std::size_t size = 0;
};

class FrameWriter {
 public:
  constexpr explicit FrameWriter(Prewritten& frame) : frame_(frame) {}
  constexpr void Byte(std::uint8_t b) { frame_.bytes[frame_.size++] = static_cast<char>(b); }
  constexpr void I16(std::uint16_t v) {
    Byte(static_cast<std::uint8_t>(v >> 8));
    Byte(static_cast<std::uint8_t>(v));
  }
  constexpr void I32(std::uint32_t v) {
    I16(static_cast<std::uint16_t>(v >> 16));
    I16(static_cast<std::uint16_t>(v));
  }
  constexpr void Text(std::string_view text) {
    I32(static_cast<std::uint32_t>(text.size()));
    for (char c : text) frame_.bytes[frame_.size++] = c;
  }

 private:
  Prewritten& frame_;
};

// A tag's key and type fields, then the head of its value field.
constexpr Prewritten MakeFrame(std::string_view key, TagType type) {
  Prewritten frame;
  FrameWriter w(frame);
  w.Byte(kString);
  w.I16(1);
  w.Text(key);
  w.Byte(kI32);
  w.I16(2);
  w.I32(static_cast<std::uint32_t>(type));
  if (type == kLongTag) {
    w.Byte(kI64);
    w.I16(6);
  } else {
    w.Byte(kString);
    w.I16(3);
  }
  return frame;
}

// A whole string tag whose key and value are both fixed.
constexpr Prewritten MakeFixedTag(std::string_view key, std::string_view value) {
  Prewritten frame = MakeFrame(key, kStringTag);
  FrameWriter w(frame);
  w.Text(value);
  w.Byte(0);  // Tag
  return frame;
}

template <TagType type>
constexpr std::array<Prewritten, kKnownKeyCount> kKnownFrames = [] {
  std::array<Prewritten, kKnownKeyCount> frames{};
  for (std::size_t i = 0; i < kKnownKeyCount; ++i) frames[i] = MakeFrame(kKnownKeyNames[i], type);
  return frames;
}();
static_assert(std::all_of(kKnownFrames<kStringTag>.begin(), kKnownFrames<kStringTag>.end(),
                          [](const Prewritten& f) { return f.size <= kFrameRoom; }));

constexpr Prewritten kLibraryTag = MakeFixedTag("otel.library.name", kInstrumentationName);
constexpr Prewritten kServerKindTag = MakeFixedTag("span.kind", "server");
constexpr Prewritten kClientKindTag = MakeFixedTag("span.kind", "client");
constexpr Prewritten kEventFrame = MakeFrame("event", kStringTag);

}  // namespace

// Writes batches into one buffer that is kept from one batch to the next, a span at a
// time. Each part makes room for its exact size once and is then written without
// further checks.
class JaegerBatchEncoder final {
 public:
  // Starts a batch of spans made under `resource`.
  void Begin(const Resource& resource) {
    size_ = 0;
    count_ = 0;
    WriteProcess(resource);
    ThriftCursor c(Room(kListHeadSize));
    c.FieldHead(kList, 2);
    count_at_ = size_ + kListHeadSize - 4;
    c.ListHead(kStruct, 0);  // the count is written by Finish
    Commit(c);
    open_ = true;
  }
  bool Open() const noexcept { return open_; }
  // Adds a span; when it throws, the batch is as it was.
  void Add(const SpanRecord& record) {
    const std::size_t before = size_;
    try {
      WriteSpan(record);
    } catch (...) {
      size_ = before;
      throw;
    }
    ++count_;
  }
  // The encoded batch; valid until the next Begin.
  std::string_view Finish() {
    ThriftCursor c(buffer_.get() + count_at_);
    c.BigEndian(static_cast<std::int32_t>(count_));
    c = ThriftCursor(Room(1));
    c.Stop();  // Batch
    Commit(c);
    open_ = false;
    return std::string_view(buffer_.get(), size_);
  }

 private:
  // A cursor-ready position with room for `n` more bytes.
  char* Room(std::size_t n) {
    if (capacity_ - size_ < n) Grow(n);
    reserved_ = size_ + n;
    return buffer_.get() + size_;
  }
  void Commit(const ThriftCursor& c) noexcept {
    size_ = static_cast<std::size_t>(c.Position() - buffer_.get());
    assert(size_ <= reserved_);
  }
  void Grow(std::size_t n) {
    const std::size_t capacity = std::max({capacity_ * 2, size_ + n, std::size_t{64 * 1024}});
    auto bigger = std::make_unique<char[]>(capacity);
    if (size_ > 0) std::memcpy(bigger.get(), buffer_.get(), size_);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  }

  static void TagFrame(ThriftCursor& c, std::string_view key, TagType type) noexcept {
    c.FieldHead(kString, 1);
    c.String(key);
    c.FieldHead(kI32, 2);
    c.BigEndian(static_cast<std::int32_t>(type));
  }
  void StringTag(std::string_view key, std::string_view value) {
    ThriftCursor c(Room(TagFrameSize(key) + StringFieldSize(value)));
    TagFrame(c, key, kStringTag);
    c.FieldHead(kString, 3);
    c.String(value);
    c.Stop();
    Commit(c);
  }
  void LongTag(std::string_view key, std::int64_t value) {
    ThriftCursor c(Room(TagFrameSize(key) + kI64FieldSize));
    TagFrame(c, key, kLongTag);
    c.I64Field(6, value);
    c.Stop();
    Commit(c);
  }
  void BoolTag(std::string_view key, bool value) {
    ThriftCursor c(Room(TagFrameSize(key) + kFieldHeadSize + 1));
    TagFrame(c, key, kBoolTag);
    c.FieldHead(kBool, 5);
    c.Byte(value ? 1 : 0);
    c.Stop();
    Commit(c);
  }
  // A tag written ahead of time, whole.
  void FixedTag(const Prewritten& tag) {
    char* p = Room(kFrameRoom);
    std::memcpy(p, tag.bytes.data(), kFrameRoom);
    size_ += tag.size;
  }
  // A string tag whose frame was written ahead of time.
  void FramedStringTag(const Prewritten& frame, std::string_view value) {
    ThriftCursor c(Room(kFrameRoom + 4 + value.size() + 1));
    std::memcpy(c.Position(), frame.bytes.data(), kFrameRoom);
    c = ThriftCursor(c.Position() + frame.size);
    c.String(value);
    c.Stop();
    Commit(c);
  }
  void FramedLongTag(const Prewritten& frame, std::int64_t value) {
    ThriftCursor c(Room(kFrameRoom + 8 + 1));
    std::memcpy(c.Position(), frame.bytes.data(), kFrameRoom);
    c = ThriftCursor(c.Position() + frame.size);
    c.BigEndian(value);
    c.Stop();
    Commit(c);
  }
  void AttributeTag(const SpanRecord& record, const Attribute& attribute) {
    if (attribute.known != KnownKey::kNone) {
      const auto known = static_cast<std::size_t>(attribute.known);
      if (attribute.type == Attribute::Type::kInt) {
        FramedLongTag(kKnownFrames<kLongTag>[known], attribute.IntValue());
      } else {
        FramedStringTag(kKnownFrames<kStringTag>[known], record.TextOf(attribute));
      }
      return;
    }
    if (attribute.type == Attribute::Type::kInt) {
      LongTag(attribute.Key(), attribute.IntValue());
    } else {
      StringTag(attribute.Key(), record.TextOf(attribute));
    }
  }

  void WriteProcess(const Resource& resource) {
    const auto others = static_cast<std::size_t>(
        std::count_if(resource.attributes.begin(), resource.attributes.end(),
                      [](const auto& attribute) { return attribute.first != "service.name"; }));
    ThriftCursor c(Room(kFieldHeadSize + StringFieldSize(resource.ServiceName()) + kListHeadSize));
    c.FieldHead(kStruct, 1);  // process
    c.FieldHead(kString, 1);
    c.String(resource.ServiceName());
    if (others > 0) {
      c.FieldHead(kList, 2);
      c.ListHead(kStruct, others);
    }
    Commit(c);
    for (const auto& [key, value] : resource.attributes) {
      if (key != "service.name") StringTag(key, value);
    }
    c = ThriftCursor(Room(1));
    c.Stop();  // Process
    Commit(c);
  }

  void WriteSpan(const SpanRecord& record) {
    const bool has_kind = record.kind != SpanKind::kInternal;
    const bool has_status = record.status != StatusCode::kUnset;
    const bool has_description = has_status && !record.status_message.empty();
    const bool is_error = record.status == StatusCode::kError;
    const std::size_t tag_count = record.attributes.size() + 1 + (has_kind ? 1 : 0) + (has_status ? 1 : 0) +
                                  (has_description ? 1 : 0) + (is_error ? 1 : 0);

    ThriftCursor c(Room(4 * kI64FieldSize + StringFieldSize(record.name) + kFieldHeadSize + 4 +
                        2 * kI64FieldSize + kListHeadSize));
    c.I64Field(1, record.trace_id.data() + 8);  // traceIdLow
    c.I64Field(2, record.trace_id.data());      // traceIdHigh
    c.I64Field(3, record.span_id.data());
    c.I64Field(4, record.parent_span_id.data());
    c.FieldHead(kString, 5);  // operationName
    c.String(record.name);
    c.FieldHead(kI32, 7);  // flags
    c.BigEndian(static_cast<std::int32_t>(record.trace_flags));
    c.I64Field(8, record.start_ns / 1000);                    // startTime
    c.I64Field(9, (record.end_ns - record.start_ns) / 1000);  // duration
    c.FieldHead(kList, 10);                                   // tags
    c.ListHead(kStruct, tag_count);
    Commit(c);

    // Tags: the attributes, the library, the kind, the status.
    for (const Attribute& attribute : record.attributes) AttributeTag(record, attribute);
    FixedTag(kLibraryTag);
    if (record.kind == SpanKind::kServer) {
      FixedTag(kServerKindTag);
    } else if (record.kind == SpanKind::kClient) {
      FixedTag(kClientKindTag);
    }
    if (has_status) StringTag("otel.status_code", is_error ? "ERROR" : "OK");
    if (has_description) StringTag("otel.status_description", record.status_message);
    if (is_error) BoolTag("error", true);

    if (!record.events.empty()) {
      c = ThriftCursor(Room(kListHeadSize));
      c.FieldHead(kList, 11);  // logs
      c.ListHead(kStruct, record.events.size());
      Commit(c);
      for (const SpanEvent& event : record.events) {
        c = ThriftCursor(Room(kI64FieldSize + kListHeadSize));
        c.I64Field(1, event.time_ns / 1000);  // timestamp
        c.FieldHead(kList, 2);                // fields
        c.ListHead(kStruct, event.attribute_count + 1);
        Commit(c);
        FramedStringTag(kEventFrame, event.name);
        for (auto a = record.EventAttributesBegin(event); a != record.EventAttributesEnd(event); ++a) {
          AttributeTag(record, *a);
        }
        c = ThriftCursor(Room(1));
        c.Stop();  // Log
        Commit(c);
      }
    }
    c = ThriftCursor(Room(1));
    c.Stop();  // Span
    Commit(c);
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t reserved_ = 0;  // the end of the room made last
  std::size_t count_at_ = 0;  // where the span list's count goes
  std::size_t count_ = 0;     // spans added
  bool open_ = false;
};

JaegerExporter::JaegerExporter(std::string endpoint, std::string user, std::string password)
    : endpoint_(std::move(endpoint)),
      user_(std::move(user)),
      password_(std::move(password)),
      encoder_(std::make_unique<JaegerBatchEncoder>()) {
  telemetry::LoadHttpClient();
}

JaegerExporter::~JaegerExporter() = default;

std::string EncodeJaegerBatch(SpanBatch spans, const Resource& resource) {
  JaegerBatchEncoder encoder;
  encoder.Begin(resource);
  for (const auto& record : spans) encoder.Add(*record);
  return std::string(encoder.Finish());
}

void JaegerExporter::Add(const SpanRecord& span, const Resource& resource) {
  if (!encoder_->Open()) encoder_->Begin(resource);
  encoder_->Add(span);
}

Error JaegerExporter::Send(const Resource& resource, std::chrono::milliseconds timeout) {
  if (!encoder_->Open()) encoder_->Begin(resource);
  telemetry::HttpPostRequest request;
  request.url = endpoint_;
  request.content_type = "application/x-thrift";
  request.body = encoder_->Finish();
  request.user = user_;
  request.password = password_;
  request.timeout = std::max(std::chrono::milliseconds(1), timeout);
  auto reply = client_.Post(request);
  if (!reply.ok()) return reply.error();
  if (reply.value().status < 200 || reply.value().status >= 300) {
    return Error(Sprintf("failed to upload traces; HTTP status code: %d", reply.value().status));
  }
  return Error();
}

Error JaegerExporter::Export(SpanBatch spans, const Resource& resource, std::chrono::milliseconds timeout) {
  encoder_->Begin(resource);
  for (const auto& record : spans) encoder_->Add(*record);
  return Send(resource, timeout);
}

}  // namespace vantor::tracing
