/*
 * Stores headers in a flat list and finds them by a linear scan that ignores ASCII case. Names are
 * put into canonical form once, when Add stores them, through a byte table built at compile time.
 * Set is Del followed by Add, and all the methods share one rule: only the first size_ entries are
 * live, and those behind them are spare strings that later additions overwrite.
 */
#include "lib/httpserver/headermap.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vantor::httpserver {
namespace {

constexpr char ToLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr char ToUpper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// What each byte is in a header name: outside the token set (0), or a token character,
// marked further when it is a letter of either case. Header names are canonicalised for
// every header of every request and reply, so this is one look-up per byte.
enum : unsigned char { kToken = 1, kUpperLetter = 2, kLowerLetter = 4 };
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = kToken;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kToken | kUpperLetter;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = kToken | kLowerLetter;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = kToken;
  return table;
}();

constexpr bool IsTokenChar(unsigned char c) noexcept { return kByteClass[c] != 0; }

// True when `name` is a token whose canonical form (upper case at the start and after
// each '-', lower case elsewhere) differs from it.
bool NeedsRewrite(std::string_view name) noexcept {
  bool upper = true;
  unsigned char differs = 0;
  for (char c : name) {
    // The cast matters where char is signed: a byte above 127 would otherwise be a negative index.
    // Such bytes have class 0, so the name is left as given.
    const unsigned char kind = kByteClass[static_cast<unsigned char>(c)];
    if (kind == 0) return false;
    // Collects letters in the wrong case for their position: in "appId" both the leading 'a' and
    // the 'I' set a bit, in "Content-Type" none does.
    differs |= kind & (upper ? kLowerLetter : kUpperLetter);
    upper = c == '-';
  }
  return differs != 0;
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
  // An absent name and an empty value look the same here; Has tells them apart.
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
  // Grows only when no spare entry is left; otherwise assign reuses the old strings' capacity.
  if (size_ == entries_.size()) entries_.emplace_back();
  Entry& e = entries_[size_++];
  e.first.assign(name);
  CanonicalizeHeaderKey(e.first);
  e.second.assign(value);
}

void HeaderMap::AddCanonical(std::string_view name, std::string_view value) {
  if (size_ == entries_.size()) entries_.emplace_back();
  Entry& e = entries_[size_++];
  e.first.assign(name);
  e.second.assign(value);
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  // The new value goes to the end, wherever the name stood before. Neither view may point into
  // this map, as Del moves entries.
  Del(name);
  Add(name, value);
}

void HeaderMap::Del(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (HeaderNameEquals(entries_[i].first, name)) continue;
    // Swapping rather than overwriting keeps the removed strings as spares: deleting A from A, B,
    // C gives B, A, C, then B, C, A with size_ 2.
    if (kept != i) std::swap(entries_[kept], entries_[i]);
    ++kept;
  }
  size_ = kept;
}

void HeaderMap::Clear() noexcept { size_ = 0; }

}  // namespace vantor::httpserver
