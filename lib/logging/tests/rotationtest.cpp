// The log file writer: daily rotation, compression, clean-up, closing, and many writers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/logging/rotatingfilewriter.h"
#include "lib/logging/tests/capture.h"

namespace vantor::logging {
namespace {

using std::chrono::system_clock;
using testing::ReadFile;
using testing::TempDirectory;
using testing::UnixTime;
using testing::ZoneGuard;

// In seconds. Adding it moves exactly one calendar day, because the fixture's zone is UTC and has
// no clock changes.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMay6 = 1651795200;  // 2022-05-06 00:00:00 UTC

// Collects what the writer's background work reports.
class RecordingReports final : public WriterReports {
 public:
  void ReportInfo(std::string_view message) override { Add("info: ", message); }
  // The source position is left out, since it would tie the expected text to line numbers in the
  // writer.
  void ReportError(std::string_view message, std::source_location) override { Add("error: ", message); }
  void ReportStack(std::string_view message) override { Add("stack: ", message); }
  void ReportDiagnostic(std::string_view text) override { Add("diagnostic: ", text); }

  // Returns a copy made under the lock, because background work may still add reports while a test
  // looks at them.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void Add(std::string_view kind, std::string_view text) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(kind) + std::string(text));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class Rotation : public ::testing::Test {
 protected:
  // Creates a writer on the fixture's clock and reports, and returns null on failure after
  // recording the reason. Callers check the pointer with ASSERT_TRUE before they use it. A
  // keep_days of 0 is used by the tests that expect no clean-up.
  std::unique_ptr<RotatingFileWriter> Open(const std::string& path, bool compress, std::int64_t keep_days) {
    DailyRotation rotation(path, keep_days, compress, clock_);
    auto writer = RotatingFileWriter::Create(std::move(rotation), compress, reports_);
    EXPECT_TRUE(writer.ok()) << (writer.ok() ? "" : writer.error().message());
    return writer.ok() ? std::move(writer).value() : nullptr;
  }

  // The assertion ends this helper and not the calling test, which goes on after a failed write.
  void Write(RotatingFileWriter& writer, std::string text) { ASSERT_FALSE(writer.Write(text)); }

  // Waits (bounded) until the writer thread has written `content` to `path`.
  static void WaitForContent(const std::string& path, const std::string& content) {
    // Entries are written by another thread, so a test has to wait here before it moves the clock;
    // otherwise the first entry could still be queued and land in the new day's file. 500 rounds
    // of 10 ms limit the wait to about five seconds.
    for (int i = 0; i < 500 && ReadFile(path) != content; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ReadFile(path), content);
  }

  static std::string Gunzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    // Differs from any content the tests expect, so a missing file shows up as a failed
    // comparison.
    if (gz == nullptr) return "<unreadable>";
    std::string out;
    char buf[4096];
    // gzread returns 0 at the end of the data and a negative number on an error, and the loop
    // stops for both.
    for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    gzclose(gz);
    return out;
  }

