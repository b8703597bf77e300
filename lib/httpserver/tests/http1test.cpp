// The HTTP/1.x connection layer, served in-process on a loopback port and spoken to
// with raw bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/manualclock.h"
#include "lib/httpserver/listener.h"
#include "lib/testsupport/childprocess.h"
#include "lib/testsupport/rawhttp.h"

namespace vantor::httpserver {
namespace {

using testsupport::RawConnection;
using testsupport::RoundTrip;
using namespace std::chrono_literals;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What the test handlers saw, for the assertions that cannot be made on the reply.
struct Observed {
  std::promise<ContextError> cancel;
  std::promise<std::string> late_read;
  std::promise<std::string> large_write_error;
  std::atomic<bool> release_hold{false};  // lets the "/hold" handler return
  std::promise<std::string> kept_head;    // what the "/keep" task read from its request
  std::atomic<bool> release_keep{false};  // lets the "/keep" task read it
};

// A page long enough to be streamed, in one write and without a content type.
asio::awaitable<void> Page(ReplyWriter& reply) {
  const std::string page = "<html>" + std::string(20 * 1024, ' ') + "</html>";
  co_await reply.Write(page);
}

// One write of 100 KiB, or (with "?after=") a short streamed start and then that.
asio::awaitable<void> Large(ReplyWriter& reply, Request& request, Observed& observed) {
  if (request.Path() == "/page") {
    co_await Page(reply);
    co_return;
  }
  const std::string start(20 * 1024, 's');
  const std::string large(100 * 1024, 'l');
  if (request.RawQuery() == "after=") co_await reply.Write(start);
  IoResult r = co_await reply.Write(large);
  if (r.error) observed.large_write_error.set_value(r.error.message());
}

// Answers "held" once the test lets it.
asio::awaitable<void> Hold(ReplyWriter& reply, Observed& observed) {
  while (!observed.release_hold.load()) co_await Sleep(5ms);
  co_await reply.Write("held");
}

// Waits until the test lets it, then reports what `head` holds.
asio::awaitable<void> ReadKeptHead(std::shared_ptr<const RequestHead> head, Observed& observed) {
  while (!observed.release_keep.load()) co_await Sleep(5ms);
  observed.kept_head.set_value(head->path + " " + std::string(head->header.Get("X-Tag")));
}

// Answers 201 with a header of its own, leaving a task that reads the request's head
// later.
asio::awaitable<void> Keep(ReplyWriter& reply, Request& request, Observed& observed) {
  asio::co_spawn(co_await asio::this_coro::executor, ReadKeptHead(request.SharedHead(), observed),
                 asio::detached);
  reply.Header().Set("X-Only-Here", "1");
  reply.WriteHeader(201);
  co_await reply.Write("kept");
}

asio::awaitable<void> Route(ReplyWriter& reply, Request& request, Observed& observed) {
  std::string_view path = request.Path();
  if (path == "/echo") {
    std::string body;
    if (Error e = co_await ReadUpTo(request.Body(), body, 1 << 20)) {
      reply.WriteHeader(400);
      co_await reply.Write("read error: " + e.message());
      co_return;
    }
    co_await reply.Write(body);
  } else if (path == "/info") {
    std::string text = std::string(request.Method()) + " " + std::string(request.RequestUri()) +
                       " path=" + std::string(request.Path()) + " query=" + std::string(request.RawQuery()) +
                       " host=" + std::string(request.Host()) + " appid=";
    for (auto v : request.Header().Values("appid")) text += "[" + std::string(v) + "]";
    text += " length=" + std::to_string(request.ContentLength());
    text += " remote=" + std::string(request.RemoteAddr().substr(0, 10));
    co_await reply.Write(text);
  } else if (path == "/big") {
    reply.Header().Set("Content-Type", "application/octet-stream");
    std::string piece(10 * 1024, 'x');
    for (int i = 0; i < 10; ++i) co_await reply.Write(piece);
  } else if (path == "/wait") {
    while (request.Ctx().Err() == ContextError::kNone) co_await Sleep(5ms);
    observed.cancel.set_value(request.Ctx().Err());
  } else if (path == "/hold") {
    co_await Hold(reply, observed);
  } else if (path == "/large" || path == "/page") {
    co_await Large(reply, request, observed);
  } else if (path == "/throw") {
    throw std::runtime_error("handler failed");
  } else if (path == "/nocontent") {
    reply.WriteHeader(204);
    auto r = co_await reply.Write("x");
    reply.Header().Set("X-Late", "1");  // after the status: must not reach the client
    if (r.error) reply.WriteHeader(500);
  } else if (path == "/keep") {
    co_await Keep(reply, request, observed);
  } else if (path == "/late-read") {
    // A task that outlives its request, as the time-out stage's inner task may.
    auto body = request.SharedBody();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [body, &observed]() -> asio::awaitable<void> {
          co_await Sleep(100ms);
          char buffer[64];
          IoResult r = co_await body->Read(buffer);
          observed.late_read.set_value(r.error.message() + "|" + std::string(buffer, r.bytes));
        },
        asio::detached);
    co_await reply.Write("started");
  }
}

class Http1Test : public ::testing::Test {
 protected:
  void SetUp() override { Serve(ListenerOptions{"127.0.0.1:0", "", "", 2}); }

