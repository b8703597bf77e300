// The header map of a request or a reply.
//
// Names are kept in canonical form: the first letter and every letter after a "-" in
// upper case, all other letters in lower case ("content-type" -> "Content-Type",
// "appId" -> "Appid"). A name holding a byte that is not a token character is kept as
// given. Several values under one name keep the order in which they were added, and
// names keep the order of their first appearance.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::httpserver {

// The canonical form of a header name (see above).
std::string CanonicalHeaderKey(std::string_view name);
// Rewrites `name` into its canonical form in place.
void CanonicalizeHeaderKey(std::string& name);
// True when `name` is a valid header name: one or more token characters.
bool IsValidHeaderName(std::string_view name) noexcept;
// True when `a` and `b` name the same header (ASCII case-insensitive comparison).
bool HeaderNameEquals(std::string_view a, std::string_view b) noexcept;

class HeaderMap final {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value under `name` (any case), or an empty view when absent.
  std::string_view Get(std::string_view name) const noexcept;
  // True when at least one value is held under `name`.
  bool Has(std::string_view name) const noexcept;
  // The number of values held under `name`.
  std::size_t Count(std::string_view name) const noexcept;
  // Every value under `name`, in the order added.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Appends one value under `name` (canonicalised).
  void Add(std::string_view name, std::string_view value);
  // Appends one value under `name`, which the caller has made canonical already (for
  // example a name taken from another map): Add without the rewriting.
  void AddCanonical(std::string_view name, std::string_view value);
  // Replaces every value under `name` by this one value.
  void Set(std::string_view name, std::string_view value);
  // Removes every value under `name`.
  void Del(std::string_view name);
  // Removes everything; keeps the storage for reuse.
  void Clear() noexcept;

  bool Empty() const noexcept { return size_ == 0; }
  // The number of values held (a name with two values counts twice).
  std::size_t Size() const noexcept { return size_; }

  // Visits every (name, value) in order: values of one name are adjacent only when they
  // were added adjacently; use Values() to read one name's values.
  const Entry* begin() const noexcept { return entries_.data(); }
  const Entry* end() const noexcept { return entries_.data() + size_; }

 private:
  // Entries beyond size_ are spare storage whose strings keep their capacity, so a map
  // that is cleared and refilled for every request does not allocate again.
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
};

}  // namespace vantor::httpserver
