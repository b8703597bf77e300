// The real program's two logging set-ups: the fatal path of a bad Logx section, the
// failure of a bad Log section, and the five log files of file mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// POSIX expects the program itself to declare this variable. Passing it to posix_spawn gives the
// child the same environment as the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The program started in a directory of its own with its standard error in a file.
class Program {
 public:
  Program(const std::string& binary, const fs::path& dir, const std::string& config)
      : err_path_(dir / "stderr") {
    // The temporary stream closes at the end of this statement, so the whole configuration is on
    // disk before the child starts to read it.
    std::ofstream(dir / "vantor.yaml") << config;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // File actions run in the order they were added. The error file is opened before the change of
    // directory, so its path resolves as it does later in Err().
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("-f"),
                               const_cast<char*>("vantor.yaml"), nullptr};
    // A pid of -1 marks a failed start, which the destructor's test for a positive pid then passes
    // over.
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  // Ends the program if it still runs.
  ~Program() {
    // The zero limit makes this a single check that also reaps a child that has just ended. The
    // sign test matters because kill() with -1 would signal every process it may reach.
    if (pid_ > 0 && !Exited(std::chrono::milliseconds(0))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits up to `limit` for the program to end; true when it has.
  bool Exited(std::chrono::milliseconds limit) {
    // A reaped pid can't be waited for again, so the stored status answers later calls. It is -1
    // until then, and real results are 0 or more.
    if (status_ >= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The body runs before the deadline is looked at, so even a limit of 0 polls once.
    do {
      int wstatus = 0;
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        // A death by signal follows the shell's convention: SIGKILL, number 9, gives 137, which
        // can't pass for the exit status 1 that the tests expect.
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  int status() const { return status_; }
  // Reads the file afresh on each call, so the text is complete only once Exited() has returned
  // true.
  std::string Err() const {
    std::ifstream in(err_path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  fs::path err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// True when `line` is "YYYY/MM/DD HH:MM:SS " followed by `body`.
bool IsFatalLine(const std::string& line, const std::string& body) {
  // A 'd' stands for one digit and every other character for itself, 20 characters in all. Only
  // the form is checked: "9999/99/99 99:99:99 " would pass too.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return line.substr(kShape.size()) == body;
}

// Counts only lines closed by a newline: "a\nb" gives just "a", and "\n" gives one empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class LoggingSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VANTOR_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "VANTOR_BUILD_DIR names the build directory";
    // The child changes directory before the binary is executed, so a relative path would be
    // looked up in the wrong place.
    binary_ = fs::absolute(fs::path(build) / "api" / "vantor").string();
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    // mkdtemp writes the chosen name over the X characters, so it needs a string it can modify.
    std::string pattern = (fs::temp_directory_path() / "vantor-logsetup-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string binary_;
  fs::path dir_;
};

// The head of a configuration that would start and serve nowhere in particular.
constexpr std::string_view kHead =
    "Name: logsetup\n"
    "Host: 127.0.0.1\n"
    "Port: 0\n"
    "VantorRpcConf:\n"
    "  Endpoints:\n"
    "    - 127.0.0.1:1\n"
    "  NonBlock: true\n";

TEST_F(LoggingSetUp, BadLogxTakesTheFatalPath) {
  Program program(binary_, dir_, std::string(kHead) + "Logx:\n  Mode: file\n  Path: \"\"\n");
  ASSERT_TRUE(program.Exited(std::chrono::seconds(20)));
  EXPECT_EQ(program.status(), 1);
  const std::vector<std::string> lines = Lines(program.Err());
  ASSERT_EQ(lines.size(), 2u) << program.Err();
  // Skips the 20 characters of the time stamp. The body holds a source position that may change,
  // so only its start and end are compared.
  const std::string body = lines[0].substr(20);
  EXPECT_TRUE(body.starts_with("vantor.cpp:")) << body;
  EXPECT_TRUE(body.ends_with(" log path must be set")) << body;
  // The body came from this same line, so this checks its time stamp; the next check also requires
  // the second line to carry the same body.
  EXPECT_TRUE(IsFatalLine(lines[0], body));
  EXPECT_TRUE(IsFatalLine(lines[1], body)) << "no severe log is open: the message is written twice";
}

TEST_F(LoggingSetUp, BadLogSectionEndsStartUpWithAFatalLine) {
  Program program(binary_, dir_, std::string(kHead) + "Log:\n  Mode: file\n  Path: \"\"\n");
  ASSERT_TRUE(program.Exited(std::chrono::seconds(20)));
  EXPECT_EQ(program.status(), 1);
  const std::vector<std::string> lines = Lines(program.Err());
  ASSERT_EQ(lines.size(), 1u) << program.Err();
  EXPECT_TRUE(IsFatalLine(lines[0], "log path must be set")) << lines[0];
}

TEST_F(LoggingSetUp, FileModeCreatesTheFiveLogFiles) {
  // The program may keep running here. Its destructor ends it when the test body returns, before
  // TearDown removes the directory.
  Program program(binary_, dir_, std::string(kHead) + "Logx:\n  Mode: file\n  Level: severe\n");
  const char* names[] = {"access.log", "error.log", "severe.log", "slow.log", "stat.log"};
  auto all_there = [&] {
    for (const char* name : names) {
      if (!fs::exists(dir_ / "logs" / name)) return false;
    }
    return true;
  };
  // Stops as soon as the files exist, or after 1000 rounds of 10 ms, about ten seconds. The loop
  // below then names each one that is absent.
  for (int i = 0; i < 1000 && !all_there(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const char* name : names) EXPECT_TRUE(fs::exists(dir_ / "logs" / name)) << name;
}

}  // namespace
