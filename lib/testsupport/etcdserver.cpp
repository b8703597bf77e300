/*
 * Runs real etcd servers, alone or as a cluster, for tests. Starting has two stages: Spawn creates
 * the process and WaitHealthy polls it with etcdctl until it answers as healthy. A single server
 * goes through both in Launch, while a cluster spawns every member before waiting for one. Ports,
 * directory and TLS files stay with the object, so a server that was killed can be restarted with
 * the same address and data.
 */
#include "lib/testsupport/etcdserver.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "lib/testsupport/rawhttp.h"

namespace vantor::testsupport {

namespace {

constexpr const char* kEtcd = "/usr/bin/etcd";

std::string Url(bool tls, std::uint16_t port) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

}  // namespace

std::unique_ptr<EtcdServer> EtcdServer::Start(std::optional<EtcdTlsFiles> tls,
                                              std::vector<std::string> extra_args) {
  // The ports are chosen before etcd binds them, so another process can take one in between. Each
  // attempt starts over with new ports and a new directory.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<EtcdServer> server(new EtcdServer());
    server->dir_ = std::make_unique<TempDir>();
    // Copied, not moved, because a later attempt needs the files again.
    server->tls_ = tls;
    server->extra_args_ = extra_args;
    server->client_port_ = FreePort();
    server->peer_port_ = FreePort();
    if (server->Launch()) return server;
  }
  ADD_FAILURE() << "etcd did not start";
  return nullptr;
}

std::vector<std::unique_ptr<EtcdServer>> EtcdServer::StartCluster(int members) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<std::unique_ptr<EtcdServer>> cluster;
    std::string initial;
    for (int i = 0; i < members; ++i) {
      std::unique_ptr<EtcdServer> server(new EtcdServer());
      server->dir_ = std::make_unique<TempDir>();
      server->name_ = "member" + std::to_string(i);
      server->client_port_ = FreePort();
      server->peer_port_ = FreePort();
      initial += (i == 0 ? "" : ",") + server->name_ + "=" + Url(false, server->peer_port_);
      cluster.push_back(std::move(server));
    }
    // Every member must run before any of them can elect a leader and report healthy.
    bool up = true;
    for (auto& server : cluster) {
      server->initial_cluster_ = initial;
      // After one failure the remaining members are neither spawned nor waited for; the whole
      // cluster is dropped before the next attempt.
      up = up && server->Spawn();
    }
    for (auto& server : cluster) up = up && server->WaitHealthy();
    if (up) return cluster;
  }
  ADD_FAILURE() << "the etcd cluster did not start";
  return {};
}

EtcdServer::~EtcdServer() = default;

bool EtcdServer::Launch() { return Spawn() && WaitHealthy(); }

bool EtcdServer::Spawn() {
  const bool tls = tls_.has_value();
  // Only the client URLs follow the TLS setting; traffic between peers is plain HTTP either way.
  std::vector<std::string> args = {
      "--name",
      name_,
      "--data-dir",
      dir_->Path() + "/data",
      "--listen-client-urls",
      Url(tls, client_port_),
      "--advertise-client-urls",
      Url(tls, client_port_),
      "--listen-peer-urls",
      Url(false, peer_port_),
      "--initial-advertise-peer-urls",
      Url(false, peer_port_),
      "--initial-cluster",
      initial_cluster_.empty() ? name_ + "=" + Url(false, peer_port_) : initial_cluster_,
      "--log-level",
      "warn",
  };
  // --client-cert-auth makes etcd require a client certificate, which is why Ctl presents one.
  if (tls) {
    args.insert(args.end(), {"--cert-file", tls_->cert_file, "--key-file", tls_->key_file,
                             "--trusted-ca-file", tls_->ca_file, "--client-cert-auth"});
  }
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  process_ = ChildProcess::Start(kEtcd, args, dir_->Path());
  // A process object shows only that the fork worked. If etcd cannot be executed, the child exits
  // and WaitHealthy sees that.
  return process_ != nullptr;
}

bool EtcdServer::WaitHealthy() {
  if (!process_) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && process_->Running()) {
    // An answer of "is unhealthy" does not contain this text, so it does not match.
    if (Ctl("endpoint health 2>&1").find("is healthy") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  process_->Kill();
  return false;
}

std::string EtcdServer::Address() const { return "127.0.0.1:" + std::to_string(client_port_); }

// The command passes through the shell, so `args` may hold several words and needs its own
// quoting. Errors are merged into the returned text. With TLS the server's own certificate also
// serves as the client's, so it must be valid for both uses.
std::string EtcdServer::Ctl(const std::string& args, const std::string& user) const {
  std::string command = "ETCDCTL_API=3 /usr/bin/etcdctl --dial-timeout=3s --command-timeout=5s --endpoints=" +
                        Url(tls_.has_value(), client_port_);
  if (tls_) {
    command += " --cacert=" + tls_->ca_file + " --cert=" + tls_->cert_file + " --key=" + tls_->key_file;
  }
  if (!user.empty()) command += " --user='" + user + "'";
  return CommandOutput(command + " " + args + " 2>&1");
}

void EtcdServer::Kill() {
  if (process_) process_->Kill();
  // With the handle gone, Freeze and Thaw do nothing until a restart.
  process_.reset();
}

// A stopped process keeps its sockets open, so clients meet silence instead of a refused
// connection.
void EtcdServer::Freeze() {
  if (process_) ::kill(process_->Pid(), SIGSTOP);
}

void EtcdServer::Thaw() {
  if (process_) ::kill(process_->Pid(), SIGCONT);
}

// A cluster member becomes healthy again only if enough of the others are running to form a
// majority.
bool EtcdServer::Restart() {
  Kill();
  return Launch();
}

}  // namespace vantor::testsupport
