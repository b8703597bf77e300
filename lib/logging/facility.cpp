/*
 * Builds log entries and hands each one to the writer of its category. The write methods put the
 * time stamp and content into per-thread scratch buffers, encode them as plain text or JSON, and
 * pass the result to Deliver, which uses the fallback output when WriterFor finds no writer.
 * Set-up publishes raw pointers to writers and time layouts through atomics, while the owning
 * lists keep those objects until the destructor, so logging threads read them without taking the
 * mutex. The write methods make no level test; the Report methods test the level before they call
 * them.
 */
#include "lib/logging/facility.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib/base/diagline.h"
#include "lib/base/pathclean.h"
#include "lib/base/platform.h"
#include "lib/base/print.h"
#include "lib/logging/consolewriter.h"
#include "lib/logging/dailyrotation.h"
#include "lib/logging/encoder.h"
#include "lib/logging/rotatingfilewriter.h"
#include "lib/logging/stacklimiter.h"
#include "lib/logging/stacktrace.h"

namespace vantor::logging {
namespace {

// Enough for the deepest plain chain: Stack holds its message, WriteStack the text, and
// WriteMessage the time stamp and the entry, which makes four at once.
constexpr int kScratchSlots = 4;

struct ScratchSlots {
  std::string text[kScratchSlots];
  bool busy[kScratchSlots] = {};
};

// Thread-local, so the busy flags need neither a lock nor atomics.
ScratchSlots& ThreadScratch() {
  thread_local ScratchSlots slots;
  return slots;
}

// Frames of the logging machinery above the stack trace: WriteStack and the operation.
constexpr int kStackFramesToSkip = 2;

}  // namespace

namespace detail {

// Takes the first free slot of this thread. When all are busy, text_ keeps pointing at own_ and
// slot_ stays -1, so deeper nesting still works, at the price of an allocation. A borrowed string
// still holds the text of its last use and must be cleared.
ScratchString::ScratchString() : text_(&own_) {
  ScratchSlots& slots = ThreadScratch();
  for (int i = 0; i < kScratchSlots; ++i) {
    if (!slots.busy[i]) {
      slots.busy[i] = true;
      slot_ = i;
      text_ = &slots.text[i];
      text_->clear();
      return;
    }
  }
}

// The flag is looked up in the slots of the running thread, so a ScratchString must be destroyed
// on the thread that made it.
ScratchString::~ScratchString() {
  if (slot_ >= 0) ThreadScratch().busy[slot_] = false;
}

}  // namespace detail

std::string_view LevelWord(Category category) noexcept {
  switch (category) {
    case Category::kInfo:
      return "info";
    case Category::kError:
    // Stack entries share the word of error entries; only their writer differs.
    case Category::kStack:
      return "error";
    case Category::kSlow:
      return "slow";
    case Category::kStat:
      return "stat";
    case Category::kFatal:
      return "fatal";
  }
  return "info";
}

void AppendCallerPosition(std::string& out, SourcePosition where) {
  if (where.file.empty()) return;
  out.append(BaseName(where.file));
  out.push_back(':');
  // The largest 32-bit line number, 4294967295, has ten digits, so the conversion cannot run out
  // of room and its error code needs no check.
  char digits[16];
  auto r = std::to_chars(digits, digits + sizeof digits, where.line);
  out.append(digits, static_cast<std::size_t>(r.ptr - digits));
  out.push_back(' ');
}

LogFacility::LogFacility(FacilityOptions options)
    : stdout_fd_(options.stdout_fd),
      stderr_fd_(options.stderr_fd),
      clock_(options.clock != nullptr ? *options.clock : RealClock()) {
  // A default layout is in place from the start, because AppendTimestamp dereferences the pointer
  // without a null test and entries may be written before set-up.
  layouts_.push_back(std::make_unique<TimeLayout>(kRfc3339MilliLayout));
  time_layout_.store(layouts_.back().get(), std::memory_order_release);
  for (auto& writer : writers_) writer.store(nullptr, std::memory_order_relaxed);
}

LogFacility::~LogFacility() {
  // Entries written from here on (say by post-rotation work) take the fallback output.
  set_up_.store(false, std::memory_order_release);
  for (auto& writer : writers_) writer.store(nullptr, std::memory_order_release);
  // Held while waiting for background work below. That work may log through this facility, but the
  // write path never takes this mutex, so the wait cannot deadlock on it.
  std::lock_guard lock(owned_mutex_);
  for (auto& writer : owned_writers_) {
    // Only file writers have post-rotation work to wait for; console writers and stack limiters
    // are skipped.
    if (auto* file = dynamic_cast<RotatingFileWriter*>(writer.get())) {
      (void)file->Close();
      file->WaitForPostRotation();
    }
  }
  owned_writers_.clear();
}

LogFacility& LogFacility::Process() {
  // Never destroyed: threads may log while the process ends.
  static LogFacility* const facility = new LogFacility();
  return *facility;
}

// An entry passes when the configured level is not above the threshold of its category. With level
// error (1), info entries fail because 1 <= 0 is false, while slow entries pass because 1 <= 1 is
// true.
bool LogFacility::Enabled(Category category) const noexcept {
  const Level level = level_.load(std::memory_order_relaxed);
  switch (category) {
    case Category::kInfo:
    case Category::kStat:
      return level <= Level::kInfo;
    case Category::kError:
    case Category::kStack:
    case Category::kSlow:
      return level <= Level::kError;
    case Category::kFatal:
      return true;
  }
  return true;
}

// An unknown or empty word leaves the level as it was, which is info on a new facility.
void LogFacility::ApplyLevel(const std::string& level) {
  if (level == "info") {
    level_.store(Level::kInfo, std::memory_order_relaxed);
  } else if (level == "error") {
    level_.store(Level::kError, std::memory_order_relaxed);
  } else if (level == "severe") {
    level_.store(Level::kSevere, std::memory_order_relaxed);
  }
}

// The returned pointer stays valid when the list grows, since only the unique_ptr moves and not
// the writer. Nothing is removed before the destructor, so the slots can hold such pointers.
Writer* LogFacility::Own(std::unique_ptr<Writer> writer) {
  std::lock_guard lock(owned_mutex_);
  owned_writers_.push_back(std::move(writer));
  return owned_writers_.back().get();
}

vantor::Error LogFacility::SetUp(const LogSettings& settings) {
  if (!settings.TimeFormat.empty()) {
    std::lock_guard lock(owned_mutex_);
    // Earlier layouts stay in the list, because another thread may still be formatting with the
    // one it loaded before the switch.
    layouts_.push_back(std::make_unique<TimeLayout>(settings.TimeFormat));
    time_layout_.store(layouts_.back().get(), std::memory_order_release);
  }
  // Any word other than "plain" selects JSON.
  encoding_.store(settings.Encoding == "plain" ? Encoding::kPlain : Encoding::kJson,
                  std::memory_order_relaxed);

  if (settings.Mode == "console") {
    std::call_once(output_part_once_, [&] { RunConsoleOutput(settings); });
    return {};
  }
  std::string directory;
  if (settings.Mode == "volume") {
    if (settings.ServiceName.empty()) return vantor::Error("log service name must be set");
    // The host name as last part keeps hosts that share one volume apart: path "/logs", service
    // "orders" and host "n1" give "/logs/orders/n1".
    directory = JoinPath(JoinPath(settings.Path, settings.ServiceName), platform::HostName());
  } else {
    directory = settings.Path;
  }
  // Both checks come before the once flag is used, so a call that fails here leaves a later call
  // free to set up the output.
  if (directory.empty()) return vantor::Error("log path must be set");

  FileOptions options;
  options.stack_cooldown_millis = settings.StackCooldownMillis;
  options.compress = settings.Compress;
  // Zero or a negative number leaves keep_days at its default of 0.
  if (settings.KeepDays > 0) options.keep_days = settings.KeepDays;
  vantor::Error result;
  // Only the call that runs the lambda gets its error; for later calls result stays empty.
  std::call_once(output_part_once_, [&] { result = RunFileOutput(directory, options, settings.Level); });
  return result;
}

void LogFacility::RunConsoleOutput(const LogSettings& settings) {
  ApplyLevel(settings.Level);
  Writer* out = Own(std::make_unique<ConsoleWriter>(stdout_fd_));
  // One writer (and lock) per stream, so entries of different categories never
  // interleave on standard error either.
  Writer* err = Own(std::make_unique<ConsoleWriter>(stderr_fd_));
  Writer* stack = Own(std::make_unique<StackLimiter>(*err, std::chrono::nanoseconds(0), clock_, nullptr));
  writers_[kInfoSlot].store(out, std::memory_order_release);
  writers_[kStatSlot].store(out, std::memory_order_release);
  writers_[kErrorSlot].store(err, std::memory_order_release);
  writers_[kSevereSlot].store(err, std::memory_order_release);
  writers_[kSlowSlot].store(err, std::memory_order_release);
  writers_[kStackSlot].store(stack, std::memory_order_release);
  console_.store(true, std::memory_order_release);
  // Stored last: a thread that sees the flag in WriterFor also sees all six slots filled.
  set_up_.store(true, std::memory_order_release);
}

vantor::Error LogFacility::RunFileOutput(const std::string& directory, const FileOptions& options,
                                         const std::string& level) {
  // Set before the files exist. Until a slot is filled its null pointer sends entries to the
  // fallback output, and files opened before a failure stay in use.
  set_up_.store(true, std::memory_order_release);
  file_options_ = options;
  ApplyLevel(level);
  struct File {
    const char* name;
    Slot slot;
  };
  // The order matters when a file cannot be created: if slow.log fails, the severe slot is already
  // filled and TakeFatalPath can write its entry there; if error.log fails, it can only use
  // diagnostic lines.
  static constexpr File kFiles[] = {{"access.log", kInfoSlot},
                                    {"error.log", kErrorSlot},
                                    {"severe.log", kSevereSlot},
                                    {"slow.log", kSlowSlot},
                                    {"stat.log", kStatSlot}};
  for (const File& file : kFiles) {
    DailyRotation rotation(JoinPath(directory, file.name), options.keep_days, options.compress, clock_);
    auto writer = RotatingFileWriter::Create(std::move(rotation), options.compress, *this);
    if (!writer.ok()) return writer.error();
    writers_[file.slot].store(Own(std::move(writer).value()), std::memory_order_release);
  }
  Writer* error_writer = writers_[kErrorSlot].load(std::memory_order_acquire);
  // Goes straight to WriteError, so the count is written whatever the level is.
  auto discarded = [this](std::uint32_t count) {
    WriteError(Sprintf("Discarded %d error messages", count), std::source_location::current());
  };
  const auto cooldown = std::chrono::milliseconds(options.stack_cooldown_millis);
  // Stack entries have no file of their own; they pass through the limiter into error.log.
  Writer* stack = Own(std::make_unique<StackLimiter>(*error_writer, cooldown, clock_, discarded));
  writers_[kStackSlot].store(stack, std::memory_order_release);
  return {};
}

vantor::Error LogFacility::Close() {
  if (console_.load(std::memory_order_acquire)) return {};
  // The exchange lets just one of several concurrent callers go on to close the writers. From here
  // on WriterFor returns null, so new entries take the fallback output although the slots keep
  // their pointers.
  if (!set_up_.exchange(false, std::memory_order_acq_rel)) return vantor::Error("log not initialized");
  // The stack slot is left out because its limiter writes to the error writer, which is closed
  // here itself.
  for (Slot slot : {kInfoSlot, kErrorSlot, kSevereSlot, kSlowSlot, kStatSlot}) {
    if (Writer* writer = writers_[slot].load(std::memory_order_acquire)) {
      if (vantor::Error error = writer->Close()) return error;
    }
  }
  return {};
}

void LogFacility::MustSetUp(const LogSettings& settings, SourcePosition where) {
  vantor::Error error = SetUp(settings);
  if (error) TakeFatalPath(error, where);
}

void LogFacility::TakeFatalPath(const vantor::Error& error, SourcePosition where) {
  std::string message;
  AppendCallerPosition(message, where);
  message.append(error.message());
  // Reported first, so the reason reaches the error stream even if the severe writer fails.
  ReportDiagnostic(message);
  if (set_up_.load(std::memory_order_acquire) &&
      writers_[kSevereSlot].load(std::memory_order_acquire) != nullptr) {
    WriteMessage(Category::kFatal, message);
    (void)Close();  // writes out and flushes what is queued, so the fatal entry is kept
  } else {
    ReportDiagnostic(message);
  }
  // _Exit does not flush C streams, so this must come first. It also runs no exit handlers or
  // static destructors, which other threads could still depend on.
  std::fflush(nullptr);
  std::_Exit(1);
}

// Null means the fallback output: either the facility is not set up or was closed, or this slot
// was never filled.
Writer* LogFacility::WriterFor(Category category) const noexcept {
  if (!set_up_.load(std::memory_order_acquire)) return nullptr;
  Slot slot = kInfoSlot;
  switch (category) {
    case Category::kInfo:
      slot = kInfoSlot;
      break;
    case Category::kError:
      slot = kErrorSlot;
      break;
    case Category::kStack:
      slot = kStackSlot;
      break;
    case Category::kSlow:
      slot = kSlowSlot;
      break;
    case Category::kStat:
      slot = kStatSlot;
      break;
    case Category::kFatal:
      slot = kSevereSlot;
      break;
  }
  return writers_[slot].load(std::memory_order_acquire);
}

void LogFacility::AppendTimestamp(std::string& out) const {
  time_layout_.load(std::memory_order_acquire)->AppendLocal(out, clock_.WallNow());
}

void LogFacility::WriteMessage(Category category, std::string_view message) {
  detail::ScratchString timestamp;
  AppendTimestamp(timestamp.str());
  EntryFields fields;
  // Only a view into the scratch buffer, so that buffer must stay alive and unchanged until the
  // entry is encoded.
  fields.timestamp = timestamp.str();
  fields.level = LevelWord(category);
  detail::ScratchString entry;
  entry.str().reserve(EstimateEntrySize(fields, message.size()));
  if (CurrentEncoding() == Encoding::kPlain) {
    EncodePlainEntry(entry.str(), fields, message);
  } else {
    EncodeJsonEntry(entry.str(), fields, message);
  }
  Deliver(category, entry.str());
}

void LogFacility::WriteError(std::string_view message, SourcePosition where) {
  detail::ScratchString text;
  AppendCallerPosition(text.str(), where);
  text.str().append(message);
  WriteMessage(Category::kError, text.str());
}

void LogFacility::WriteStack(std::string_view message) {
  detail::ScratchString text;
  text.str().append(message);
  text.str().push_back('\n');
  // The skip count fits a call depth of exactly two, WriteStack and an operation such as Stack or
  // ReportStack. Another wrapper in between would show up in the trace.
  AppendStackTrace(text.str(), kStackFramesToSkip);
  WriteMessage(Category::kStack, text.str());
}

void LogFacility::WriteContextMessage(Category category, std::string_view duration, const SpanContext& span,
                                      std::string_view content) {
  detail::ScratchString timestamp;
  AppendTimestamp(timestamp.str());
  EntryFields fields;
  fields.timestamp = timestamp.str();
  fields.level = LevelWord(category);
  // Makes the plain encoder keep the duration, trace and span columns even when they are empty.
  fields.with_context = true;
  fields.duration = duration;
  fields.span = &span;
  detail::ScratchString entry;
  entry.str().reserve(EstimateEntrySize(fields, content.size()));
  if (CurrentEncoding() == Encoding::kPlain) {
    EncodePlainEntry(entry.str(), fields, content);
  } else {
    EncodeJsonEntry(entry.str(), fields, content);
  }
  Deliver(category, entry.str());
}

void LogFacility::WriteContextValue(Category category, std::string_view duration, const SpanContext& span,
                                    const ValueContent& content) {
  detail::ScratchString rendered;
  // Read once and used for both rendering and encoding. A concurrent SetUp may switch the
  // encoding, and a second read could then put plain text into an entry as if it were JSON.
  const bool plain = CurrentEncoding() == Encoding::kPlain;
  if (plain) {
    std::string error = content.append_text(rendered.str(), content.object);
    // A value that cannot be rendered drops the whole entry; only the diagnostic line remains.
    if (!error.empty()) {
      ReportDiagnostic(error);
      return;
    }
  } else {
    JsonWriter writer(rendered.str());
    content.write_json(writer, content.object);
    if (writer.Failed()) {
      ReportDiagnostic(writer.ErrorText());
      return;
    }
  }
  detail::ScratchString timestamp;
  AppendTimestamp(timestamp.str());
  EntryFields fields;
  fields.timestamp = timestamp.str();
  fields.level = LevelWord(category);
  fields.with_context = true;
  fields.duration = duration;
  fields.span = &span;
  detail::ScratchString entry;
  entry.str().reserve(EstimateEntrySize(fields, rendered.str().size()));
  if (plain) {
    EncodePlainEntry(entry.str(), fields, rendered.str());
  } else {
    // The content is already JSON and must not be escaped again: {"a":1} stays an object instead
    // of becoming a quoted string.
    EncodeJsonEntry(entry.str(), fields, rendered.str(), /*content_is_json=*/true);
  }
  Deliver(category, entry.str());
}

void LogFacility::Deliver(Category category, std::string& entry) {
  Writer* writer = WriterFor(category);
  if (writer == nullptr) {
    Fallback(entry);
    return;
  }
  vantor::Error error = writer->Write(entry);
  if (error && CurrentEncoding() == Encoding::kPlain) ReportDiagnostic(error.message());
}

void LogFacility::Fallback(std::string_view entry) {
  // ReportDiagnostic adds its own line feed, so the one from the encoder would leave a blank line.
  // The empty test comes first because back() on an empty view is undefined.
  if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
  ReportDiagnostic(entry);
}

// Bypasses the writers, so it also works before set-up and when a writer has failed. The line is
// built whole and handed over in one call rather than in pieces.
void LogFacility::ReportDiagnostic(std::string_view text) {
  std::string line = DiagnosticPrefix();
  line.append(text);
  line.push_back('\n');
  WriteAll(stderr_fd_, line);
}

void LogFacility::ReportInfo(std::string_view message) {
  if (Enabled(Category::kInfo)) WriteMessage(Category::kInfo, message);
}

void LogFacility::ReportError(std::string_view message, std::source_location where) {
  if (Enabled(Category::kError)) WriteError(message, where);
}

// Counts as the operation frame that WriteStack skips, so it has to call WriteStack directly.
void LogFacility::ReportStack(std::string_view message) {
  if (Enabled(Category::kStack)) WriteStack(message);
}

}  // namespace vantor::logging
