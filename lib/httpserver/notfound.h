// The answer for requests that match no route, and the guard writer around it.
#pragma once

#include "lib/httpserver/handler.h"
#include "lib/httpserver/replywriter.h"

namespace vantor::httpserver {

// Lets only the first status reach the wrapped reply: later WriteHeader calls, and a
// WriteHeader after body bytes were written, are dropped silently. Everything else is
// passed through.
class GuardWriter final : public ReplyWriter {
 public:
  explicit GuardWriter(ReplyWriter& inner) noexcept : inner_(inner) {}

  HeaderMap& Header() override { return inner_.Header(); }
  asio::awaitable<IoResult> Write(std::string_view data) override {
    wrote_ = true;
    return inner_.Write(data);
  }
  bool CanFlush() const noexcept override { return inner_.CanFlush(); }
  asio::awaitable<Error> Flush() override { return inner_.Flush(); }
  Error Push(std::string_view target) override { return inner_.Push(target); }

 protected:
  void DoWriteHeader(int status, std::source_location where) override {
    if (wrote_) return;
    wrote_ = true;
    inner_.WriteHeader(status, where);
  }

 private:
  ReplyWriter& inner_;
  bool wrote_ = false;
};

// Replies 404 with "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff" and the body "404 page not found\n".
asio::awaitable<void> NotFoundReply(ReplyWriter& reply, Request& request);

}  // namespace vantor::httpserver
