// The W3C Baggage header: "baggage".
//
// A value is a list of members separated by ",": "key=value" followed by properties
// (";name" or ";name=value"), with optional blanks around every separator. Keys and
// property names are HTTP tokens; values are percent-encoded UTF-8 (an encoded sequence
// that is not UTF-8 decodes as U+FFFD; a "%" that starts no escape stays a "%").
// Members that are not well formed are dropped; a key given again replaces the earlier
// value in its place.
//
// Limits: at most 64 members and 8192 bytes of header text are propagated. Members are
// kept whole, in order, until the next one would break a limit; the rest are dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"

namespace vantor::tracing {

inline constexpr std::size_t kMaxBaggageMembers = 64;
inline constexpr std::size_t kMaxBaggageSize = 8192;

// Collects the members of one or more baggage values (several header lines form one
// list, in order).
class BaggageParser final {
 public:
  // Adds the members of one header value.
  void Add(std::string_view value);
  // The members kept; null when there are none. The parser is empty afterwards.
  std::shared_ptr<const Baggage> Finish();

 private:
  std::shared_ptr<Baggage> members_;
  std::size_t size_ = 0;  // header text of the kept members, separators included
  bool full_ = false;     // a member was refused for the limits: nothing more is taken
};

// The header text of `member`: key, "=", the value percent-encoded, the properties.
void AppendBaggageMember(std::string& out, const BaggageMember& member);

// The header text of `baggage`: its members joined by ",".
void AppendBaggage(std::string& out, const Baggage& baggage);

}  // namespace vantor::tracing
