#include "rpc/vantor/messages.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "lib/rpcclient/messagetext.h"

void AppendText(std::string& out, const ClassifyReq& message) {
  vantor::rpcclient::AppendMessageText(out, message);
}
void AppendText(std::string& out, const Classify& message) {
  vantor::rpcclient::AppendMessageText(out, message);
}
void AppendText(std::string& out, const ClassifyResp& message) {
  vantor::rpcclient::AppendMessageText(out, message);
}

namespace vantor::rpc {
namespace {

using Nodes = google::protobuf::RepeatedPtrField<Classify>;

constexpr std::uint64_t kPowersOfTen[] = {1ULL,
                                          10ULL,
                                          100ULL,
                                          1000ULL,
                                          10000ULL,
                                          100000ULL,
                                          1000000ULL,
                                          10000000ULL,
                                          100000000ULL,
                                          1000000000ULL,
                                          10000000000ULL,
                                          100000000000ULL,
                                          1000000000000ULL,
                                          10000000000000ULL,
                                          100000000000000ULL,
                                          1000000000000000ULL,
                                          10000000000000000ULL,
                                          100000000000000000ULL,
                                          1000000000000000000ULL,
                                          10000000000000000000ULL};

// The number of decimal digits of `magnitude`: the bit length gives it to within one, a
// table of powers of ten settles it.
std::size_t DigitCount(std::uint64_t magnitude) noexcept {
  // 1233 / 4096 is just above log10(2).
  const auto guess = static_cast<std::size_t>((std::bit_width(magnitude | 1) * 1233) >> 12);
  return std::max<std::size_t>(1, guess + (magnitude >= kPowersOfTen[guess] ? 1 : 0));
}

std::uint64_t Magnitude(std::int64_t value) noexcept {
  const auto bits = static_cast<std::uint64_t>(value);
  return value < 0 ? ~bits + 1 : bits;
}

// The decimal length of `value`, its sign included.
std::size_t DecimalLength(std::int64_t value) noexcept {
  return (value < 0 ? 1 : 0) + DigitCount(Magnitude(value));
}

// "00" to "99", two digits per step of the integer writer.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes `value` in decimal at `at` (room for 20 bytes) and returns the end: its length
// is known first, so the digits go from the end backwards, two per step.
char* WriteDecimal(char* at, std::int64_t value) noexcept {
  if (value < 0) *at++ = '-';
  std::uint64_t magnitude = Magnitude(value);
  char* const end = at + DigitCount(magnitude);
  char* p = end;
  while (magnitude >= 100) {
    const std::size_t pair = static_cast<std::size_t>(magnitude % 100) * 2;
    magnitude /= 100;
    p -= 2;
    std::memcpy(p, &kDigitPairs[pair], 2);
  }
  if (magnitude >= 10) {
    std::memcpy(p - 2, &kDigitPairs[static_cast<std::size_t>(magnitude) * 2], 2);
  } else {
    p[-1] = static_cast<char>('0' + magnitude);
  }
  return end;
}

// What the JSON of `nodes` takes when no name needs escaping.
std::size_t NodesJsonSize(const Nodes& nodes) noexcept {
  std::size_t size = 2 + nodes.size();  // brackets, commas and one spare
  for (const Classify& node : nodes) {
    size += 2;                                                         // braces
    if (!node.good().empty()) size += 8 + NodesJsonSize(node.good());  // "good": and a comma
    if (node.id() != 0) size += 6 + DecimalLength(node.id());
    if (!node.name().empty()) size += 10 + node.name().size();
    if (node.pid() != 0) size += 7 + DecimalLength(node.pid());
  }
  return size;
}

// Writes the tree's JSON straight into a string's storage. Room is made once per node
// (for its keys, its numbers and its name escaped at the worst), so the bytes in between
// are stored without a check each. The string is sized from the tree up front and
// grows only when the names need more escaping than the size hint allowed for.
class TreeWriter final {
 public:
  TreeWriter(std::string& out, std::size_t size_hint) : out_(out), at_(nullptr) {
    const std::size_t used = out_.size();
    out_.resize(used + size_hint);
    at_ = out_.data() + used;
  }
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;
  // The string holds what was written.
  ~TreeWriter() { out_.resize(Used()); }

