// Small fakes for unit tests of the pipeline stages: a recording reply, requests made
// from parts, and ways to run a handler to its end, on the real clock or on one the test
// moves.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/awaitable.h"
#include "lib/base/manualclock.h"
#include "lib/httpserver/bodycopy.h"
#include "lib/httpserver/handler.h"
#include "lib/testsupport/logcapture.h"

namespace vantor::httpserver::stagetest {

// A reply that keeps what reaches it. Like the server's writer, the first status decides.
class RecordingReply final : public ReplyWriter {
 public:
  HeaderMap& Header() override { return header; }
  asio::awaitable<IoResult> Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    writes.push_back(data.data());
    co_return IoResult{data.size(), Error()};
  }

  HeaderMap header;
  int status = 0;  // 0 until set
  int status_calls = 0;
  std::string body;
  std::vector<const char*> writes;  // where the bytes of each write were

 protected:
  void DoWriteHeader(int code, std::source_location) override {
    ++status_calls;
    if (status == 0) status = code;
  }
};

struct RequestParts {
  // The default parts with these headers.
  static RequestParts WithHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    RequestParts parts;
    parts.headers = std::move(headers);
    return parts;
  }

  std::string method = "POST";
  std::string target = "/vantor/getBaseGoodsStandClassify";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  std::string remote_addr = "127.0.0.1:40000";
};

// A request with a cancellable context on `clock` (its scope stands for the client's
// connection).
inline Request MakeRequest(const RequestParts& parts = {}, const Clock& clock = RealClock()) {
  auto head = std::make_shared<RequestHead>();
  head->method = parts.method;
  head->target = parts.target;
  head->path = parts.target.substr(0, parts.target.find('?'));
  head->host = "gateway.test";
  head->remote_addr = parts.remote_addr;
  head->chunked = parts.chunked;
  head->content_length = parts.chunked ? -1 : static_cast<std::int64_t>(parts.body.size());
  for (const auto& [name, value] : parts.headers) head->header.Add(name, value);
  // The reader views the body text, which the head's owner below keeps alive.
  auto body_text = std::make_shared<std::string>(parts.body);
  auto reader = std::make_shared<BytesBodyReader>(*body_text);
  std::shared_ptr<BodyReader> body(reader.get(), [reader, body_text](BodyReader*) {});
  return Request(std::move(head), std::move(body), Context(clock).WithCancel());
}

// Runs `handler` on a fresh event loop until everything it started has finished. An
// exception that escapes the handler is returned.
inline std::exception_ptr RunToEnd(const Handler& handler, ReplyWriter& reply, Request& request) {
  asio::io_context loop(1);
  std::exception_ptr failure;
  asio::co_spawn(loop, handler(reply, request), [&](std::exception_ptr e) { failure = e; });
  loop.run();
  return failure;
}

// Runs `loop` until everything on it has finished, moving `clock` forward a millisecond
// at a time while work waits for it (for at most `limit` of clock time).
inline void RunLoopOn(ManualClock& clock, asio::io_context& loop,
                      std::chrono::nanoseconds limit = std::chrono::minutes(10)) {
  const auto until = clock.Now() + limit;
  for (;;) {
    loop.restart();
    loop.poll();
    if (loop.stopped() || clock.Now() >= until) return;
    clock.Advance(std::chrono::milliseconds(1));
  }
}

// RunToEnd on `clock`: time passes only while everything on the loop waits.
inline std::exception_ptr RunToEndOn(ManualClock& clock, const Handler& handler, ReplyWriter& reply,
                                     Request& request) {
  asio::io_context loop(1);
  std::exception_ptr failure;
  asio::co_spawn(loop, handler(reply, request), [&](std::exception_ptr e) { failure = e; });
  RunLoopOn(clock, loop);
  return failure;
}

// Waits `span` of `clock`'s time on the current coroutine's loop.
inline asio::awaitable<void> Sleep(const Clock& clock, std::chrono::nanoseconds span) {
  std::unique_ptr<ClockTimer> timer = clock.NewTimer(co_await asio::this_coro::executor);
  auto park = [&](ParkedCoroutine resume) {
    timer->WaitUntil(clock.Now() + span, [resume = std::move(resume)]() mutable { std::move(resume)(); });
  };
  co_await Park(park);
}

// Lets the loop run other work once before going on.
inline asio::awaitable<void> Yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

using testsupport::CapturedOutput;
using testsupport::CaptureLogs;
using testsupport::LinesWith;

}  // namespace vantor::httpserver::stagetest
