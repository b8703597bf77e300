// Set-up rules, level filter, close, stack cool-down, the fatal path, and the
// process-wide operations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <vector>

#include "lib/base/platform.h"
#include "lib/logging/logging.h"
#include "lib/logging/tests/capture.h"

namespace vantor::logging {
namespace {

using testing::CapturedFile;
using testing::ReadFile;
using testing::TempDirectory;

// The files that file and volume mode are expected to create, whatever the level lets through.
constexpr const char* kFileNames[] = {"access.log", "error.log", "severe.log", "slow.log", "stat.log"};

// Settings for one test, with JSON as the encoding unless the test changes it afterwards. Mode has
// no default, since it decides where the entries go.
LogSettings Settings(std::string mode, std::string path = "", std::string level = "info") {
  LogSettings settings;
  settings.Mode = std::move(mode);
  settings.Path = std::move(path);
  settings.Level = std::move(level);
  settings.Encoding = "json";
  return settings;
}

// Splits at line feeds and drops whatever follows the last one: "a\nb" gives just "a", and empty
// text gives no lines. A count of the result is thus a count of complete lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A facility on in-memory console streams.
struct Captured {
  // Leaves the facility without set-up, so each test can choose its settings or look at the state
  // before them. Options such as the clock are kept; WithStreams replaces the two descriptors.
  explicit Captured(FacilityOptions options = {}) : facility(WithStreams(std::move(options))) {}
  FacilityOptions WithStreams(FacilityOptions options) {
    options.stdout_fd = out.fd();
    options.stderr_fd = err.fd();
    return options;
  }
  CapturedFile out;
  CapturedFile err;
  // Must stay below out and err: its initializer calls WithStreams, which reads their descriptors,
  // and members are built in the order they are declared.
  LogFacility facility;
};

TEST(Facility, LevelDecidesWhichCategoriesAreWritten) {
  struct Case {
    const char* level;
    bool info, error, stack, slow, stat, fatal;
  };
  // "error" drops info and stat but keeps slow and stack, while "severe" leaves fatal alone. The
  // unknown word is tried on a new facility, so that row also shows that the starting level lets
  // each category through.
  const Case cases[] = {
      {"info", true, true, true, true, true, true},
      {"error", false, true, true, true, false, true},
      {"severe", false, false, false, false, false, true},
      {"bogus", true, true, true, true, true, true},  // an unknown word leaves the level unchanged
  };
  for (const Case& c : cases) {
    // A new facility for each row is required, since a second SetUp does not change the level.
    Captured captured;
    ASSERT_FALSE(captured.facility.SetUp(Settings("console", "", c.level)));
    const LogFacility& f = captured.facility;
    EXPECT_EQ(f.Enabled(Category::kInfo), c.info) << c.level;
    EXPECT_EQ(f.Enabled(Category::kError), c.error) << c.level;
    EXPECT_EQ(f.Enabled(Category::kStack), c.stack) << c.level;
    EXPECT_EQ(f.Enabled(Category::kSlow), c.slow) << c.level;
    EXPECT_EQ(f.Enabled(Category::kStat), c.stat) << c.level;
    EXPECT_EQ(f.Enabled(Category::kFatal), c.fatal) << c.level;
  }
}

// Counts how often its text form is taken.
struct Counted {
  // A pointer, so that copies made on the way through the logger still count in the same place.
  std::atomic<int>* formatted;
};
// Declared in the same namespace as Counted, so that argument-dependent lookup can find it from
// the logger's templates.
void AppendText(std::string& out, const Counted& value) {
  ++*value.formatted;
  out.append("counted");
}

TEST(Facility, DroppedContextEntriesAreNeverFormatted) {
  Captured captured;
  ASSERT_FALSE(captured.facility.SetUp(Settings("console", "", "error")));
  std::atomic<int> formatted{0};
  Counted value{&formatted};
  ContextLogger logger(Context(), captured.facility);
  // The three ways to write an info entry, as operands, with a format and as a value, must each
  // check the level before they touch the argument.
  logger.Info(value);
  logger.Infof("%v", value);
  logger.Infov(value);
  EXPECT_EQ(formatted, 0);
  // The control for the checks above: slow passes at level "error", so the count rises to 1 and
  // proves that the counter does notice formatting.
  logger.Slow(value);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(captured.out.Read(), "");
  EXPECT_TRUE(Contains(captured.err.Read(), R"("level":"slow","content":"counted")"));
}

TEST(Facility, SecondSetUpChangesOnlyTimeFormatAndEncoding) {
  TempDirectory dir;
  ManualClock clock(testing::UnixTime(1651803072));  // in 2022
  FacilityOptions options;
  options.clock = &clock;
  Captured captured(options);
  LogFacility& f = captured.facility;
  // Console, level "error" and plain encoding come first, so that each setting of the second call
  // differs from what is already in place.
  LogSettings first = Settings("console", "", "error");
  first.Encoding = "plain";
  ASSERT_FALSE(f.SetUp(first));

  // The checks run on every set-up, even one that could change nothing else.
  EXPECT_EQ(f.SetUp(Settings("file", "")).message(), "log path must be set");
  EXPECT_EQ(f.SetUp(Settings("volume", dir.path())).message(), "log service name must be set");

  // Asks for another mode, path and level. None of them may take effect: the directory is not
  // created and info stays disabled.
  LogSettings second = Settings("file", dir / "logs", "info");
  second.Encoding = "";
  // A layout written with the reference year 2006, as in Go, so the clock's 2022 is printed as the
  // whole timestamp.
  second.TimeFormat = "2006";
  EXPECT_FALSE(f.SetUp(second));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs")) << "the output part ran only once";

  // The entry shows both halves of the rule. It is still on the console's error stream, as the
  // first set-up chose, but has the new time format and is JSON instead of plain.
  f.WriteMessage(Category::kError, "e");
  EXPECT_FALSE(f.Enabled(Category::kInfo)) << "level stays from the first set-up";
  EXPECT_EQ(captured.err.Read(), R"({"@timestamp":"2022","level":"error","content":"e"})"
                                 "\n");
}

TEST(Facility, FailedFirstOutputPartIsNeverRetried) {
  TempDirectory dir;
  // A regular file where a directory is needed makes the creation of the log path fail. The
  // temporary stream closes at the end of the statement, so the file is there before SetUp runs.
  std::ofstream(dir / "plainfile") << "x";
  Captured captured;
  LogFacility& f = captured.facility;
  const vantor::Error error = f.SetUp(Settings("file", dir / "plainfile/logs"));
  EXPECT_TRUE(Contains(error.message(), "plainfile")) << error.message();
  // Reports no error, yet opens no console output either: the one attempt was used up by the
  // failed call. The entry below therefore takes the fallback line on standard error and leaves
  // standard output empty.
  EXPECT_FALSE(f.SetUp(Settings("console")));
  f.WriteMessage(Category::kInfo, "nowhere");
  EXPECT_EQ(captured.out.Read(), "");
  const std::vector<std::string> err = Lines(captured.err.Read());
  ASSERT_EQ(err.size(), 1u);
  EXPECT_TRUE(testing::HasDiagnosticPrefix(err[0]));
  EXPECT_TRUE(Contains(err[0], R"("content":"nowhere"})"));
}

TEST(Facility, FileAndVolumeModesCreateFiveFiles) {
  TempDirectory dir;
  struct Case {
    LogSettings settings;
    std::string directory;
  };
  // Volume mode adds two levels below the path, the service name and the host name, so the files
  // land in v/svc/ plus the host name.
  LogSettings volume = Settings("volume", dir / "v", "severe");
  volume.ServiceName = "svc";
  const Case cases[] = {
      {Settings("file", dir / "f/", "severe"), dir / "f"},
      {volume, dir / "v/svc/" + platform::HostName()},
  };
  for (const Case& c : cases) {
    Captured captured;
    ASSERT_FALSE(captured.facility.SetUp(c.settings));
    // Level "severe" lets nothing but fatal through, so the other four files have to exist and be
    // empty. Writing a fatal entry this way does not end the process.
    captured.facility.WriteMessage(Category::kFatal, "kept");
    // Close comes before the files are read, so that entries still queued for the writer have
    // reached them.
    ASSERT_FALSE(captured.facility.Close());
    for (const char* name : kFileNames) {
      const std::string path = c.directory + "/" + name;
      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      // Compares as std::string, because == on two const char pointers would compare addresses and
      // not text.
      if (std::string(name) != "severe.log") {
        EXPECT_EQ(ReadFile(path), "") << path;
      }
    }
    EXPECT_TRUE(Contains(ReadFile(c.directory + "/severe.log"), R"("level":"fatal","content":"kept"})"));
  }
}

TEST(Facility, CloseRules) {
  {
    // The console part has its own scope and facility, since the mode is fixed by the first
    // successful set-up.
    Captured captured;
    EXPECT_EQ(captured.facility.Close().message(), "log not initialized");
    ASSERT_FALSE(captured.facility.SetUp(Settings("console")));
    EXPECT_FALSE(captured.facility.Close());
    EXPECT_FALSE(captured.facility.Close()) << "console close does nothing";
    captured.facility.WriteMessage(Category::kInfo, "still here");
    EXPECT_TRUE(Contains(captured.out.Read(), "still here"));
  }
  TempDirectory dir;
  Captured captured;
  LogSettings settings = Settings("file", dir.path());
  settings.Encoding = "plain";
  ASSERT_FALSE(captured.facility.SetUp(settings));
  captured.facility.WriteMessage(Category::kInfo, "before");
  // In file mode the first Close ends the output and a second one reports an error, unlike the
  // console, where it can be repeated.
  ASSERT_FALSE(captured.facility.Close());
  EXPECT_EQ(captured.facility.Close().message(), "log not initialized");
  captured.facility.WriteMessage(Category::kInfo, "after");
  EXPECT_TRUE(Contains(ReadFile(dir / "access.log"), "\tinfo\tbefore\n"));
  EXPECT_FALSE(Contains(ReadFile(dir / "access.log"), "after"));
  const std::vector<std::string> err = Lines(captured.err.Read());
  ASSERT_EQ(err.size(), 1u);
  // The fallback line keeps the plain encoding of the closed facility. The entry is searched for
  // within the line because a diagnostic prefix stands before it.
  EXPECT_TRUE(Contains(err[0], "\tinfo\tafter")) << "entries after close take the fallback output";
}

TEST(Facility, StackCooldownInFileMode) {
  TempDirectory dir;
  ManualClock mono;
  FacilityOptions options;
  options.clock = &mono;
  Captured captured(options);
  LogSettings settings = Settings("file", dir.path());
  settings.StackCooldownMillis = 100;
  ASSERT_FALSE(captured.facility.SetUp(settings));
  // The manual clock puts s1 at 0 ms, s2 at 10 ms and s3 at 20 ms. s1 is written and starts the
  // 100 ms cool-down; the other two fall inside it and are just counted.
  for (const char* message : {"s1", "s2", "s3"}) {
    captured.facility.WriteStack(message);
    mono.Advance(std::chrono::milliseconds(10));
  }
  // The clock stood at 30 ms after the loop and moves to 130 ms, past the cool-down. s4 is
  // written, and the notice about the 2 dropped entries goes out before it, which makes three
  // lines in all.
  mono.Advance(std::chrono::milliseconds(100));
  captured.facility.WriteStack("s4");
  ASSERT_FALSE(captured.facility.Close());

  const std::vector<std::string> lines = Lines(ReadFile(dir / "error.log"));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(dir / "error.log");
  EXPECT_TRUE(Contains(lines[0], R"("level":"error","content":"s1\n\t)"));
  // The notice carries a position inside the logging code itself, not that of the caller of
  // WriteStack.
  EXPECT_TRUE(Contains(lines[1], R"("level":"error","content":"facility.cpp:)"));
  EXPECT_TRUE(Contains(lines[1], R"( Discarded 2 error messages"})"));
  EXPECT_TRUE(Contains(lines[2], R"("content":"s4\n\t)"));
}

TEST(Facility, ConsoleModeHasNoStackCooldown) {
  ManualClock mono;
  FacilityOptions options;
  options.clock = &mono;
  Captured captured(options);
  LogSettings settings = Settings("console");
  // The cool-down is far longer than the 10 ms between the two entries, so s2 would be missing if
  // console mode obeyed it.
  settings.StackCooldownMillis = 1000;
  ASSERT_FALSE(captured.facility.SetUp(settings));
  captured.facility.WriteStack("s1");
  mono.Advance(std::chrono::milliseconds(10));
  captured.facility.WriteStack("s2");
  const std::string err = captured.err.Read();
  EXPECT_TRUE(Contains(err, R"("content":"s1\n)"));
  EXPECT_TRUE(Contains(err, R"("content":"s2\n)"));
}

TEST(FacilityDeathTest, FailedMustSetUpWritesTwoLinesAndExits) {
  // The fast style forks and runs the statement straight away, without starting the test binary
  // again.
  GTEST_FLAG_SET(death_test_style, "fast");
  LogFacility facility;
  // The empty path fails before a log file is open, so the message and the fatal entry both end up
  // on standard error, which gives the same line twice. The anchors in the pattern rule out
  // further output.
  EXPECT_EXIT(facility.MustSetUp(Settings("file", "")), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} facilitytest\\.cpp:[0-9]+ log path must be set\n"
              "[0-9/]{10} [0-9:]{8} facilitytest\\.cpp:[0-9]+ log path must be set\n$");
}

TEST(FacilityDeathTest, FailureAfterSevereLogOpenedWritesTheFatalEntryThere) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDirectory dir;
  std::filesystem::create_directory(dir / "stat.log");  // cannot be opened as a file
  LogFacility facility;
  // MustSetUp reports the position of its caller, so its call must stay on the line below this
  // one.
  const auto here = std::source_location::current();
  EXPECT_EXIT(facility.MustSetUp(Settings("file", dir.path())), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} facilitytest\\.cpp:[0-9]+ open .*stat\\.log: Is a directory\n$");
  // The forked child wrote this file, but the directory is shared, so the parent can read it after
  // the child has exited. The fatal entry is found here and standard error has a single line,
  // since severe.log was already open when stat.log failed.
  const std::string severe = ReadFile(dir / "severe.log");
  EXPECT_TRUE(Contains(severe, R"("level":"fatal","content":"facilitytest.cpp:)" +
                                   std::to_string(here.line() + 1) + " open " + dir.path() +
                                   "/stat.log: Is a directory\"}\n"))
      << severe;
}

// Runs `body` with the process's standard output and error sent to in-memory files.
struct ProcessStreams {
  std::string out;
  std::string err;
};
// Redirects at the level of descriptors 1 and 2, so it also catches code that writes to them
// directly and not through the C or C++ streams. The saved duplicates keep the real outputs open
// until they are put back.
template <typename F>
ProcessStreams WithProcessStreams(F body) {
  CapturedFile out, err;
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(out.fd(), 1);
  ::dup2(err.fd(), 2);
  body();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  return {out.Read(), err.Read()};
}

// The process facility is set up once for good, so what it does before its set-up is
// seen in a process of its own: the test binary started again for this test alone.
TEST(ProcessLogDeathTest, EntriesBeforeSetUpAreDiagnosticLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The checks run in the child, so their result travels back as the exit code. The captured text
  // is written again after the real standard error is restored, because EXPECT_EXIT matches "early
  // 1" against it.
  EXPECT_EXIT(
      {
        const ProcessStreams streams = WithProcessStreams([] { Infof("early %d", 1); });
        const std::vector<std::string> err = Lines(streams.err);
        const bool fallback = streams.out.empty() && err.size() == 1 &&
                              testing::HasDiagnosticPrefix(err[0]) &&
                              Contains(err[0], R"("level":"info","content":"early 1"})");
        std::fputs(streams.err.c_str(), stderr);
        std::exit(fallback ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "early 1");
}

TEST(ProcessLog, OperationsWriteThroughTheProcessFacility) {
  std::uint32_t error_line = 0, errorf_line = 0, single_line = 0;
  int turns = 0;
  // The qualified name is needed: inside this namespace plain Error is the logging function, not
  // the error type.
  vantor::Error set_up;
  const ProcessStreams streams = WithProcessStreams([&] {
    // Stored and checked after the streams are restored. An assertion in here would print its
    // message into the captured output.
    set_up = logging::SetUp(Settings("console"));
    Info("a", "b", 1, 2);
    Statf("stat %s", "x");
    // Names the line of the next statement, so nothing may be put between the two. The same holds
    // for the two pairs below.
    error_line = std::source_location::current().line() + 1;
    Error("e", 1, 2, vantor::Error("boom"));
    errorf_line = std::source_location::current().line() + 1;
    Errorf("failed: %d", 7);
    single_line = std::source_location::current().line() + 1;
    Error(vantor::Error("alone"));
    // The position is given by hand here, and the entry shows just the last part of the path,
    // channel.cc:42.
    ErrorAt(SourcePosition("third_party/src/core/channel.cc", 42), "from a library");
    for (int turn = 0; turn < 3; ++turn) {
      // RunSafe must catch the exception of turn 1 and log it with a stack, so that turn 2 still
      // runs and the count reaches 3.
      RunSafe([&] {
        ++turns;
        if (turn == 1) throw std::runtime_error("fault in turn 1");
      });
    }
  });
  ASSERT_FALSE(set_up) << set_up.message();
  EXPECT_EQ(turns, 3) << "a failed turn does not end the loop";

  const std::vector<std::string> out = Lines(streams.out);
  ASSERT_EQ(out.size(), 2u) << streams.out;
  EXPECT_TRUE(Contains(out[0], R"("level":"info","content":"ab1 2"})"));
  EXPECT_TRUE(Contains(out[1], R"("level":"stat","content":"stat x"})"));

  const std::vector<std::string> err = Lines(streams.err);
  // One line each for the two Error calls, Errorf, ErrorAt and the caught exception. The info and
  // stat entries are on standard output.
  ASSERT_EQ(err.size(), 5u) << streams.err;
  EXPECT_TRUE(
      Contains(err[0], R"("content":"facilitytest.cpp:)" + std::to_string(error_line) + R"( e1 2 boom"})"));
  EXPECT_TRUE(
      Contains(err[1], R"("content":"facilitytest.cpp:)" + std::to_string(errorf_line) + R"( failed: 7"})"));
  EXPECT_TRUE(
      Contains(err[2], R"("content":"facilitytest.cpp:)" + std::to_string(single_line) + R"( alone"})"));
  EXPECT_TRUE(Contains(err[3], R"("content":"channel.cc:42 from a library"})"));
  EXPECT_TRUE(Contains(err[4], R"("level":"error","content":"fault in turn 1\n\t)"));
}

}  // namespace
}  // namespace vantor::logging