  ZoneGuard zone_{"UTC0"};
  TempDirectory dir_;
  // One second before midnight, so that a small step of the clock is enough to reach the next day.
  ManualClock clock_{UnixTime(kMay6 + kDay - 1)};  // 2022-05-06 23:59:59
  RecordingReports reports_;
};

TEST_F(Rotation, FirstEntryOfANewDayMovesTheLiveFileToItsDateName) {
  const std::string live = dir_ / "logs/access.log";
  std::filesystem::create_directories(dir_ / "logs");
  // The live file already has content, which shows that opening it appends and does not truncate.
  std::ofstream(live) << "from an earlier run\n";
  auto writer = Open(live, false, 0);
  ASSERT_TRUE(writer);
  Write(*writer, "a\n");
  WaitForContent(live, "from an earlier run\na\n");

  // The day is judged when an entry is written, not by the time in its text: both entries below go
  // to the new file, and the old one is named after May 6, the day it was in use.
  clock_.SetWall(UnixTime(kMay6 + kDay, 500));  // just after midnight
  Write(*writer, "queued at 23:59:59.999, written after midnight\n");
  Write(*writer, "c\n");
  ASSERT_FALSE(writer->Close());

  EXPECT_EQ(ReadFile(live + "-2022-05-06"), "from an earlier run\na\n");
  EXPECT_EQ(ReadFile(live), "queued at 23:59:59.999, written after midnight\nc\n");
  // Close ends the writing, while the work on the rotated file may still run. Without this wait
  // the check for an empty report list could pass too early.
  writer->WaitForPostRotation();
  EXPECT_TRUE(reports_.Lines().empty());
}

TEST_F(Rotation, CompressesTheRotatedFile) {
  const std::string live = dir_ / "access.log";
  auto writer = Open(live, true, 0);
  ASSERT_TRUE(writer);
  Write(*writer, "a\n");
  WaitForContent(live, "a\n");
  // From 23:59:59 to 00:59:59 on May 7, so the next entry triggers the rotation.
  clock_.Advance(std::chrono::hours(1));
  Write(*writer, "b\n");
  ASSERT_FALSE(writer->Close());
  writer->WaitForPostRotation();

  const std::string rotated = live + "-2022-05-06";
  // The uncompressed file has to be gone once its .gz copy exists.
  EXPECT_FALSE(std::filesystem::exists(rotated));
  EXPECT_EQ(Gunzip(rotated + ".gz"), "a\n");
  EXPECT_EQ(ReadFile(live), "b\n");
  const std::vector<std::string> lines = reports_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info: compressing log file: " + rotated);
  // rfind with position 0 tests for a prefix. The time after "took" differs from run to run, so it
  // is not compared.
  EXPECT_EQ(lines[1].rfind("info: compressed log file: " + rotated + ", took ", 0), 0u) << lines[1];
}

TEST_F(Rotation, DeletesFilesOlderThanKeepDays) {
  struct Case {
    bool compress;
    std::vector<std::string> existing;
    std::vector<std::string> deleted;
    std::vector<std::string> kept;  // besides the new rotated file
  };
  // Seven days before the rotation on May 10 is May 3, which is the oldest date kept; May 2 goes.
  // Files of error.log are left alone. With compression on, only names ending in .gz are
  // candidates, so the plain file of April 1 stays although it is older.
  const Case cases[] = {
      {false,
       {"access.log-2022-05-01", "access.log-2022-05-02", "access.log-2022-05-02.gz", "access.log-2022-05-03",
        "error.log-2022-01-01"},
       {"access.log-2022-05-01", "access.log-2022-05-02", "access.log-2022-05-02.gz"},
       {"access.log-2022-05-03", "error.log-2022-01-01"}},
      {true,
       {"access.log-2022-05-01.gz", "access.log-2022-05-02.gz", "access.log-2022-05-03.gz",
        "access.log-2022-04-01"},
       {"access.log-2022-05-01.gz", "access.log-2022-05-02.gz"},
       {"access.log-2022-05-03.gz", "access.log-2022-04-01"}},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    for (const std::string& name : c.existing) std::ofstream(dir / name) << "old\n";
    // Set anew for each case, before the writer is opened, because the case before it left the
    // clock on May 10.
    clock_.SetWall(UnixTime(kMay6 + 3 * kDay + 3600));  // 2022-05-09 01:00
    auto writer = Open(dir / "access.log", c.compress, 7);
    ASSERT_TRUE(writer);
    Write(*writer, "a\n");
    WaitForContent(dir / "access.log", "a\n");
    clock_.SetWall(UnixTime(kMay6 + 4 * kDay + 12 * 3600));  // rotation on 2022-05-10 12:00
    Write(*writer, "b\n");
    ASSERT_FALSE(writer->Close());
    // Old files are deleted in the work after the rotation, so it must finish before the directory
    // is examined.
    writer->WaitForPostRotation();

    for (const std::string& name : c.deleted) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const std::string& name : c.kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(
        std::filesystem::exists(dir / (c.compress ? "access.log-2022-05-09.gz" : "access.log-2022-05-09")));
  }
}

TEST_F(Rotation, NeverReplacesAnExistingRotatedFile) {
  const std::string live = dir_ / "access.log";
  // The name the rotation would use is already taken.
  std::ofstream(live + "-2022-05-06") << "rotated by another process\n";
  auto writer = Open(live, false, 0);
  ASSERT_TRUE(writer);
  Write(*writer, "a\n");
  WaitForContent(live, "a\n");
  clock_.Advance(std::chrono::hours(1));
  Write(*writer, "b\n");
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(ReadFile(live + "-2022-05-06"), "rotated by another process\n");
  // The rotated file gets the next free name with the suffix .1, and neither file's content is
  // lost.
  EXPECT_EQ(ReadFile(live + "-2022-05-06.1"), "a\n");
}

TEST_F(Rotation, ManyWritersLoseNothingAndNeverInterleave) {
  const std::string live = dir_ / "access.log";
  auto writer = Open(live, false, 0);
  ASSERT_TRUE(writer);
  constexpr int kThreads = 4, kEntries = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run.
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kEntries; ++i) {
        // Thread, counter and a fixed run of 40 x: the first two prove the order, the last shows
        // whether another entry cut into the line.
        std::string entry = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(40, 'x') + "\n";
        (void)writer->Write(entry);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Close has to write out what is still queued, so the file can be read in full right after it.
  ASSERT_FALSE(writer->Close());

  std::ifstream in(live);
  // The next counter expected from each thread. Lines of different threads may mix freely, but
  // within one thread a gap, a repeat or a swap fails at once.
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const std::size_t colon = line.find(':');
    const int t = std::stoi(line.substr(0, colon));
    // stoi stops at the first character that is not a digit, so the colon and the x run behind the
    // counter do no harm.
    const int i = std::stoi(line.substr(colon + 1));
    ASSERT_EQ(i, next[t]) << "entries of one thread stay in order";
    ++next[t];
    ASSERT_EQ(line.substr(line.rfind(':') + 1), std::string(40, 'x'));
  }
  // 4 threads with 5000 entries each, so 20000 lines. The count catches entries missing at the end
  // of a thread, which the order check cannot see.
  EXPECT_EQ(lines, kThreads * kEntries);
}

