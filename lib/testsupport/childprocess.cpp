/*
 * Starts programs with their output sent to files, watches them by polling, and makes the
 * temporary directories and certificates that tests need. Start prepares the files, arguments and
 * environment, then forks; the waiting methods reread the output files or the kernel's tables
 * under /proc every 10ms until a deadline. Running is where a normal end is noticed and the exit
 * status collected, and the waiting methods and Kill all go through it. The status is stored once
 * known, so a process that was already collected is not waited for or signalled again.
 */
#include "lib/testsupport/childprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace vantor::testsupport {
namespace {

// A null result must not reach the std::string constructor, so an unset variable becomes an empty
// string.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Socket inodes of the process's open descriptors.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  // With error codes, a directory that cannot be opened gives an empty set, and a descriptor
  // closed in the meantime gives an empty target that matches nothing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    // Strips the prefix and the closing bracket: "socket:[12345]" has 14 characters, so 14 - 9 = 5
    // are taken from position 8, giving "12345".
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

}  // namespace

std::string BuildDir() { return Env("VANTOR_BUILD_DIR"); }
std::string SourceDir() { return Env("VANTOR_SOURCE_DIR"); }

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the path is
  // taken from that buffer afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "vantor-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a temporary directory";
  path_ = pattern;
}

namespace {

// Runs the openssl commands of `script` in `dir`; false (and a test failure) when one fails.
bool RunOpenssl(const TempDir& dir, const std::string& script) {
  // The parentheses make the redirection cover the whole chain of commands, not just the last one.
  const std::string command = "cd '" + dir.Path() + "' && (" + script + ") >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) return true;
  ADD_FAILURE() << "openssl could not make the certificates: " << script;
  return false;
}

}  // namespace

CertificateFiles MakeSelfSignedCertificate(const TempDir& dir) {
  if (!RunOpenssl(dir,
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                  "-subj /CN=localhost -keyout key.pem -out cert.pem"))
    return {};
  return {dir.Path() + "/cert.pem", dir.Path() + "/key.pem"};
}

SignedCertificateFiles MakeSignedCertificates(const TempDir& dir) {
  dir.WriteFile(
      "ext.cnf",
      "[server]\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n"
      "[client]\nextendedKeyUsage=clientAuth\n");
  // The order matters: both signing steps read ca.pem and ca-key.pem from the first command, and
  // && stops at the first failure. -nodes leaves the keys unencrypted, so nothing asks for a
  // passphrase.
  const char* script =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca-key.pem -out ca.pem && "
      "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server-key.pem -out server.csr && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 "
      "-extfile ext.cnf -extensions server -out server.pem && "
      "openssl req -newkey rsa:2048 -nodes -subj /CN=client -keyout client-key.pem -out client.csr && "
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 "
      "-extfile ext.cnf -extensions client -out client.pem";
  if (!RunOpenssl(dir, script)) return {};
  const std::string at = dir.Path() + "/";
  return {
      at + "ca.pem", {at + "server.pem", at + "server-key.pem"}, {at + "client.pem", at + "client-key.pem"}};
}

// The command's exit status is dropped, so callers must judge success from the text. A pipe that
// cannot be opened gives an empty string, the same as a silent command.
std::string CommandOutput(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TempDir::~TempDir() {
  // The error code overload reports a failed removal here instead of throwing from the destructor;
  // the result is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Replaces a file that already exists. The path must be relative: joining an absolute one would
// discard the temporary directory.
std::string TempDir::WriteFile(const std::string& relative, std::string_view content) const {
  std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return full.string();
}

// Only a failed fork gives nullptr. A missing program or a bad working directory is found after
// the fork, in the child, and shows up as exit status 127.
std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::string& work_dir,
                                                  const std::vector<std::string>& env) {
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->output_dir_ = std::make_unique<TempDir>();
  // Both files exist before the fork, so the child can open them without O_CREAT and a reader
  // finds them at once.
  child->stdout_path_ = child->output_dir_->WriteFile("stdout", "");
  child->stderr_path_ = child->output_dir_->WriteFile("stderr", "");

  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into argv_text, which is therefore complete before the first one is taken
  // and must stay unchanged until the exec. The same holds for envp and env_text.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment is put together before the fork: between fork and exec the child of
  // a process with threads may only make async-signal-safe calls, and setenv allocates
  // (a lock another thread held at the fork would never be released in the child).
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    // An inherited variable is left out when `env` sets the same name, so the name does not appear
    // twice. The check for '=' right after the name keeps "PATHS=x" from replacing "PATH".
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
    });
    if (!replaced) env_text.emplace_back(text);
  }
  for (const std::string& entry : env) {
    // Entries without '=' are ignored; they do not remove an inherited variable either.
    if (entry.find('=') != std::string::npos) env_text.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  // The pid is still -1 here, so destroying the object signals nothing.
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return nullptr;
  }
  // The child leaves with _exit, which skips the exit handlers and stdio buffers copied from the
  // parent; exit could write the parent's buffered output a second time.
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(child->stdout_path_.c_str(), O_WRONLY | O_TRUNC);
    int err = ::open(child->stderr_path_.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0 || ::chdir(work_dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  child->pid_ = pid;
  return child;
}

ChildProcess::~ChildProcess() { Kill(); }

std::string ChildProcess::Stdout() const { return ReadWhole(stdout_path_); }
std::string ChildProcess::Stderr() const { return ReadWhole(stderr_path_); }

bool ChildProcess::WaitForText(const std::string& file, std::string_view text,
                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadWhole(file).find(text) != std::string::npos) return true;
    // Reads the file once more after the process has ended or time has run out, because the text
    // may have been written after the read above.
    if (!Running() || std::chrono::steady_clock::now() >= deadline)
      return ReadWhole(file).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitForText(stdout_path_, text, timeout);
}

bool ChildProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitForText(stderr_path_, text, timeout);
}

// Joins two views of the kernel: the socket inodes among the process's descriptors, and the TCP
// tables that give each socket's state, port and inode. The set sorts the ports and merges one
// that is open on both IPv4 and IPv6.
std::vector<std::uint16_t> ChildProcess::ListeningPorts() const {
  std::set<std::string> inodes = SocketInodes(pid_);
  std::set<std::uint16_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      // The inode is the tenth field; most of those before it are read only to get there.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >>
          inode;
      // The state is in hexadecimal, and 0A means listening. The port is hexadecimal too: a local
      // address ending in ":1F90" gives 8080.
      if (state != "0A" || inodes.count(inode) == 0) continue;
      std::size_t colon = local.rfind(':');
      if (colon != std::string::npos)
        ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return std::vector<std::uint16_t>(ports.begin(), ports.end());
}

// Gives up early when the process ends. A program that opens several ports one by one may be seen
// before its lowest port is open.
std::optional<std::uint16_t> ChildProcess::WaitForListeningPort(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && Running()) {
    auto ports = ListeningPorts();
    if (!ports.empty()) return ports.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Collects the exit status as well as testing for it. waitpid delivers a child's status only once,
// so it is stored, and later calls return before touching a pid that the system may have reused.
bool ChildProcess::Running() {
  if (status_ || pid_ < 0) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return true;
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// The state is checked before the deadline, so a zero timeout still reports a process that has
// already ended.
std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void ChildProcess::Kill() {
  // Also collects a process that ended by itself, keeping its real status.
  if (!Running()) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this blocking wait needs no deadline, and it leaves no
  // zombie behind.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = 128 + SIGKILL;
}

}  // namespace vantor::testsupport
