/*
 * Turns baggage header text into members and back. Add splits a header value at commas, has
 * ParseMember check and decode each piece, and keeps the member while the list fits; Finish hands
 * the list over and readies the parser for another. The size limit is counted on re-encoded text,
 * so EncodedSize has to agree byte for byte with what AppendBaggageMember writes. Values are held
 * decoded, while properties stay in header form.
 */
#include "lib/tracing/baggage.h"

#include <algorithm>

#include "lib/base/hexdigit.h"
#include "lib/base/utf8.h"

namespace vantor::tracing {
namespace {

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) noexcept {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// tchar of HTTP: "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" /
// "`" / "|" / "~" / DIGIT / ALPHA
bool IsTokenChar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// An empty string is no token, so "=v" and "k=v;;p" are malformed.
bool IsToken(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// baggage-octet: %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
bool IsBaggageOctet(char c) noexcept {
  // Bytes from 0x80 up fail either way: negative where char is signed, above 0x7e where it is not.
  return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

// Empty text passes, so "k=" is a member with an empty value.
bool IsBaggageValue(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), IsBaggageOctet); }

// Percent-decodes `encoded`; decoded bytes that are not UTF-8 become U+FFFD.
std::string DecodeValue(std::string_view encoded) {
  std::string bytes;
  bytes.reserve(encoded.size());
  bool escaped = false;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Both digits must lie inside the text: in "%zz", or "%4" at the end, the "%" is copied as it
    // is.
    if (encoded[i] == '%' && i + 2 < encoded.size() && HexDigitValue(encoded[i + 1]) >= 0 &&
        HexDigitValue(encoded[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexDigitValue(encoded[i + 1]) << 4 | HexDigitValue(encoded[i + 2])));
      i += 2;
      escaped = true;
    } else {
      bytes.push_back(encoded[i]);
    }
  }
  // ParseMember lets only ASCII through, so without an escape there is nothing to check as UTF-8.
  if (!escaped) return bytes;
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      text.push_back(bytes[i++]);
      continue;
    }
    const std::size_t length = Utf8SequenceLength(std::string_view(bytes).substr(i));
    if (length == 0) {
      text.append("\xef\xbf\xbd");
      // Skipping a single byte lets decoding resume at the next: "%FFa" gives U+FFFD, then "a".
      ++i;
    } else {
      text.append(bytes, i, length);
      i += length;
    }
  }
  return text;
}

// Reads one list member; false when it is not well formed.
bool ParseMember(std::string_view text, BaggageMember& out) {
  std::size_t semicolon = text.find(';');
  const std::string_view pair = text.substr(0, semicolon);
  // Only the first "=" splits: "k=a=b" has the value "a=b".
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view key = TrimBlanks(pair.substr(0, equals));
  const std::string_view value = TrimBlanks(pair.substr(equals + 1));
  if (!IsToken(key) || !IsBaggageValue(value)) return false;

  std::string properties;
  while (semicolon != std::string_view::npos) {
    text = text.substr(semicolon + 1);
    semicolon = text.find(';');
    const std::string_view property = text.substr(0, semicolon);
    const std::size_t property_equals = property.find('=');
    const std::string_view name = TrimBlanks(property.substr(0, property_equals));
    if (!IsToken(name)) return false;
    properties.push_back(';');
    properties.append(name);
    if (property_equals != std::string_view::npos) {
      const std::string_view property_value = TrimBlanks(property.substr(property_equals + 1));
      if (!IsBaggageValue(property_value)) return false;
      properties.push_back('=');
      properties.append(property_value);
    }
  }
  // Written only once the whole member has passed, so a refusal leaves `out` untouched.
  out.key.assign(key);
  out.value = DecodeValue(value);
  out.properties = std::move(properties);
  return true;
}

std::size_t EncodedSize(const BaggageMember& member) {
  std::size_t size = member.key.size() + 1 + member.properties.size();
  // A "%" in the value costs three, being written as "%25". "%FF" arrives as 3 bytes but counts 9,
  // as it is U+FFFD by now.
  for (char c : member.value) size += IsBaggageOctet(c) && c != '%' ? 1 : 3;
  return size;
}

}  // namespace

void BaggageParser::Add(std::string_view value) {
  while (!value.empty() && !full_) {
    const std::size_t comma = value.find(',');
    const std::string_view text = TrimBlanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    BaggageMember member;
    if (text.empty() || !ParseMember(text, member)) continue;
    if (!members_) members_ = std::make_shared<Baggage>();
    const std::size_t size = EncodedSize(member);
    // Looked up before the member limit applies, so a list of 64 can still have a value replaced.
    auto same = std::find_if(members_->begin(), members_->end(),
                             [&](const BaggageMember& m) { return m.key == member.key; });
    if (same != members_->end()) {
      const std::size_t replaced = EncodedSize(*same);
      // size_ includes the old text, so the subtraction cannot wrap. With 8190 bytes held,
      // swapping a 10-byte member for one of 13 gives 8193: refused, and the old one stays.
      if (size_ - replaced + size > kMaxBaggageSize) {
        full_ = true;
        break;
      }
      size_ = size_ - replaced + size;
      *same = std::move(member);
      continue;
    }
    const std::size_t grown = size_ + (members_->empty() ? 0 : 1) + size;
    if (members_->size() >= kMaxBaggageMembers || grown > kMaxBaggageSize) {
      full_ = true;
      break;
    }
    size_ = grown;
    members_->push_back(std::move(member));
  }
}

std::shared_ptr<const Baggage> BaggageParser::Finish() {
  std::shared_ptr<const Baggage> out;
  // The list exists but is empty when its very first member was over the size limit; that gives
  // null too.
  if (members_ && !members_->empty()) out = std::move(members_);
  members_.reset();
  size_ = 0;
  full_ = false;
  return out;
}

void AppendBaggageMember(std::string& out, const BaggageMember& member) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.append(member.key);
  out.push_back('=');
  for (char c : member.value) {
    if (IsBaggageOctet(c) && c != '%') {
      out.push_back(c);
    } else {
      // Unsigned, so the shift yields 0 to 15; a negative char would index before the table.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0x0f]);
    }
  }
  out.append(member.properties);
}

void AppendBaggage(std::string& out, const Baggage& baggage) {
  for (std::size_t i = 0; i < baggage.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendBaggageMember(out, baggage[i]);
  }
}

}  // namespace vantor::tracing
