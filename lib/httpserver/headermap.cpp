#include "lib/httpserver/headermap.h"

#include <algorithm>

namespace vantor::httpserver {
namespace {

constexpr char ToLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr char ToUpper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Token characters of a header name (RFC 9110 tchar).
constexpr bool IsTokenChar(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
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

bool NeedsRewrite(std::string_view name) noexcept {
  bool upper = true;
  bool differs = false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    char want = upper ? ToUpper(c) : ToLower(c);
    differs = differs || want != c;
    upper = c == '-';
  }
  return differs;
}

}  // namespace

bool IsValidHeaderName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

void CanonicalizeHeaderKey(std::string& name) {
  if (!NeedsRewrite(name)) return;
  bool upper = true;
  for (char& c : name) {
    c = upper ? ToUpper(c) : ToLower(c);
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  CanonicalizeHeaderKey(out);
  return out;
}

bool HeaderNameEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  return true;
}

std::string_view HeaderMap::Get(std::string_view name) const noexcept {
  for (const Entry& e : *this)
    if (HeaderNameEquals(e.first, name)) return e.second;
  return {};
}

bool HeaderMap::Has(std::string_view name) const noexcept {
  return std::any_of(begin(), end(), [&](const Entry& e) { return HeaderNameEquals(e.first, name); });
}

std::size_t HeaderMap::Count(std::string_view name) const noexcept {
  return static_cast<std::size_t>(
      std::count_if(begin(), end(), [&](const Entry& e) { return HeaderNameEquals(e.first, name); }));
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Entry& e : *this)
    if (HeaderNameEquals(e.first, name)) out.push_back(e.second);
  return out;
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  if (size_ == entries_.size()) entries_.emplace_back();
  Entry& e = entries_[size_++];
  e.first.assign(name);
  CanonicalizeHeaderKey(e.first);
  e.second.assign(value);
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderMap::Del(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (HeaderNameEquals(entries_[i].first, name)) continue;
    if (kept != i) std::swap(entries_[kept], entries_[i]);
    ++kept;
  }
  size_ = kept;
}

void HeaderMap::Clear() noexcept { size_ = 0; }

}  // namespace vantor::httpserver
