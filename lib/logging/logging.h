// The process-wide log operations, the request-bound ContextLogger and the safe run of
// background work.
//
// Every operation may be called from any thread at any time, before and after set-up;
// none of them throws or reports a failure to its caller. Entries that fail the level
// test are dropped before anything is formatted. Before set-up, after Close, or when a
// category has no writer, entries go to the fallback output: one line on standard error,
// "YYYY/MM/DD HH:MM:SS " followed by the encoded entry.
//
// Values are joined by the print rule (lib/base/print.h): default text forms, one blank
// between two neighbours only when neither is text. Formats use the printf-style verbs
// of lib/base/print.h (%s %d %v %q %t %x %.1f ...).
//
// Error entries carry the caller position "file.cpp:line " of the place that called the
// operation, captured by a default argument. A function that logs on behalf of its own
// caller takes `std::source_location where = std::source_location::current()` itself and
// passes it to ErrorAt / ErrorAtf (that is the caller depth of one; deeper chains pass it
// on the same way). A foreign library's file and line go in as a SourcePosition.
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/jsonvalue.h"
#include "lib/base/print.h"
#include "lib/logging/facility.h"

namespace vantor::logging {

// A format text together with the position of the code that wrote it.
struct LocatedFormat {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> LocatedFormat(
      const S& format,  // NOLINT: implicit on purpose
      std::source_location where = std::source_location::current())
      : text(format), position(where) {}

  std::string_view text;
  SourcePosition position;
};

// The first value of a values-variant error operation, together with the position of the
// code that wrote it. It refers to the caller's value, which lives until the call ends.
struct LocatedValue {
  template <typename T>
  LocatedValue(const T& value,  // NOLINT: implicit on purpose
               std::source_location where = std::source_location::current())
      : arg(print_detail::MakeFormatArg(value)), is_text(kIsText<T>), position(where) {}