TEST_F(Rotation, WritesAfterCloseFailAndGoToTheDiagnosticOutput) {
  auto writer = Open(dir_ / "access.log", false, 0);
  ASSERT_TRUE(writer);
  ASSERT_FALSE(writer->Close());
  EXPECT_FALSE(writer->Close()) << "close runs once";
  std::string entry = "late\n";
  // The "error: " here is part of the writer's own message, not a prefix from RecordingReports.
  // The text itself is not lost: it is reported as a diagnostic, without its final line feed.
  EXPECT_EQ(writer->Write(entry).message(), "error: log file closed");
  EXPECT_EQ(reports_.Lines(), std::vector<std::string>{"diagnostic: late"});
}

TEST_F(Rotation, CreationFailsWhenTheDirectoryCannotBeMade) {
  // A regular file in the middle of the path, so the directory below it cannot be created.
  std::ofstream(dir_ / "file") << "x";
  DailyRotation rotation(dir_ / "file/logs/access.log", 0, false, clock_);
  auto writer = RotatingFileWriter::Create(std::move(rotation), false, reports_);
  ASSERT_FALSE(writer.ok());
  // The / binds tighter than +, so the path is put together first. The message names the directory
  // that failed, not the log file.
  EXPECT_EQ(writer.error().message(), "mkdir " + dir_ / "file/logs" + ": Not a directory");
}

}  // namespace
}  // namespace vantor::logging
