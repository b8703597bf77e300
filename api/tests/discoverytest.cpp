// The gateway program finding its backends through a real etcd: calls reach the
// instances etcd names and follow their keys, the gateway keeps serving through a
// restart of etcd, and a dial that finds no instance fails with the dial message.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "demo/demoservice.h"
#include "lib/testsupport/etcdserver.h"
#include "lib/testsupport/gateway.h"
#include "lib/testsupport/rawhttp.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testsupport::EtcdServer;

constexpr const char* kRequest =
    "POST /vantor/getBaseGoodsStandClassify HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

std::unique_ptr<demo::DemoServer> Backend() {
  demo::DemoOptions options;
  options.listen = "127.0.0.1:0";
  auto server = demo::DemoServer::Start(options);
  EXPECT_TRUE(server.ok());
  return server.ok() ? std::move(server).value() : nullptr;
}

std::string EtcdConfig(const EtcdServer& etcd, const std::string& key) {
  return "Name: discovery\nHost: 127.0.0.1\nPort: 0\nVantorRpcConf:\n  Etcd:\n    Hosts: [" + etcd.Address() +
         "]\n    Key: " + key + "\n";
}

int Status(std::uint16_t port) {
  auto reply = testsupport::RoundTrip("127.0.0.1", port, kRequest);
  return reply ? reply->status : 0;
}

// Sends requests until `done` holds for the calls the backends have seen.
bool SendUntil(std::uint16_t port, const std::function<bool()>& done, std::chrono::seconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Status(port);
    if (done()) return true;
  }
  return false;
}

TEST(GatewayDiscovery, CallsReachTheInstancesEtcdNamesAndFollowTheirKeys) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  auto first = Backend();
  auto second = Backend();
  ASSERT_TRUE(first && second);
  etcd->Ctl("put vantor.rpc/a " + first->Address());
  etcd->Ctl("put vantor.rpc/b " + first->Address());  // the same address twice is one
  etcd->Ctl("put vantor.rpcx/c 127.0.0.1:1");         // outside the prefix
  auto gateway = testsupport::StartGateway(EtcdConfig(*etcd, "vantor.rpc"));
  ASSERT_NE(gateway->port, 0) << gateway->Output();

  for (int i = 0; i < 20; ++i) EXPECT_EQ(Status(gateway->port), 200) << gateway->Output();
  EXPECT_EQ(first->Service().Calls(), 20);

  // A second instance joins; then the first one's keys go and only the second is called.
  etcd->Ctl("put vantor.rpc/d " + second->Address());
  ASSERT_TRUE(SendUntil(gateway->port, [&] { return second->Service().Calls() > 0; }));
  etcd->Ctl("del vantor.rpc/a");
  etcd->Ctl("del vantor.rpc/b");
  std::this_thread::sleep_for(300ms);
  const auto before = first->Service().Calls();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Status(gateway->port), 200);
  EXPECT_EQ(first->Service().Calls(), before);
}

TEST(GatewayDiscovery, KeepsServingThroughAnEtcdRestartUnderLoad) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  auto first = Backend();
  auto second = Backend();
  ASSERT_TRUE(first && second);
  etcd->Ctl("put vantor.rpc/a " + first->Address());
  auto gateway = testsupport::StartGateway(EtcdConfig(*etcd, "vantor.rpc"));
  ASSERT_NE(gateway->port, 0) << gateway->Output();

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&] {
      while (!stop) (Status(gateway->port) == 200 ? ok : failed)++;
    });
  std::this_thread::sleep_for(500ms);
  etcd->Kill();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(etcd->Restart());
  const auto restarted = std::chrono::steady_clock::now();
  // A change right after the restart: the gateway finds it when it reads again.
  etcd->Ctl("put vantor.rpc/a " + second->Address());
  const bool converged = SendUntil(
      gateway->port, [&] { return second->Service().Calls() > 0; }, 20s);
  const auto converge_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted)
          .count();
  stop = true;
  for (auto& client : clients) client.join();
  ASSERT_TRUE(converged) << gateway->Output();
  EXPECT_EQ(failed, 0) << "of " << ok + failed << " requests";
  std::printf(
      "etcd restart under load: %d requests, %d error replies, converged %lld ms after etcd was back\n",
      ok + failed, failed.load(), static_cast<long long>(converge_ms));
  RecordProperty("error_replies", failed.load());
  RecordProperty("converge_ms", static_cast<int>(converge_ms));
  EXPECT_NE(gateway->Output().find("etcd monitor chan error"), std::string::npos);
}

TEST(GatewayDiscovery, ADialWithoutInstancesFailsWithTheKeyAsServiceName) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const struct {
    std::string hosts;
    std::string key;
    std::string target;
  } cases[] = {
      {etcd->Address(), "nothing.here", "discov://" + etcd->Address() + "/nothing.here"},
      {closed, "svc", "discov://" + closed + "/svc"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    dir.WriteFile("etc/vantor.yaml",
                  "Name: discovery\nHost: 127.0.0.1\nPort: 0\nVantorRpcConf:\n  Etcd:\n    Hosts: [" +
                      c.hosts + "]\n    Key: " + c.key + "\n");
    auto child = testsupport::ChildProcess::Start(testsupport::GatewayBinary(), {}, dir.Path());
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->WaitExit(15s), 1) << c.target;
    // The last line is the fatal one; the refusal of the empty list is logged before it.
    const std::string err = child->Stderr();
    const auto line = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    const std::string last = line == std::string::npos ? err : err.substr(line + 1);
    ASSERT_GT(last.size(), 20u) << err;
    EXPECT_EQ(last.substr(20), "rpc dial: " + c.target +
                                   ", error: context deadline exceeded, make sure rpc service \"" + c.key +
                                   "\" is already started\n");
  }
}

}  // namespace
}  // namespace vantor