  FormatArg arg;
  bool is_text;
  SourcePosition position;
};

namespace detail {

void AppendLocatedValue(std::string& out, const LocatedValue& first);

// The print rule, continuing after a first value of which only "is text" matters.
template <typename... Args>
void AppendPrintAfter(std::string& out, [[maybe_unused]] bool previous_is_text, const Args&... args) {
  (
      [&] {
        constexpr bool is_text = kIsText<Args>;
        if (!is_text && !previous_is_text) out.push_back(' ');
        AppendValue(out, args);
        previous_is_text = is_text;
      }(),
      ...);
}

// Values joined by the print rule, behind the caller position of the first value.
template <typename... Rest>
void AppendErrorValues(std::string& out, const LocatedValue& first, const Rest&... rest) {
  AppendCallerPosition(out, first.position);
  AppendLocatedValue(out, first);
  AppendPrintAfter(out, first.is_text, rest...);
}

template <typename T>
void WriteJsonErased(JsonWriter& writer, const void* object) {
  WriteJsonValue(writer, *static_cast<const T*>(object));
}

// Plain text of a value-variant content: an error by its message, a value with a text
// form of its own by that text, anything else as its compact JSON text.
template <typename T>
std::string AppendPlainErased(std::string& out, const void* object) {
  using D = std::decay_t<T>;
  const T& value = *static_cast<const T*>(object);
  if constexpr (kIsText<T> || std::is_same_v<D, vantor::Error> || print_detail::HasAppendText<D> ||
                print_detail::HasStringMember<D> || print_detail::IsDuration<D>::value ||
                std::is_base_of_v<std::exception, D>) {
    AppendValue(out, value);
    return {};
  } else {
    JsonWriter writer(out);
    WriteJsonValue(writer, value);
    return writer.ErrorText();
  }
}

template <typename T>
ValueContent MakeValueContent(const T& value) {
  return ValueContent{&value, &WriteJsonErased<T>, &AppendPlainErased<T>};
}

}  // namespace detail

// ---- Set-up and close of the process-wide facility --------------------------------------

// See LogFacility::SetUp.
inline vantor::Error SetUp(const LogSettings& settings) { return LogFacility::Process().SetUp(settings); }

// Set-up that ends the process on failure (see LogFacility::MustSetUp).
inline void MustSetUp(const LogSettings& settings,
                      std::source_location where = std::source_location::current()) {
  LogFacility::Process().MustSetUp(settings, where);
}

// See LogFacility::Close. This is the shutdown step of the program: in file and volume
// mode it writes out and closes the five log files.
inline vantor::Error Close() { return LogFacility::Process().Close(); }

// ---- Operations without a context -------------------------------------------------------

// An info entry with the values joined by the print rule.
template <typename... Args>
void Info(const Args&... values) {
  LogFacility& facility = LogFacility::Process();
  if (!facility.Enabled(Category::kInfo)) return;
  detail::ScratchString message;
  AppendPrint(message.str(), values...);
  facility.WriteMessage(Category::kInfo, message.str());
}

// An info entry with the formatted text.
template <typename... Args>
void Infof(std::string_view format, const Args&... args) {
  LogFacility& facility = LogFacility::Process();
  if (!facility.Enabled(Category::kInfo)) return;
  detail::ScratchString message;
  AppendSprintf(message.str(), format, args...);
  facility.WriteMessage(Category::kInfo, message.str());
}

// An error entry with the values joined by the print rule, behind the caller position.
template <typename... Rest>
void Error(LocatedValue first, const Rest&... rest) {
  LogFacility& facility = LogFacility::Process();
  if (!facility.Enabled(Category::kError)) return;
  detail::ScratchString message;
  detail::AppendErrorValues(message.str(), first, rest...);
  facility.WriteMessage(Category::kError, message.str());
}

// An error entry with the formatted text, behind the caller position.
template <typename... Args>
void Errorf(LocatedFormat format, const Args&... args) {
  LogFacility& facility = LogFacility::Process();
  if (!facility.Enabled(Category::kError)) return;
  detail::ScratchString message;
  AppendCallerPosition(message.str(), format.position);
  AppendSprintf(message.str(), format.text, args...);
  facility.WriteMessage(Category::kError, message.str());
}

// An error entry written on behalf of a caller: `where` is the caller's position.
template <typename... Args>
void ErrorAt(SourcePosition where, const Args&... values) {
  LogFacility& facility = LogFacility::Process();
  if (!facility.Enabled(Category::kError)) return;
  detail::ScratchString message;
  AppendCallerPosition(message.str(), where);
  AppendPrint(message.str(), values...);
  facility.WriteMessage(Category::kError, message.str());
}

// The formatted form of ErrorAt.
template <typename... Args>
void ErrorAtf(SourcePosition where, std::string_view format, const Args&... args) {
  LogFacility& facility = LogFacility::Process();
  if (!facility.Enabled(Category::kError)) return;
  detail::ScratchString message;
  AppendCallerPosition(message.str(), where);
  AppendSprintf(message.str(), format, args...);
  facility.WriteMessage(Category::kError, message.str());
}

// A stack entry: the values joined by the print rule, a line feed and the stack trace
// of the calling thread, innermost call first. Repeated stack entries are thinned out
// by the stack cool-down of file mode.
template <typename... Args>
void Stack(const Args&... values) {
  LogFacility& facility = LogFacility::Process();
  if (!facility.Enabled(Category::kStack)) return;
  detail::ScratchString message;
  AppendPrint(message.str(), values...);
  facility.WriteStack(message.str());
}

// A stat entry with the formatted text.
template <typename... Args>
void Statf(std::string_view format, const Args&... args) {
  LogFacility& facility = LogFacility::Process();
  if (!facility.Enabled(Category::kStat)) return;
  detail::ScratchString message;
  AppendSprintf(message.str(), format, args...);
  facility.WriteMessage(Category::kStat, message.str());
}

// ---- The logger bound to a request or call context --------------------------------------

// Entries of a ContextLogger carry its duration (when given one) and the trace and span
// identifiers of the context's span (empty when the context has none). A logger belongs
// to one request or call; it is cheap to make and not meant to be shared between threads.
class ContextLogger final {
 public:
  explicit ContextLogger(const Context& ctx, LogFacility& facility = LogFacility::Process())
      : ctx_(ctx), facility_(&facility) {}