  void Serve(ListenerOptions options) {
    listener_ = std::make_unique<Listener>(
        [this](ReplyWriter& reply, Request& request) { return Route(reply, request, observed_); });
    Error e = listener_->Open(options);
    ASSERT_FALSE(e) << e.message();
    port_ = listener_->Port();
    thread_ = std::thread([this] { result_ = listener_->Run(); });
  }

  void TearDown() override {
    if (listener_) listener_->Stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_FALSE(result_) << result_.message();
  }

  std::string Get(std::string target) { return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

  Observed observed_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  Error result_;
  std::uint16_t port_ = 0;
};

TEST_F(Http1Test, KeepAlivePipeliningAndRequestFields) {
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(
      c.Send("GET /in%66o?a=%41&b HTTP/1.1\r\nHost: example\r\nappId: 7\r\nAPPID:  8 \r\n\r\n"
             "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
             "\r\nGET http://other:1/info HTTP/1.1\r\nHost: ignored\r\n\r\n"));
  auto first = c.ReadReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(
      first->body,
      "GET /in%66o?a=%41&b path=/info query=a=%41&b host=example appid=[7][8] length=-1 remote=127.0.0.1:");
  EXPECT_EQ(first->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(first->Header("Content-Length"), std::to_string(first->body.size()));
  EXPECT_TRUE(first->Header("Date"));

  auto second = c.ReadReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "hello");

  auto third = c.ReadReply();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body.substr(0, 43), "GET http://other:1/info path=/info query= h");
  EXPECT_NE(third->body.find("host=other:1 "), std::string::npos);
  EXPECT_EQ(c.Pending(), "");

  // The connection stays usable.
  ASSERT_TRUE(c.Send(Get("/echo")));
  auto fourth = c.ReadReply();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 200);
  EXPECT_EQ(fourth->body, "");
  EXPECT_EQ(fourth->Header("Content-Length"), "0");
}

// An idle connection holds no input storage: it waits for the socket to become readable
// and takes storage only then, also while a handler runs with nothing buffered. Bytes
// that arrive in those waits (a request after a pause, in pieces, or sent while the
// handler runs) are all read and answered in order.
TEST_F(Http1Test, RequestsArrivingAfterIdleWaits) {
  RawConnection c("127.0.0.1", port_);
  std::this_thread::sleep_for(20ms);  // the connection is waiting for its first byte
  ASSERT_TRUE(c.Send("GET /info HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.Send("st: split\r\n\r\n"));
  auto first = c.ReadReply();
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("host=split "), std::string::npos) << first->body;

  // The next request arrives while the handler of the one before still runs.
  ASSERT_TRUE(c.Send(Get("/hold")));
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nnext"));
  std::this_thread::sleep_for(20ms);
  observed_.release_hold = true;
  auto held = c.ReadReply();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held");
  auto next = c.ReadReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "next");

  // A client that ends its side while the handler runs cancels the request; the reply
  // still reaches it.
  observed_.release_hold = false;
  auto cancelled = observed_.cancel.get_future();
  ASSERT_TRUE(c.Send(Get("/wait")));
  ASSERT_TRUE(c.ShutdownWrite());
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), ContextError::kCanceled);
  auto last = c.ReadReply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(last->Header("Connection"), "close");
}

