// Error values. An operation returns an `Error`; an empty one means success.
// The message is the error's whole text as the user will read it.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vantor {

class [[nodiscard]] Error final {
 public:
  // Success.
  Error() = default;
  // A failure with the given text (an empty text is still a failure).
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // True when this is a failure.
  explicit operator bool() const noexcept { return failed_; }
  bool ok() const noexcept { return !failed_; }
  const std::string& message() const noexcept { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

// Either a value or an error.
template <typename T>
class [[nodiscard]] Result final {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace vantor
