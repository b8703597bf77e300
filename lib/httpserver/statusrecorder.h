// A reply writer that passes everything through and remembers the status.
#pragma once

#include <string>

#include "lib/httpserver/replywriter.h"

namespace vantor::httpserver {

// Wraps a reply: header access, writes, flushes and pushes go to the wrapped writer; the
// last status set through it is kept (a write without a status counts as 200). Lives on
// the stack of the stage that made it.
class StatusRecorder final : public ReplyWriter {
 public:
  // `initial` is the status reported until one is set (200 for the access log, 0 for the
  // breaker and shedding stages). With `copy_body`, every body byte written is also kept.
  StatusRecorder(ReplyWriter& inner, int initial, bool copy_body = false) noexcept
      : inner_(inner), status_(initial), copy_body_(copy_body) {}

  int Status() const noexcept { return status_; }
  // The body bytes written through this recorder (only with `copy_body`).
  const std::string& Body() const noexcept { return body_; }

  HeaderMap& Header() override { return inner_.Header(); }
  asio::awaitable<IoResult> Write(std::string_view data) override;
  bool CanFlush() const noexcept override { return inner_.CanFlush(); }
  // Passed on when the wrapped writer can flush; otherwise nothing happens.
  asio::awaitable<Error> Flush() override;
  Error Push(std::string_view target) override { return inner_.Push(target); }

 protected:
  void DoWriteHeader(int status, std::source_location where) override;

 private:
  ReplyWriter& inner_;
  int status_;
  bool wrote_header_ = false;
  bool copy_body_;
  std::string body_;
};

}  // namespace vantor::httpserver
