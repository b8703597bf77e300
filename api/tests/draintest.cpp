// The gateway program under termination signals: with DrainTimeout, keep-alive clients
// under load lose no request to a SIGTERM and the process ends with status 0 once they are
// answered; without it, or at a second signal, the process ends at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "demo/demoservice.h"
#include "lib/testsupport/gateway.h"
#include "lib/testsupport/rawhttp.h"

namespace vantor {
namespace {

using testsupport::Gateway;
using testsupport::RawConnection;
using testsupport::StartGateway;
using namespace std::chrono_literals;

constexpr const char* kRequest =
    "POST /vantor/getBaseGoodsStandClassify HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n";

std::string Config(const std::string& backend, const std::string& extra) {
  return "Name: vantor-api\nHost: 127.0.0.1\nPort: 0\nVantorRpcConf:\n  Endpoints:\n    - " + backend + "\n" +
         extra;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What one keep-alive client saw.
struct ClientRecord {
  int answered_before = 0;  // 200s to requests sent before the signal
  int answered_after = 0;
  int failed_before = 0;  // requests sent before the signal without their 200
  int failed_after = 0;   // sent after it on a connection the drain closed (no reset)
  bool reset = false;
};

// Sends requests one after another on a keep-alive connection, reconnecting after a
// "Connection: close", until the gateway refuses a new connection after the signal.
ClientRecord RunClient(std::uint16_t port, const std::atomic<bool>& signalled) {
  ClientRecord record;
  std::unique_ptr<RawConnection> c;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!c) {
      const bool after = signalled.load();
      c = RawConnection::TryConnect("127.0.0.1", port);
      if (!c) {
        if (!after) ++record.failed_before;
        break;
      }
    }
    const bool before = !signalled.load();
    std::optional<testsupport::RawReply> reply;
    if (c->Send(kRequest)) reply = c->ReadReply(false, 10s);
    if (!reply || reply->status != 200) {
      ++(before ? record.failed_before : record.failed_after);
      record.reset |= c->WasReset();
      c.reset();
      continue;
    }
    ++(before ? record.answered_before : record.answered_after);
    if (reply->Header("Connection") == "close") {
      c->WaitClosed(5s);
      record.reset |= c->WasReset();
      c.reset();
    }
  }
  return record;
}

class DrainTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds backend_delay, const std::string& extra) {
    demo::DemoOptions options;
    options.listen = "127.0.0.1:0";
    options.delay = backend_delay;
    auto server = demo::DemoServer::Start(options, demo::SampleTree());
    ASSERT_TRUE(server.ok()) << server.error().message();
    backend_ = std::move(server).value();
    gateway_ = StartGateway(Config(backend_->Address(), extra));
    ASSERT_NE(gateway_->port, 0);
  }

  void Signal() { ASSERT_EQ(::kill(gateway_->process->Pid(), SIGTERM), 0); }

  std::unique_ptr<demo::DemoServer> backend_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(DrainTest, KeepAliveClientsUnderLoadLoseNothingToSigterm) {
  Start(200ms, "DrainTimeout: 5000\nLogx:\n  Mode: file\n  Path: logs\n");
  std::atomic<bool> signalled{false};
  std::vector<ClientRecord> records(8);
  std::vector<std::thread> clients;
  for (ClientRecord& record : records)
    clients.emplace_back([&, port = gateway_->port] { record = RunClient(port, signalled); });
  // Mid-run: every client has had a few answers and has a request in flight.
  std::this_thread::sleep_for(1s);
  signalled = true;
  const auto signal_at = std::chrono::steady_clock::now();
  Signal();
  const std::optional<int> status = gateway_->process->WaitExit(15s);
  const auto took = std::chrono::steady_clock::now() - signal_at;
  for (std::thread& client : clients) client.join();

  ASSERT_TRUE(status.has_value()) << "the drain must end on its own";
  EXPECT_EQ(*status, 0) << gateway_->Output();
  EXPECT_LT(took, 5s) << "the requests in flight took 200 ms; the drain waits for them only";
  int answered = 0;
  for (const ClientRecord& r : records) {
    EXPECT_GT(r.answered_before, 0);
    EXPECT_EQ(r.failed_before, 0) << "a request sent before the signal went unanswered";
    EXPECT_FALSE(r.reset) << "a client saw its connection reset";
    answered += r.answered_before + r.answered_after;
  }

  // The log files were written out: one access entry per answer, then the drain's two.
  const std::string access = ReadFile(gateway_->dir.Path() + "/logs/access.log");
  EXPECT_EQ(Count(access, "[HTTP] POST - 200 - /vantor/getBaseGoodsStandClassify"),
            static_cast<std::size_t>(answered));
  EXPECT_EQ(Count(access, "SIGTERM: draining, listener closed"), 1u) << access;
  const std::size_t drained = access.find("drained in ");
  ASSERT_NE(drained, std::string::npos) << access;
  EXPECT_NE(access.find("0 of 8 connections cut", drained), std::string::npos) << access;
  EXPECT_EQ(access.back(), '\n');
}

TEST_F(DrainTest, WithoutDrainTimeoutASignalEndsTheProcessAtOnce) {
  Start(2000ms, "");
  RawConnection c("127.0.0.1", gateway_->port);
  ASSERT_TRUE(c.Send(kRequest));
  std::this_thread::sleep_for(200ms);  // the request is with the backend
  Signal();
  const std::optional<int> status = gateway_->process->WaitExit(1500ms);
  ASSERT_TRUE(status.has_value()) << "the process must not wait for the request";
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_FALSE(c.ReadReply(false, 2s)) << "the request in flight is lost, as it always was";
}

TEST_F(DrainTest, ASecondSignalEndsTheDrainAtOnce) {
  Start(1500ms, "DrainTimeout: 5000\n");
  RawConnection c("127.0.0.1", gateway_->port);
  ASSERT_TRUE(c.Send(kRequest));
  std::this_thread::sleep_for(200ms);
  Signal();
  ASSERT_TRUE(gateway_->process->WaitForStdout("draining, listener closed, 1 connections open"))
      << gateway_->Output();
  EXPECT_FALSE(RawConnection::TryConnect("127.0.0.1", gateway_->port)) << "the listener is closed at once";
  EXPECT_TRUE(gateway_->process->Running()) << "the drain waits for the request";
  Signal();
  const std::optional<int> status = gateway_->process->WaitExit(1000ms);
  ASSERT_TRUE(status.has_value()) << "a second signal ends the process at once";
  EXPECT_EQ(*status, 128 + SIGTERM);
}

TEST_F(DrainTest, AtTheDrainTimeTheRestIsCutAndTheProcessEndsWithZero) {
  Start(1500ms, "DrainTimeout: 300\n");
  RawConnection c("127.0.0.1", gateway_->port);
  ASSERT_TRUE(c.Send(kRequest));
  std::this_thread::sleep_for(200ms);
  Signal();
  const std::optional<int> status = gateway_->process->WaitExit(1200ms);
  ASSERT_TRUE(status.has_value()) << "the drain ends at its time limit, not with the request";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(c.WaitClosed(1s));
  EXPECT_NE(gateway_->Output().find("0 requests answered, 1 of 1 connections cut at the time limit"),
            std::string::npos)
      << gateway_->Output();
}

}  // namespace
}  // namespace vantor
