// Runs the real program with a table of command lines and configuration files and
// checks its exit status and exactly what it writes to standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's environment.
extern char** environ;

namespace {

// What one run left behind. The status is the exit code, 128 plus the signal number when a signal
// ended the program, or -1 when it could not be started.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `dir` and collects both output streams.
Outcome Run(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the program; the copies that dup2
  // makes on 1 and 2 do not carry the flag and survive the exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The directory changes in the child only. Relative configuration paths then resolve under
  // `dir`, and `program` has to be absolute to be found from there.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The pointers refer to the strings of `program` and `args`, which outlive the spawn; the list
  // must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write ends, or the reads below would never see the end of the
  // streams.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome outcome;
  if (rc == 0) {
    // Both streams are watched together, so a program that fills one pipe is not stuck while the
    // test waits on the other.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_streams = 2;
    // The ten seconds limit each quiet spell, not the whole run: every event starts a new wait.
    while (open_streams > 0 && poll(fds, 2, 10'000) > 0) {
      for (int i = 0; i < 2; ++i) {
        // Testing for any event, not just POLLIN, matters because a closed pipe may report only a
        // hang-up; the read then returns 0.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          // poll skips entries with a negative descriptor, so the finished stream stops waking the
          // loop. The descriptor itself is closed at the end, through out_pipe or err_pipe.
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // The shell's convention: a program ended by SIGKILL, signal 9, gives 137.
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  return outcome;
}

// Gives each test a directory of its own to run the program in, while the path of the program is
// worked out once for the suite. Tests write their configuration files with Write and start the
// program with Run, whose working directory is that directory.
class CommandLine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* build = std::getenv("VANTOR_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "VANTOR_BUILD_DIR names the build directory";
    // Made absolute because the child changes directory before the program is started. The same
    // text becomes the program name that the usage prints.
    program_ = std::filesystem::absolute(std::filesystem::path(build) / "api" / "vantor").string();
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_;
  }

  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("commandlinetest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "etc");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Creates no directories: a name with a slash needs its directory to exist, as etc does after
  // SetUp.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // The leading :: is needed, since inside the class the name Run finds this member first.
  Outcome Run(const std::vector<std::string>& args) { return ::Run(program_, args, dir_.string()); }

  // The default path is spelled out here, so a change of config_path in the program needs the same
  // change in this text.
  std::string Usage() const {
    return "Usage of " + program_ + ":\n  -f string\n    \tthe config file (default \"etc/vantor.yaml\")\n";
  }

  static std::string program_;
  std::filesystem::path dir_;
};

std::string CommandLine::program_;

// True when `text` starts with "YYYY/MM/DD HH:MM:SS ".
bool StartsWithTimestamp(const std::string& text) {
  // Each d stands for one digit and the rest must match as written. The shape is 20 characters
  // long, which is where ExpectFatalLine cuts off the message.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The fatal line: local date and time, then the message.
void ExpectFatalLine(const Outcome& outcome, const std::string& message, const std::string& context) {
  EXPECT_EQ(outcome.status, 1) << context;
  // ASSERT leaves the function here when the output is too short; substr(20) below would throw on
  // fewer than 20 characters.
  ASSERT_GE(outcome.err.size(), 20u) << context << ": " << outcome.err;
  EXPECT_TRUE(StartsWithTimestamp(outcome.err)) << context << ": " << outcome.err;
  // Comparing the whole remainder also proves that nothing follows the fatal line.
  EXPECT_EQ(outcome.err.substr(20), message + "\n") << context;
  EXPECT_EQ(outcome.out, "") << context;
}

// A backend address where nothing listens; NonBlock lets start-up go on without it.
const char kGood[] = "Name: good\nPort: 8888\n";

// Which file was chosen shows in the fatal line: every file here lacks Port, so the run
// ends right after the configuration step, whatever start-up does later.
TEST_F(CommandLine, OptionForms) {
  Write("one.yaml", "Name: one\n");
  Write("two.yaml", "Name: two\n");
  Write("etc/vantor.yaml", "Name: default\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // status 1: the file named in the fatal line; else "usage" stands for the usage text
  };
  // The first deciding argument wins: "-h -x" is help, "-x -h" an error. In "one.yaml -f" parsing
  // stops at the first argument, so the missing value goes unnoticed and the default file is used.
  // "--verbose=1" is reported as -verbose because dashes and value are stripped first, and "---f"
  // leaves the name "-f", whose dash makes it bad syntax.
  const Case cases[] = {
      {{}, 1, "etc/vantor.yaml"},
      {{"-f", "one.yaml"}, 1, "one.yaml"},
      {{"--f", "one.yaml"}, 1, "one.yaml"},
      {{"-f=one.yaml"}, 1, "one.yaml"},
      {{"--f=one.yaml"}, 1, "one.yaml"},
      {{"-f", "two.yaml", "-f", "one.yaml"}, 1, "one.yaml"},
      {{"-f", "one.yaml", "-f=two.yaml"}, 1, "two.yaml"},
      {{"-f", "one.yaml", "rest", "-f", "two.yaml"}, 1, "one.yaml"},
      {{"-f", "one.yaml", "-", "-x"}, 1, "one.yaml"},
      {{"-f", "one.yaml", "--", "-f", "two.yaml"}, 1, "one.yaml"},
      {{"one.yaml", "-f"}, 1, "etc/vantor.yaml"},
      {{"-h"}, 0, "usage"},
      {{"-help"}, 0, "usage"},
      {{"--h"}, 0, "usage"},
      {{"--help"}, 0, "usage"},
      {{"-h=1"}, 0, "usage"},
      {{"-h", "-x"}, 0, "usage"},
      {{"-x"}, 2, "flag provided but not defined: -x\nusage"},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose\nusage"},
      {{"-x", "-h"}, 2, "flag provided but not defined: -x\nusage"},
      {{"-f"}, 2, "flag needs an argument: -f\nusage"},
      {{"---f"}, 2, "bad flag syntax: ---f\nusage"},
      {{"-=x"}, 2, "bad flag syntax: -=x\nusage"},
      {{"--=x"}, 2, "bad flag syntax: --=x\nusage"},
  };
  for (const auto& c : cases) {
    std::string context;
    for (const auto& a : c.args) context += "[" + a + "] ";
    Outcome outcome = Run(c.args);
    if (c.status == 1) {
      ExpectFatalLine(outcome, "error: config file " + c.err + ", field Port is not set", context);
      continue;
    }
    std::string expected = c.err;
    // Replaces the five letters of the placeholder with the real text, which depends on the
    // program's path and so cannot stand in the table.
    if (auto at = expected.find("usage"); at != std::string::npos) expected.replace(at, 5, Usage());
    EXPECT_EQ(outcome.status, c.status) << context;
    EXPECT_EQ(outcome.err, expected) << context;
    EXPECT_EQ(outcome.out, "") << context;
  }
}

TEST_F(CommandLine, ValueAfterFIsAlwaysTheValue) {
  ExpectFatalLine(Run({"-f", "-h"}), "error: config file -h, open -h: No such file or directory", "-f -h");
  // The "=" counts as giving a value, so the path becomes empty instead of falling back to the
  // default or asking for an argument.
  ExpectFatalLine(Run({"-f="}), "error: config file , open : No such file or directory", "-f=");
}

TEST_F(CommandLine, EveryConfigurationFailureEndsWithTheFatalLine) {
  std::filesystem::remove_all(dir_ / "etc");
  // A backslash is an ordinary character in a Linux file name, so this is one file in dir_. Its
  // content is valid, which leaves the file type as the only thing to refuse.
  Write("dot.d\\vantor", kGood);
  Write("upper.YAML", kGood);
  struct Case {
    std::string file;
    std::string content;  // not written when empty
    std::string message;
  };
  // Supplies the required Name and Port, so that the line a case adds is what fails.
  const std::string y = "Name: a\nPort: 1\n";
  // A missing file with an unknown extension reports the open error, so opening comes before the
  // check of the type. The type check is case-sensitive: upper.YAML is refused.
  const Case cases[] = {
      {"etc/vantor.yaml", "", "open etc/vantor.yaml: No such file or directory"},
      {"missing.txt", "", "open missing.txt: No such file or directory"},
      {"upper.YAML", "", "unrecognized file type: upper.YAML"},
      {"dot.d\\vantor", "", "unrecognized file type: dot.d\\vantor"},
      {"d.json", "{\"Name\": ", "string: `{\"Name\": `, error: `Invalid value at offset 9`"},
      {"s.yaml", "Name: [x\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"l.yaml", "- x\n", "only map-like configs are supported"},
      {"w.yaml", "ServerSettings: {}\n",
       "fields of ServerSettings can't be wrapped inside, because it's anonymous"},
      {"n.yaml", "Name: a\n", "field Port is not set"},
      {"nil.json", R"({"Name": null})", "field Name mustn't be nil"},
      {"t.yaml", "Name: a\nPort: '1'\n", "error: type mismatch for field Port"},
      {"e.yaml", y + "VantorRpcConf: {Endpoints: [[x]]}\n", "type mismatch"},
      {"o.yaml", y + "Mode: prod\n",
       "error: value \"prod\" is not defined in options \"[dev test rt pre pro]\""},
      {"r.yaml", y + "CpuThreshold: 2000\n", "wrong number range setting"},
      {"p.yaml", y + "VantorRpcConf: {Etcd: {Hosts: [h], Key: k, CertFile: c}}\n",
       "values for \"CertFile\" and \"CertKeyFile\" should be both provided or both not in "
       "\"VantorRpcConf.Etcd\""},
      {"i.json", R"({"Name": "a", "Port": 1.5})", "invalid integer \"1.5\""},
      {"du.yaml", y + "Signature: {Expiry: 3000000h, PrivateKeys: []}\n", "invalid duration \"3000000h\""},
      {"dt.yaml", y + "Signature: {Expiry: '5', PrivateKeys: []}\n", "missing unit in duration \"5\""},
  };
  for (const auto& c : cases) {
    // Empty content means the file is either missing on purpose or already written above.
    if (!c.content.empty()) Write(c.file, c.content);
    ExpectFatalLine(Run({"-f", c.file}), "error: config file " + c.file + ", " + c.message, c.file);
  }
}

}  // namespace
