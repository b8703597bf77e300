// Runs a program of the project as a child process for integration tests: its standard
// output and error go to files that tests can wait on and read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::testsupport {

// The build directory (env VANTOR_BUILD_DIR) and the source directory (env
// VANTOR_SOURCE_DIR); empty when unset.
std::string BuildDir();
std::string SourceDir();

// Runs `command` with the shell and returns what it wrote to standard output.
std::string CommandOutput(const std::string& command);

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir final {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const noexcept { return path_; }
  // Writes `content` to `relative` (creating directories); returns the full path.
  std::string WriteFile(const std::string& relative, std::string_view content) const;

 private:
  std::string path_;
};

// A self-signed certificate for "localhost" (EC P-256, valid for a day) and its key, as
// PEM files.
struct CertificateFiles {
  std::string cert;
  std::string key;
};
// Makes one in `dir` with openssl; fails the calling test (empty paths) when it cannot.
CertificateFiles MakeSelfSignedCertificate(const TempDir& dir);

// A CA (RSA, valid for two days) and two certificates it signed: one for 127.0.0.1 and
// "localhost", for servers and clients, and one for clients only.
struct SignedCertificateFiles {
  std::string ca;
  CertificateFiles server;
  CertificateFiles client;
};
// Makes them in `dir` (ca.pem, server.pem, server-key.pem, client.pem, client-key.pem)
// with openssl; fails the calling test (empty paths) when it cannot.
SignedCertificateFiles MakeSignedCertificates(const TempDir& dir);

class ChildProcess final {
 public:
  // Starts `program` with `args` in `work_dir`; nullptr (and a test failure) when it
  // cannot be started. Standard input is /dev/null. The program gets this process's
  // environment with the "NAME=value" entries of `env` set in addition.
  static std::unique_ptr<ChildProcess> Start(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& work_dir,
                                             const std::vector<std::string>& env = {});
  // Kills the process (SIGKILL) when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const noexcept { return pid_; }
  // Everything written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output (or error) contains `text`; false on time-out or exit.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The TCP ports the process listens on now, in ascending order.
  std::vector<std::uint16_t> ListeningPorts() const;
  // Waits until the process listens on at least one TCP port; the lowest one.
  std::optional<std::uint16_t> WaitForListeningPort(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end: its exit status, or 128 + signal; nullopt on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True while the process has not ended.
  bool Running();
  void Kill();

 private:
  ChildProcess() = default;
  bool WaitForText(const std::string& file, std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<TempDir> output_dir_;
  std::string stdout_path_;
  std::string stderr_path_;
};

}  // namespace vantor::testsupport
