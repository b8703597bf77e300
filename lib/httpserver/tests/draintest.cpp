// Stopping a listener drains its HTTP/1 connections: idle ones close at once, a request
// in flight is answered with "Connection: close", new connections are refused, and what
// is still open at the drain time is cut.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <future>
#include <semaphore>
#include <thread>

#include "lib/httpserver/listener.h"
#include "lib/testsupport/rawhttp.h"

namespace vantor::httpserver {
namespace {

using testsupport::RawConnection;
using namespace std::chrono_literals;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// errno of a fresh connection attempt to the port, 0 when it connects.
int ConnectError(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

class DrainTest : public ::testing::Test {
 protected:
  // "/hold" answers once the test releases it; "/ping" at once. Each request that gets
  // to the handler is announced, and a held one reports how its context ended.
  void Serve(std::chrono::milliseconds drain_timeout) {
    listener_ =
        std::make_unique<Listener>([this](ReplyWriter& reply, Request& request) -> asio::awaitable<void> {
          if (request.Path() == "/hold") {
            arrived_.release();
            while (!released_.load() && request.Ctx().Err() == ContextError::kNone) co_await Sleep(2ms);
            held_end_.set_value(request.Ctx().Err());
          }
          co_await reply.Write("done");
        });
    ListenerOptions options{"127.0.0.1:0", "", "", 2};
    options.drain_timeout = drain_timeout;
    Error e = listener_->Open(options);
    ASSERT_FALSE(e) << e.message();
    port_ = listener_->Port();
    thread_ = std::thread([this] { result_ = listener_->Run(); });
  }

  void TearDown() override {
    released_ = true;
    if (listener_) listener_->Stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_FALSE(result_) << result_.message();
  }

  // Waits until the listener has told its connections to drain (the telling is posted to
  // their loops, which take it within microseconds; a held handler polls every 2 ms).
  void WaitDrainBegun() {
    for (int i = 0; i < 1000 && listener_->Drained().open_at_start == 0; ++i)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
  }

  // Stops the listener and waits for Run to return; false when it does not within 10 s.
  bool StopAndWait() {
    listener_->Stop();
    auto ran = std::async(std::launch::async, [this] { thread_.join(); });
    return ran.wait_for(10s) == std::future_status::ready;
  }

  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  Error result_;
  std::uint16_t port_ = 0;
  std::counting_semaphore<8> arrived_{0};
  std::atomic<bool> released_{false};
  std::promise<ContextError> held_end_;
};

TEST_F(DrainTest, RequestsTakenAreAnsweredIdleConnectionsCloseAndNewOnesAreRefused) {
  Serve(10s);
  RawConnection idle("127.0.0.1", port_);
  ASSERT_TRUE(idle.Send("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto first = idle.ReadReply();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Header("Connection"));
  RawConnection busy("127.0.0.1", port_);
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(arrived_.try_acquire_for(10s));

  listener_->Stop();
  EXPECT_TRUE(idle.WaitClosed(5s)) << "an idle keep-alive connection closes at once";
  EXPECT_FALSE(idle.WasReset());
  EXPECT_EQ(ConnectError(port_), ECONNREFUSED);

  WaitDrainBegun();
  released_ = true;
  auto reply = busy.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(5s));
  EXPECT_FALSE(busy.WasReset());
  thread_.join();

  EXPECT_EQ(listener_->Connections(), 0u);
  const DrainCounts drained = listener_->Drained();
  EXPECT_EQ(drained.open_at_start, 2u);
  EXPECT_EQ(drained.answered, 1u);
  EXPECT_EQ(drained.aborted, 0u);
}

TEST_F(DrainTest, ARequestAlreadySentBehindTheOneInHandIsAnsweredToo) {
  Serve(10s);
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\nGET /ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(arrived_.try_acquire_for(10s));
  listener_->Stop();
  WaitDrainBegun();
  released_ = true;
  auto first = c.ReadReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->Header("Connection")) << "the connection stays for the request sent behind it";
  auto second = c.ReadReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(5s));
  EXPECT_FALSE(c.WasReset());
  thread_.join();
  EXPECT_EQ(listener_->Drained().answered, 2u);
}

TEST_F(DrainTest, WhatIsOpenAtTheDrainTimeIsCut) {
  Serve(100ms);
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(arrived_.try_acquire_for(10s));
  ASSERT_TRUE(StopAndWait());
  auto end = held_end_.get_future();
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(end.get(), ContextError::kCanceled) << "the handler sees its client gone";
  EXPECT_TRUE(c.WaitClosed(5s));
  const DrainCounts drained = listener_->Drained();
  EXPECT_EQ(drained.aborted, 1u);
  EXPECT_EQ(drained.answered, 0u);
}

}  // namespace
}  // namespace vantor::httpserver