  void WriteReply(const ClassifyResp& reply) {
    Reserve(kNodeRoom + MaxJsonEscapedSize(reply.error_msg().size()));
    Put('{');
    bool inner = false;
    if (!reply.error_msg().empty()) {
      Key(inner, "\"error_msg\":\"");
      at_ = WriteJsonEscaped(at_, reply.error_msg());
      Put('"');
    }
    if (reply.error_status() != 0) {
      Key(inner, "\"error_status\":");
      PutInt(reply.error_status());
    }
    if (!reply.classify().empty()) {
      Key(inner, "\"classify\":");
      WriteNodes(reply.classify());
    }
    Reserve(1);
    Put('}');
  }

 private:
  // A node's bytes besides its name: braces, keys, two numbers, commas, brackets.
  static constexpr std::size_t kNodeRoom = 96;

  void WriteNodes(const Nodes& nodes) {
    Put('[');
    bool comma = false;
    for (const Classify& node : nodes) {
      Reserve(kNodeRoom + MaxJsonEscapedSize(node.name().size()));
      if (comma) Put(',');
      comma = true;
      Put('{');
      bool inner = false;
      if (!node.good().empty()) {
        Key(inner, "\"good\":");
        WriteNodes(node.good());
        Reserve(kNodeRoom + MaxJsonEscapedSize(node.name().size()));
      }
      if (node.id() != 0) {
        Key(inner, "\"id\":");
        PutInt(node.id());
      }
      if (!node.name().empty()) {
        Key(inner, "\"name\":\"");
        at_ = WriteJsonEscaped(at_, node.name());
        Put('"');
      }
      if (node.pid() != 0) {
        Key(inner, "\"pid\":");
        PutInt(node.pid());
      }
      Put('}');
    }
    Reserve(1);
    Put(']');
  }

  std::size_t Used() const noexcept { return static_cast<std::size_t>(at_ - out_.data()); }

  // Makes room for `size` more bytes.
  void Reserve(std::size_t size) {
    const std::size_t used = Used();
    if (out_.size() - used >= size) return;
    out_.resize(std::max(used + size, out_.size() + out_.size() / 2));
    at_ = out_.data() + used;
  }

  void Put(char c) noexcept { *at_++ = c; }
  template <std::size_t N>
  void Put(const char (&text)[N]) noexcept {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  // A key, after a comma unless it is the object's first.
  template <std::size_t N>
  void Key(bool& inner, const char (&key)[N]) noexcept {
    if (inner) Put(',');
    inner = true;
    Put(key);
  }
  void PutInt(std::int64_t value) noexcept { at_ = WriteDecimal(at_, value); }

  std::string& out_;
  char* at_;
};

}  // namespace

std::size_t JsonSizeHint(const ClassifyResp& reply) noexcept {
  std::size_t size = 2;
  if (!reply.error_msg().empty()) size += 15 + reply.error_msg().size();
  if (reply.error_status() != 0) size += 16 + DecimalLength(reply.error_status());
  if (!reply.classify().empty()) size += 11 + NodesJsonSize(reply.classify());
  // Room for a little escaping (names with "&", "<" or ">") without growing.
  return size + size / 32;
}

void WriteJson(JsonWriter& writer, const ClassifyResp& reply, std::size_t size_hint) {
  TreeWriter(writer.RawValue(), size_hint != 0 ? size_hint : JsonSizeHint(reply)).WriteReply(reply);
}

void AppendJson(std::string& out, const ClassifyResp& reply) {
  TreeWriter(out, JsonSizeHint(reply)).WriteReply(reply);
}

}  // namespace vantor::rpc