  // Sets the duration of this logger's entries: the span as single-precision
  // milliseconds with one decimal and "ms" ("0.4ms", "1523.7ms"). Returns this logger.
  ContextLogger& WithDuration(std::chrono::nanoseconds span);

  // The duration text; empty when none was given.
  std::string_view Duration() const noexcept { return {duration_, duration_size_}; }

  // Values joined by the print rule / formatted text / one value as the content itself.
  template <typename... Args>
  void Info(const Args&... values) {
    WriteValues(Category::kInfo, values...);
  }
  template <typename... Args>
  void Infof(std::string_view format, const Args&... args) {
    WriteFormatted(Category::kInfo, format, args...);
  }
  template <typename T>
  void Infov(const T& value) {
    WriteValue(Category::kInfo, value);
  }

  // Error entries; the values and formatted variants carry the caller position.
  template <typename... Rest>
  void Error(LocatedValue first, const Rest&... rest) {
    if (!facility_->Enabled(Category::kError)) return;
    detail::ScratchString content;
    detail::AppendErrorValues(content.str(), first, rest...);
    facility_->WriteContextMessage(Category::kError, Duration(), ctx_.Span(), content.str());
  }
  template <typename... Args>
  void Errorf(LocatedFormat format, const Args&... args) {
    if (!facility_->Enabled(Category::kError)) return;
    detail::ScratchString content;
    AppendCallerPosition(content.str(), format.position);
    AppendSprintf(content.str(), format.text, args...);
    facility_->WriteContextMessage(Category::kError, Duration(), ctx_.Span(), content.str());
  }
  template <typename T>
  void Errorv(const T& value) {
    WriteValue(Category::kError, value);
  }

  template <typename... Args>
  void Slow(const Args&... values) {
    WriteValues(Category::kSlow, values...);
  }
  template <typename... Args>
  void Slowf(std::string_view format, const Args&... args) {
    WriteFormatted(Category::kSlow, format, args...);
  }
  template <typename T>
  void Slowv(const T& value) {
    WriteValue(Category::kSlow, value);
  }

 private:
  template <typename... Args>
  void WriteValues(Category category, const Args&... values) {
    if (!facility_->Enabled(category)) return;
    detail::ScratchString content;
    AppendPrint(content.str(), values...);
    facility_->WriteContextMessage(category, Duration(), ctx_.Span(), content.str());
  }
  template <typename... Args>
  void WriteFormatted(Category category, std::string_view format, const Args&... args) {
    if (!facility_->Enabled(category)) return;
    detail::ScratchString content;
    AppendSprintf(content.str(), format, args...);
    facility_->WriteContextMessage(category, Duration(), ctx_.Span(), content.str());
  }
  template <typename T>
  void WriteValue(Category category, const T& value) {
    if (!facility_->Enabled(category)) return;
    facility_->WriteContextValue(category, Duration(), ctx_.Span(), detail::MakeValueContent(value));
  }

  Context ctx_;
  LogFacility* facility_;
  char duration_[32] = {};
  std::size_t duration_size_ = 0;
};

// A logger for `ctx` on the process-wide facility.
inline ContextLogger WithContext(const Context& ctx) { return ContextLogger(ctx); }

// ---- Safe run of background work --------------------------------------------------------

// Writes the text of the exception in flight (inside a catch block) as a stack entry.
void StackCurrentException() noexcept;

// Runs `work`; an exception escaping it is written as a stack entry and stops only this
// run, so a loop that calls RunSafe again goes on with its next turn.
template <typename F>
void RunSafe(F&& work) noexcept {
  try {
    std::forward<F>(work)();
  } catch (...) {
    StackCurrentException();
  }
}

// Starts `work` on a background thread of its own, through RunSafe.
void GoSafe(std::function<void()> work);

}  // namespace vantor::logging