// A request that arrives whole with its body is watched for what follows while its
// handler runs, with the body still buffered: the next requests (sent after the reply,
// or while the handler runs) are answered in order, and a client that ends its side
// cancels the request.
TEST_F(Http1Test, RequestsArrivingWithTheirBodyAreWatchedForWhatFollows) {
  RawConnection c("127.0.0.1", port_);
  auto post = [](std::string_view path, std::string_view body) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  };
  for (std::string_view body : {"one", "two", "three"}) {
    ASSERT_TRUE(c.Send(post("/echo", body)));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, body);
  }

  ASSERT_TRUE(c.Send(post("/hold", "{}")));
  ASSERT_TRUE(c.Send(post("/echo", "after the held one")));
  observed_.release_hold = true;
  auto held = c.ReadReply();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held");
  auto next = c.ReadReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "after the held one");

  auto cancelled = observed_.cancel.get_future();
  ASSERT_TRUE(c.Send(post("/wait", "{}")));
  ASSERT_TRUE(c.ShutdownWrite());
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), ContextError::kCanceled);
  auto last = c.ReadReply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
}

TEST_F(Http1Test, BodyFraming) {
  // A chunked request body is streamed to the handler; a short reply gets a length.
  auto echoed = RoundTrip("127.0.0.1", port_,
                          "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "hello world");
  EXPECT_FALSE(echoed->chunked);

  // A long reply is streamed in chunks to HTTP/1.1 clients ...
  auto big = RoundTrip("127.0.0.1", port_, Get("/big"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->chunked);
  EXPECT_EQ(big->body, std::string(100 * 1024, 'x'));
  // Its content type is told from the start of the body, also of one streamed at once.
  auto page = RoundTrip("127.0.0.1", port_, Get("/page"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");

  // ... and delimited by closing the connection for HTTP/1.0 clients.
  RawConnection old("127.0.0.1", port_);
  ASSERT_TRUE(old.Send("GET /big HTTP/1.0\r\n\r\n"));
  auto big10 = old.ReadReply();
  ASSERT_TRUE(big10);
  EXPECT_FALSE(big10->chunked);
  EXPECT_FALSE(big10->Header("Content-Length"));
  EXPECT_EQ(big10->body.size(), 100u * 1024);

  // HTTP/1.0 keep-alive is honoured when the length is known.
  RawConnection keep("127.0.0.1", port_);
  ASSERT_TRUE(keep.Send("GET /info HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto kept = keep.ReadReply();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Header("Connection"), "keep-alive");
  ASSERT_TRUE(keep.Send("HEAD /info HTTP/1.0\r\n\r\n"));
  auto head = keep.ReadReply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->Header("Content-Length"));
  EXPECT_TRUE(keep.WaitClosed()) << "HTTP/1.0 without keep-alive closes";
  EXPECT_EQ(keep.Pending(), "") << "a HEAD reply carries no body";

  // A status without a body refuses body bytes, and the header block is fixed by the status.
  auto none = RoundTrip("127.0.0.1", port_, Get("/nocontent"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_FALSE(none->Header("Content-Length"));
  EXPECT_FALSE(none->Header("X-Late"));
}

TEST_F(Http1Test, ExpectContinue) {
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.ReadReply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "abc");
}

TEST_F(Http1Test, BadInputIsRefusedAndNeverMixesRequests) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage line", "GARBAGE\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n", 400},
      {"control byte in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"version 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
      {"oversized header", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431},
      {"oversized line", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /info HTTP/1.1\r\nHost: a\r\n\r\n",
       400},
      {"chunked and length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
       "0\r\n\r\nGET /info HTTP/1.1\r\nHost: a\r\n\r\n",
       400},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nxxxx", 501},
      {"coding before chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"coding in 1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"bad expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", 417},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk without its line end",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\nGET /info "
       "HTTP/1.1\r\nHost: a\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    RawConnection connection("127.0.0.1", port_);
    ASSERT_TRUE(connection.Send(c.request)) << c.name;
    auto reply = connection.ReadReply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
    EXPECT_TRUE(connection.WaitClosed()) << c.name;
    EXPECT_EQ(connection.Pending().find("HTTP/1.1"), std::string::npos)
        << c.name << ": a second reply followed";
  }
  auto after = RoundTrip("127.0.0.1", port_, Get("/info"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(Http1Test, ClientGoingAwayCancelsTheRequestContext) {
  auto cancelled = observed_.cancel.get_future();
  {
    RawConnection c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send(Get("/wait")));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cancelled.wait_for(0s), std::future_status::timeout) << "cancelled while the client waits";
  }
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), ContextError::kCanceled);
}

TEST_F(Http1Test, FailingHandlerGets500AndTheServerGoesOn) {
  auto failed = RoundTrip("127.0.0.1", port_, Get("/throw"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->Header("Connection"), "close");
  auto after = RoundTrip("127.0.0.1", port_, Get("/info"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(Http1Test, TaskOutlivingItsRequestCannotReadTheNextOne) {
  auto late = observed_.late_read.get_future();
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("POST /late-read HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01234"));
  auto first = c.ReadReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "started");
  // The rest of the body and the next request arrive while the task is still waiting.
  ASSERT_TRUE(c.Send("56789POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nsecond"));
  auto second = c.ReadReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "second");
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(late.get(), "http: invalid Read on closed Body|");
}

// Connections whose reply budget is smaller than one large write.
class SmallReplyBudgetTest : public Http1Test {
 protected:
  void SetUp() override {
    ListenerOptions options{"127.0.0.1:0", "", "", 1};
    options.reply_budget = 64 * 1024;
    Serve(options);
  }
};

TEST_F(SmallReplyBudgetTest, ALargeReplyOverTheBudgetIsRefused) {
  // Not begun yet: a short 503 instead, then the connection closes.
  RawConnection c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send(Get("/large") + Get("/info")));
  auto refused = c.ReadReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Service Unavailable\n");
  EXPECT_EQ(refused->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  auto error = observed_.large_write_error.get_future();
  ASSERT_EQ(error.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(error.get(), "http: reply memory for slow clients is used up");

  // Under way: it cannot be finished, so the connection ends before the last chunk.
  RawConnection streamed("127.0.0.1", port_);
  ASSERT_TRUE(streamed.Send(Get("/large?after=")));
  EXPECT_FALSE(streamed.ReadReply());
  EXPECT_TRUE(streamed.WaitClosed());

  // Small replies are not counted and the budget is whole again.
  auto after = RoundTrip("127.0.0.1", port_, Get("/info"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Served on one event loop, so that every connection takes its request objects from the
// same thread's pools.
class OneLoopTest : public Http1Test {
 protected:
  void SetUp() override { Serve(ListenerOptions{"127.0.0.1:0", "", "", 1}); }
};

// A connection that waits for its next request gives its request objects back for other
// connections to use; nothing of one request reaches another, and a head that a task
// still holds is not handed out again.
TEST_F(OneLoopTest, RequestObjectsPassBetweenConnectionsWithNothingCarriedOver) {
  auto kept = observed_.kept_head.get_future();
  RawConnection a("127.0.0.1", port_);
  ASSERT_TRUE(a.Send("GET /keep HTTP/1.1\r\nHost: t\r\nX-Tag: first\r\n\r\n"));
  auto first = a.ReadReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->Header("X-Only-Here"), "1");

  const std::string others[] = {
      "GET /info HTTP/1.1\r\nHost: b\r\nX-Tag: second\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: b\r\nContent-Length: 3\r\n\r\nabc",
      "GET /nocontent HTTP/1.1\r\nHost: b\r\n\r\n",
  };
  const std::string expected[] = {
      "GET /info path=/info query= host=b appid= length=-1 remote=127.0.0.1:", "abc", ""};
  const int statuses[] = {200, 200, 204};
  for (int round = 0; round < 2; ++round) {
    RawConnection b("127.0.0.1", port_);
    for (std::size_t i = 0; i < std::size(others); ++i) {
      SCOPED_TRACE(others[i]);
      ASSERT_TRUE(b.Send(others[i]));
      auto reply = b.ReadReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, statuses[i]);
      EXPECT_EQ(reply->body, expected[i]);
      EXPECT_FALSE(reply->Header("X-Only-Here"));
      EXPECT_FALSE(reply->Header("X-Late"));
    }
  }
  // The first connection, idle meanwhile, is served as before.
  ASSERT_TRUE(a.Send(Get("/echo")));
  auto again = a.ReadReply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_FALSE(again->Header("X-Only-Here"));

  observed_.release_keep = true;
  ASSERT_EQ(kept.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(kept.get(), "/keep first");
}

// A kept connection waiting for its next request, on one loop so that the faults meet
// the request objects the other connections then use: an end, a reset, garbage or a
// header block that stops halfway each end that connection alone.
TEST_F(OneLoopTest, FaultsOfAnIdleKeptConnection) {
  enum class Fault { kHalfClose, kReset, kGarbage, kStalledHead };
  for (Fault fault : {Fault::kHalfClose, Fault::kReset, Fault::kGarbage, Fault::kStalledHead}) {
    SCOPED_TRACE(static_cast<int>(fault));
    RawConnection c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send(Get("/info")));
    ASSERT_TRUE(c.ReadReply());
    RawConnection other("127.0.0.1", port_);
    switch (fault) {
      case Fault::kHalfClose:
        ASSERT_TRUE(c.ShutdownWrite());
        EXPECT_TRUE(c.WaitClosed());
        EXPECT_EQ(c.Pending(), "");
        break;
      case Fault::kReset:
        c.Reset();
        break;
      case Fault::kGarbage: {
        ASSERT_TRUE(c.Send("GARBAGE\r\n\r\n"));
        auto refused = c.ReadReply();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
        EXPECT_TRUE(c.WaitClosed());
        break;
      }
      case Fault::kStalledHead:
        // Half a request, then silence: the connection waits for the rest, others go on.
        ASSERT_TRUE(c.Send("GET /info HTTP/1.1\r\nHost: st"));
        break;
    }
    ASSERT_TRUE(other.Send("GET /info HTTP/1.1\r\nHost: other\r\nX-Tag: x\r\n\r\n"));
    auto served = other.ReadReply();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_NE(served->body.find("host=other "), std::string::npos) << served->body;
    if (fault == Fault::kStalledHead) {
      ASSERT_TRUE(c.Send("alled\r\n\r\n"));
      auto late = c.ReadReply();
      ASSERT_TRUE(late);
      EXPECT_NE(late->body.find("host=stalled "), std::string::npos) << late->body;
    }
  }
}

TEST(Listener, AddressAndTlsErrors) {
  struct Case {
    ListenerOptions options;
    std::string error;
  };
  const Case cases[] = {
      {{"::1:0", "", "", 1}, "listen tcp: address ::1:0: too many colons in address"},
      {{"127.0.0.1", "", "", 1}, "listen tcp: address 127.0.0.1: missing port in address"},
      {{"127.0.0.1:70000", "", "", 1}, "listen tcp: address 127.0.0.1:70000: invalid port"},
      {{"127.0.0.1:-1", "", "", 1}, "listen tcp: address 127.0.0.1:-1: invalid port"},
      {{"127.0.0.1:0", "/nonexistent/cert.pem", "", 1},
       "open /nonexistent/cert.pem: No such file or directory"},
      {{"127.0.0.1:0", "", "/nonexistent/key.pem", 1}, "open : No such file or directory"},
  };
  for (const Case& c : cases) {
    Listener listener([](ReplyWriter&, Request&) -> asio::awaitable<void> { co_return; });
    EXPECT_EQ(listener.Open(c.options).message(), c.error) << c.options.address;
  }

  // A port in use.
  Listener first([](ReplyWriter&, Request&) -> asio::awaitable<void> { co_return; });
  ASSERT_FALSE(first.Open({"127.0.0.1:0", "", "", 1}));
  Listener second([](ReplyWriter&, Request&) -> asio::awaitable<void> { co_return; });
  std::string busy = "127.0.0.1:" + std::to_string(first.Port());
  EXPECT_EQ(second.Open({busy, "", "", 1}).message(),
            "listen tcp " + busy + ": bind: Address already in use");
}

class TlsTest : public Http1Test {
 protected:
  // Waits (10 s at most) until the listener counts no connection.
  bool AwaitNoConnections() {
    for (int i = 0; i < 2000 && listener_->Connections() != 0; ++i) std::this_thread::sleep_for(5ms);
    return listener_->Connections() == 0;
  }

  void SetUp() override {
    MakeCertificate();
    Serve(ListenerOptions{"127.0.0.1:0", cert_, key_, 1});
  }

  void MakeCertificate() {
    const testsupport::CertificateFiles files = testsupport::MakeSelfSignedCertificate(dir_);
    ASSERT_FALSE(files.cert.empty());
    cert_ = files.cert;
    key_ = files.key;
  }

  testsupport::TempDir dir_;
  std::string cert_, key_;
};

// What a TLS client that offers exactly one protocol version sees of its handshake.
struct Handshake {
  int offered = 0;     // the version its hello offered
  bool done = false;   // the handshake succeeded
  int negotiated = 0;  // then, the version agreed on
  int alert = -1;      // else the alert the server sent, if any
};

// Connects to 127.0.0.1:`port` and shakes hands offering only `version`. The security
// level is 0 so that the client itself allows the old versions: what is refused is
// refused by the server.
Handshake HandshakeOffering(std::uint16_t port, int version) {
  Handshake seen;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{10, 0};  // a server that never answers fails the handshake
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot connect to port " << port;
    return seen;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_msg_callback_arg(ssl, &seen);
  SSL_set_msg_callback(ssl, [](int write, int, int type, const void* buf, std::size_t len, SSL*, void* arg) {
    auto* seen = static_cast<Handshake*>(arg);
    const auto* bytes = static_cast<const unsigned char*>(buf);
    if (write && type == SSL3_RT_HANDSHAKE && len >= 6 && bytes[0] == SSL3_MT_CLIENT_HELLO)
      seen->offered = bytes[4] << 8 | bytes[5];
    if (!write && type == SSL3_RT_ALERT && len >= 2) seen->alert = bytes[1];
  });
  seen.done = SSL_connect(ssl) == 1;
  if (seen.done) seen.negotiated = SSL_version(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return seen;
}

TEST_F(TlsTest, ServesHttp11OverTls12AndLater) {
  std::string url = "https://127.0.0.1:" + std::to_string(port_);
  std::string out = testsupport::CommandOutput("curl -sk -v --http1.1 " + url + "/info?q=1 2>&1");
  EXPECT_NE(out.find("ALPN: server accepted http/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /info?q=1 path=/info query=q=1"), std::string::npos) << out;

  // Clients that offer only TLS 1.0 or 1.1 get the server's protocol-version alert.
  const struct {
    int version;
    bool accepted;
  } versions[] = {
      {TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
  for (const auto& v : versions) {
    SCOPED_TRACE(v.version);
    const Handshake seen = HandshakeOffering(port_, v.version);
    EXPECT_EQ(seen.offered, std::min(v.version, TLS1_2_VERSION)) << "a TLS 1.3 hello says 1.2";
    EXPECT_EQ(seen.done, v.accepted);
    if (v.accepted) {
      EXPECT_EQ(seen.negotiated, v.version);
    } else {
      EXPECT_EQ(seen.alert, SSL_AD_PROTOCOL_VERSION);
    }
  }

  // A key that does not belong to the certificate.
  std::string other_key = dir_.Path() + "/other.pem";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + other_key +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  auto mismatch = MakeTlsContext(cert_, other_key);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "tls: private key does not match public key");
}

// Clients that misbehave once the handshake is done (tests/tlscases.py): each ends its own
// connection only, and the next client is served.
TEST_F(TlsTest, FaultyClientsEndOnlyTheirOwnConnection) {
  const struct {
    const char* name;
    std::vector<std::string> expected;  // lines the case prints
  } cases[] = {
      {"garbage_record", {"first HTTP/1.1 200 OK", "closed yes"}},
      {"not_tls_after_hello", {"closed yes"}},
      {"reset_mid_request", {"reset done"}},
      {"half_close", {"status HTTP/1.1 200 OK", "body yes"}},
      {"slow_reader", {"status HTTP/1.1 200 OK", "payload 102400"}},
      {"record_holds_next_request", {"replies 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = testsupport::CommandOutput("/usr/bin/python3 " + testsupport::SourceDir() +
                                                       "/lib/httpserver/tests/tlscases.py " +
                                                       std::to_string(port_) + " " + c.name + " 2>&1");
    for (const std::string& line : c.expected) EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
    const std::string served = testsupport::CommandOutput(
        "curl -sk --max-time 10 --http1.1 https://127.0.0.1:" + std::to_string(port_) + "/info 2>&1");
    EXPECT_NE(served.find("GET /info path=/info"), std::string::npos) << served;
  }
  EXPECT_TRUE(AwaitNoConnections());
}

// The first flight of a real TLS client: its ClientHello, made over memory buffers.
std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
  EXPECT_EQ(SSL_get_error(ssl, SSL_connect(ssl)), SSL_ERROR_WANT_READ);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// A TLS listener on a manual clock that lets three handshakes be pending at once.
class HandshakeBoundTest : public TlsTest {
 protected:
  static constexpr std::chrono::milliseconds kTimeout{10000};

  void SetUp() override {
    MakeCertificate();
    ListenerOptions options{"127.0.0.1:0", cert_, key_, 1};
    options.clock = &clock_;
    options.handshake_timeout = kTimeout;
    options.max_pending_handshakes = 3;
    Serve(options);
  }

  void TearDown() override {
    TlsTest::TearDown();
    listener_.reset();  // its timers belong to the clock
  }

  // Waits (10 s at most) until the listener counts `n` connections.
  bool AwaitConnections(std::size_t n) {
    for (int i = 0; i < 2000 && listener_->Connections() != n; ++i) std::this_thread::sleep_for(5ms);
    return listener_->Connections() == n;
  }

  // A connection that sent a ClientHello and has the server's answer, then goes quiet.
  std::unique_ptr<RawConnection> FrozenAfterHello() {
    auto c = std::make_unique<RawConnection>("127.0.0.1", port_);
    EXPECT_TRUE(c->Send(ClientHello()));
    EXPECT_TRUE(c->Peek(1)) << "the server answers the hello";
    return c;
  }

  bool Served() {
    const std::string out = testsupport::CommandOutput(
        "curl -sk --max-time 10 --http1.1 https://127.0.0.1:" + std::to_string(port_) + "/info 2>&1");
    return out.find("GET /info path=/info") != std::string::npos;
  }

  ManualClock clock_;
};

TEST_F(HandshakeBoundTest, HandshakesThatStallAreClosedAtTheTimeOut) {
  RawConnection silent("127.0.0.1", port_);
  auto hello = FrozenAfterHello();
  ASSERT_TRUE(AwaitConnections(2));

  clock_.Advance(kTimeout - 1ms);
  EXPECT_TRUE(Served()) << "other clients are served meanwhile";
  EXPECT_FALSE(silent.WaitClosed(50ms));
  EXPECT_FALSE(hello->WaitClosed(50ms));

  clock_.Advance(1ms);
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(hello->WaitClosed());
  EXPECT_TRUE(AwaitConnections(0));

  // The time-out ran from acceptance: a completed handshake is not cut later.
  RawConnection served("127.0.0.1", port_);
  const Handshake seen = HandshakeOffering(port_, TLS1_3_VERSION);
  EXPECT_TRUE(seen.done);
}

TEST_F(HandshakeBoundTest, PendingHandshakesAreCappedAndEveryEndFreesAPlace) {
  // Each way a pending handshake can end gives its place back.
  const struct {
    const char* name;
    bool hello;  // the victim sends its ClientHello first
    std::function<void(RawConnection&)> end;
  } ends[] = {
      {"client closes", false, [](RawConnection& c) { c.Close(); }},
      {"client resets", true, [](RawConnection& c) { c.Reset(); }},
      {"client half-closes", true, [](RawConnection& c) { c.ShutdownWrite(); }},
      {"client sends garbage", false, [](RawConnection& c) { c.Send(std::string(64, '\x01')); }},
      {"time-out", true, [this](RawConnection&) { clock_.Advance(kTimeout); }},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    auto frozen = FrozenAfterHello();
    RawConnection silent("127.0.0.1", port_);
    RawConnection victim("127.0.0.1", port_);
    if (end.hello) {
      ASSERT_TRUE(victim.Send(ClientHello()));
    }
    ASSERT_TRUE(AwaitConnections(3));

    RawConnection over("127.0.0.1", port_);
    over.Send(ClientHello());
    EXPECT_TRUE(over.WaitClosed(2s)) << "a connection over the cap is closed at once";
    EXPECT_TRUE(over.Pending().empty()) << "without a word of TLS";

    end.end(victim);
    if (std::string_view(end.name) != "time-out") {
      ASSERT_TRUE(AwaitConnections(2));
      EXPECT_TRUE(HandshakeOffering(port_, TLS1_3_VERSION).done) << "the freed place serves a real handshake";
      frozen->Close();
      silent.Close();
    }
    ASSERT_TRUE(AwaitConnections(0));
  }

  // Stopping the listener closes the handshakes still pending at once: they have taken
  // no request to answer.
  auto a = FrozenAfterHello();
  RawConnection b("127.0.0.1", port_);
  ASSERT_TRUE(AwaitConnections(2));
  listener_->Stop();
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  thread_.join();
  const DrainCounts drained = listener_->Drained();
  EXPECT_EQ(drained.open_at_start, 2u);
  EXPECT_EQ(drained.aborted, 0u);
}

}  // namespace
}  // namespace vantor::httpserver
