// The log facility: level, encoding, time format, writers, and the way one entry is
// built and delivered. The process has one (LogFacility::Process()); tests make their
// own with their own output descriptors and clock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/jsonwriter.h"
#include "lib/base/timelayout.h"
#include "lib/logging/settings.h"
#include "lib/logging/writer.h"

namespace vantor::logging {

// Lowest level written: info writes everything, error drops info and stat entries,
// severe drops everything but fatal entries.
enum class Level : int { kInfo = 0, kError = 1, kSevere = 2 };

enum class Encoding : int { kJson = 0, kPlain = 1 };

// What an entry is; decides its level word, the levels that write it and its writer.
enum class Category : std::uint8_t { kInfo, kError, kStack, kSlow, kStat, kFatal };

// The level word written into entries of `category` ("info", "error", "slow", ...).
std::string_view LevelWord(Category category) noexcept;

// Where the caller position of an error entry comes from: a place in our own source, or
// a file and line reported by a foreign library.
struct SourcePosition {
  SourcePosition(std::source_location where) noexcept  // NOLINT: implicit on purpose
      : file(where.file_name()), line(where.line()) {}
  SourcePosition(std::string_view file_name, std::uint32_t line_number) noexcept
      : file(file_name), line(line_number) {}

  std::string_view file;  // any path; only its base name is written
  std::uint32_t line = 0;
};

// Appends "file.cpp:line" (base name of the file) and one blank; nothing when the
// position is unknown (empty file name).
void AppendCallerPosition(std::string& out, SourcePosition where);

// The clock and console descriptors of a facility.
struct FacilityOptions {
  int stdout_fd = 1;
  int stderr_fd = 2;  // console error stream and the fallback output
  // Wall time for time stamps and rotation, steady time for the stack cool-down; the real
  // clock when null. Must outlive the facility.
  const Clock* clock = nullptr;
};

// A value handed to the value variants of the context logger, without copying it: it
// knows how to write its JSON form and its plain-text form.
struct ValueContent {
  const void* object = nullptr;
  void (*write_json)(JsonWriter&, const void*) = nullptr;
  // Appends the plain-text form; returns an error text when the value has none.
  std::string (*append_text)(std::string&, const void*) = nullptr;
};

class LogFacility final : public WriterReports {
 public:
  explicit LogFacility(FacilityOptions options = {});
  // Closes the file writers and waits for their background work (test facilities).
  ~LogFacility() override;
  LogFacility(const LogFacility&) = delete;
  LogFacility& operator=(const LogFacility&) = delete;

  // The process-wide facility; never destroyed.
  static LogFacility& Process();

  // Applies `settings`: the time format when TimeFormat is not empty and the encoding
  // always; then, on the first call that gets that far, the output part (writers, level,
  // file options) for console, file or volume mode. Fails with "log path must be set"
  // (file mode, empty Path), "log service name must be set" (volume mode, empty
  // ServiceName), or the error of a log file that cannot be created. Later calls never
  // run the output part again, even after a failed first one.
  vantor::Error SetUp(const LogSettings& settings);

  // SetUp, and on failure the fatal path: "file.cpp:line message" as a diagnostic line,
  // then as a fatal entry to the severe writer when one exists (files are then closed
  // and flushed) or else as a second diagnostic line; then the process exits with 1.
  void MustSetUp(const LogSettings& settings, SourcePosition where = std::source_location::current());

  // Console mode: nothing. Before set-up: "log not initialized". Otherwise the set-up flag
  // becomes no and the info, error, severe, slow and stat writers are closed in this
  // order, stopping at the first failure, which is returned.
  vantor::Error Close();

  // True when entries of `category` pass the level test.
  bool Enabled(Category category) const noexcept;

  Encoding CurrentEncoding() const noexcept { return encoding_.load(std::memory_order_relaxed); }

  // Writes an entry with `message` as content (no level test; callers test first).
  void WriteMessage(Category category, std::string_view message);
  // Writes an error entry: caller position, one blank, then `message`.
  void WriteError(std::string_view message, SourcePosition where);
  // Writes a stack entry: `message`, a line feed and the stack of the calling thread.
  void WriteStack(std::string_view message);

  // Entries of a context logger: with duration text, trace and span of `span`.
  void WriteContextMessage(Category category, std::string_view duration, const SpanContext& span,
                           std::string_view content);
  void WriteContextValue(Category category, std::string_view duration, const SpanContext& span,
                         const ValueContent& content);

  // The current time in the facility's time format.
  void AppendTimestamp(std::string& out) const;
  WallClock::time_point Now() const { return clock_.WallNow(); }

  // WriterReports: what the log files' background work reports.
  void ReportInfo(std::string_view message) override;
  void ReportError(std::string_view message, std::source_location where) override;
  void ReportStack(std::string_view message) override;
  void ReportDiagnostic(std::string_view text) override;

 private:
  struct FileOptions {
    bool compress = false;
    std::int64_t keep_days = 0;
    std::int64_t stack_cooldown_millis = 0;
  };
  enum Slot : std::size_t {
    kInfoSlot,
    kErrorSlot,
    kSevereSlot,
    kSlowSlot,
    kStatSlot,
    kStackSlot,
    kSlotCount
  };

  void RunConsoleOutput(const LogSettings& settings);
  vantor::Error RunFileOutput(const std::string& directory, const FileOptions& options,
                              const std::string& level);
  void ApplyLevel(const std::string& level);
  Writer* Own(std::unique_ptr<Writer> writer);
  Writer* WriterFor(Category category) const noexcept;
  void Deliver(Category category, std::string& entry);
  void Fallback(std::string_view entry);
  [[noreturn]] void TakeFatalPath(const vantor::Error& error, SourcePosition where);

  const int stdout_fd_;
  const int stderr_fd_;
  const Clock& clock_;

  std::atomic<Level> level_{Level::kInfo};
  std::atomic<Encoding> encoding_{Encoding::kJson};
  std::atomic<bool> set_up_{false};
  std::atomic<bool> console_{false};
  std::atomic<const TimeLayout*> time_layout_;
  std::array<std::atomic<Writer*>, kSlotCount> writers_{};

  std::once_flag output_part_once_;
  std::mutex owned_mutex_;  // guards the two lists below
  std::vector<std::unique_ptr<TimeLayout>> layouts_;
  std::vector<std::unique_ptr<Writer>> owned_writers_;
  FileOptions file_options_;
};

namespace detail {

// A string buffer for building one entry, borrowed from a few per-thread buffers so that
// steady logging allocates nothing for its scratch work; a nested use (a value whose text
// form logs) gets a buffer of its own.
class ScratchString final {
 public:
  ScratchString();
  ~ScratchString();
  ScratchString(const ScratchString&) = delete;
  ScratchString& operator=(const ScratchString&) = delete;
  std::string& str() noexcept { return *text_; }

 private:
  std::string* text_;
  std::string own_;
  int slot_ = -1;
};

}  // namespace detail

}  // namespace vantor::logging
