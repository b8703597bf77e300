// A real etcd for tests: one member on free loopback ports with its own data directory,
// plaintext or TLS, or a cluster of several plaintext members, each of which can be
// stopped and started again with its data; and etcdctl pointed at a member. The process and the directory go
// with the object, whatever the test's outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/testsupport/childprocess.h"

namespace vantor::testsupport {

// The member's certificate and key and the CA its clients' certificates must chain to.
struct EtcdTlsFiles {
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
};

class EtcdServer final {
 public:
  // Starts a member; nullptr (and a test failure) when it does not come up.
  // `extra_args` go to etcd as they are.
  static std::unique_ptr<EtcdServer> Start(std::optional<EtcdTlsFiles> tls = std::nullopt,
                                           std::vector<std::string> extra_args = {});
  // Starts `members` plaintext members that form one cluster; empty (and a test failure)
  // when the cluster does not come up.
  static std::vector<std::unique_ptr<EtcdServer>> StartCluster(int members);
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // "127.0.0.1:<port>" of the client listener.
  std::string Address() const;
  std::uint16_t ClientPort() const noexcept { return client_port_; }

  // Runs etcdctl (API v3) against the member with `args` (shell words); its standard
  // output and error. With `user` set ("name:password"), as that user.
  std::string Ctl(const std::string& args, const std::string& user = std::string()) const;

  // Kills the member (as a crash would) and starts it again on the same ports with the
  // same data; Restart waits until it serves again.
  void Kill();
  bool Restart();
  // Stops the member's process without closing anything (SIGSTOP), and lets it go on.
  void Freeze();
  void Thaw();

 private:
  EtcdServer() = default;
  bool Launch();
  bool Spawn();
  bool WaitHealthy();

  std::unique_ptr<TempDir> dir_;
  std::optional<EtcdTlsFiles> tls_;
  std::vector<std::string> extra_args_;
  std::string name_ = "member";
  std::string initial_cluster_;  // "name=peer URL,..."; this member alone when empty
  std::uint16_t client_port_ = 0;
  std::uint16_t peer_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace vantor::testsupport
