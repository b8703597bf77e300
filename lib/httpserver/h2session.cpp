#include "lib/httpserver/h2session.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "lib/base/awaitable.h"
#include "lib/base/diagline.h"
#include "lib/httpserver/clientgone.h"
#include "lib/httpserver/connectionbody.h"
#include "lib/httpserver/httpdate.h"
#include "lib/httpserver/lingeringclose.h"
#include "lib/httpserver/replyheaders.h"
#include "lib/httpserver/requestparser.h"
#include "lib/httpserver/sniff.h"
#include "lib/httpserver/statustext.h"

namespace vantor::httpserver {
namespace {

// Per header field, what the header list size counts besides name and value.
constexpr std::size_t kFieldOverhead = 32;
// A header block that decodes to more than this many times the limit is an attack.
constexpr std::size_t kHeaderBombFactor = 4;

constexpr std::string_view kStreamClosed = "http2: stream closed";
constexpr std::string_view kClosedBody = "http: invalid Read on closed Body";

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

nghttp2_nv Field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

void AppendLower(std::string& out, std::string_view name) {
  for (char c : name) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c);
}

void Resume(std::optional<ParkedCoroutine>& waiter) {
  if (!waiter) return;
  ParkedCoroutine handler = std::move(*waiter);
  waiter.reset();
  // Never inside the library or the caller's own step: the waiting task runs later.
  asio::post(std::move(handler));
}

// A header block under construction: the fields' text in one buffer, the entries
// pointing into it built once the text is complete.
class FieldList final {
 public:
  void Add(std::string_view name, std::string_view value) {
    spans_.push_back({text_.size(), name.size(), 0, 0});
    AppendLower(text_, name);
    spans_.back().value_at = text_.size();
    AppendHeaderValue(text_, value);
    spans_.back().value_size = value.size();
  }
  void Clear() noexcept {
    text_.clear();
    spans_.clear();
  }
  bool Empty() const noexcept { return spans_.empty(); }
  // Appends the fields as nghttp2 entries; valid while the list is unchanged.
  void AppendTo(std::vector<nghttp2_nv>& out) const {
    for (const Span& s : spans_)
      out.push_back(Field(std::string_view(text_).substr(s.name_at, s.name_size),
                          std::string_view(text_).substr(s.value_at, s.value_size)));
  }

 private:
  struct Span {
    std::size_t name_at, name_size, value_at, value_size;
  };
  std::string text_;
  std::vector<Span> spans_;
};

}  // namespace

// One stream: the request as it arrives, the handler's reply as it leaves, and what
// links the two to the session. Owned by the session while it holds the stream and by
// the handler's task while that runs; everything happens on the session's executor.
class H2Exchange final : public ReplyWriter,
                         public BodySource,
                         public std::enable_shared_from_this<H2Exchange> {
 public:
  enum class Phase : std::uint8_t {
    kHeaders,  // the request's header block is arriving
    kWaiting,  // complete, waiting for a handler slot
    kRunning,  // its handler runs
    kDone,     // the handler returned, or the request was answered without one
  };

  H2Exchange(H2Session& session, std::int32_t stream_id) : session_(&session), id_(stream_id) {
    head_.proto_major = 2;
    head_.proto_minor = 0;
    head_.remote_addr = session.remote_addr_;
  }

  // --- the request as it arrives -------------------------------------------------------

  // One field of the request's header block (or of its trailers: counted, not kept).
  // False when the block has turned into an attack.
  bool OnField(std::string_view name, std::string_view value, bool trailers) {
    header_bytes_ += name.size() + value.size() + kFieldOverhead;
    const std::size_t limit = session_->limits_.max_header_list_size;
    if (header_bytes_ > limit * kHeaderBombFactor) return false;
    if (header_bytes_ > limit) {
      if (!trailers) Refuse(431, "Request Header Fields Too Large");
      return true;
    }
    if (trailers || refusal_status_ != 0) return true;
    if (!name.empty() && name.front() == ':') {
      if (name == ":method") {
        head_.method.assign(value);
      } else if (name == ":path") {
        head_.target.assign(value);
      } else if (name == ":authority") {
        head_.host.assign(value);
        saw_authority_ = true;
      }
      return true;
    }
    if (name == "host") {
      if (!saw_authority_) head_.host.assign(value);
      return true;
    }
    if (name == "cookie") {
      // A client may split one Cookie header into several fields; handlers see one.
      if (!cookie_.empty()) cookie_.append("; ");
      cookie_.append(value);
      return true;
    }
    if (name == "content-length") head_.content_length = ParseContentLength(value);
    head_.header.Add(name, value);
    return true;
  }

  // The request's header block is complete: queues the request for a handler, or
  // answers it at once when it cannot be served.
  void OnHeadersDone() {
    if (!cookie_.empty()) head_.header.Add("Cookie", cookie_);
    std::string host_in_target;
    const bool origin_form =
        head_.target.starts_with('/') || (head_.target == "*" && head_.method == "OPTIONS");
    if (refusal_status_ == 0 &&
        (!origin_form || !ParseRequestTarget(head_.target, head_.path, head_.raw_query, host_in_target)))
      Refuse(400, "Bad Request: malformed request target");
    if (refusal_status_ != 0) {
      phase_ = Phase::kDone;
      AnswerRefusal();
      return;
    }
    session_->Enqueue(*this);
  }

  void OnData(const std::uint8_t* data, std::size_t size) {
    if (phase_ == Phase::kDone) {
      // Nobody will read it: the connection's window opens again at once, so other
      // streams go on, while this stream's stays closed once the client has filled it.
      nghttp2_session_consume_connection(session_->session_, size);
      return;
    }
    if (in_at_ == in_.size()) {
      in_.clear();
      in_at_ = 0;
    } else if (in_at_ >= in_.size() / 2) {
      in_.erase(0, in_at_);
      in_at_ = 0;
    }
    in_.append(reinterpret_cast<const char*>(data), size);
    unconsumed_ += size;
    Resume(reader_);
  }

  void OnRemoteEnd() {
    remote_ended_ = true;
    Resume(reader_);
  }

  // nghttp2 has closed the stream (`code` is the reset's error code, or NO_ERROR).
  void OnClose(std::uint32_t code) {
    stream_open_ = false;
    if (unconsumed_ != 0) {
      // What the handler has not read of a closed stream no longer holds the connection's
      // window.
      nghttp2_session_consume_connection(session_->session_, unconsumed_);
      unconsumed_ = 0;
    }
    if (code != NGHTTP2_NO_ERROR || !remote_ended_) {
      in_.clear();
      in_at_ = 0;
    }
    if (!reply_sent_) ClientGone();
    Resume(reader_);
    Resume(writer_);
  }

  // The client will not see the reply: the request's context is cancelled (later, not
  // inside the library; a handler that has returned by then is not touched).
  void ClientGone() {
    if (phase_ != Phase::kRunning) return;
    asio::post(session_->executor_, [self = shared_from_this()] { self->gone_.Fire(); });
  }

  // The transport is gone.
  void Detach() {
    if (phase_ == Phase::kRunning) gone_.Fire();
    session_ = nullptr;
    stream_open_ = false;
    in_.clear();
    in_at_ = 0;
    unconsumed_ = 0;
    Resume(reader_);
    Resume(writer_);
  }

  // --- running the handler ---------------------------------------------------------------

  static asio::awaitable<void> Run(const Handler& root, std::shared_ptr<H2Exchange> self, Context ctx) {
    Request request(std::shared_ptr<const RequestHead>(self, &self->head_),
                    std::shared_ptr<BodyReader>(self, &self->body_), std::move(ctx));
    std::string failure;
    try {
      co_await root(*self, request);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    self->HandlerDone(failure);
  }

  void Start(const Handler& root) {
    phase_ = Phase::kRunning;
    head_request_ = head_.method == "HEAD";
    body_.Attach(this);
    Context ctx = gone_.Arm(session_->base_, !stream_open_);
    asio::co_spawn(session_->executor_, Run(root, shared_from_this(), std::move(ctx)), asio::detached);
  }

  void HandlerDone(const std::string& failure) {
    phase_ = Phase::kDone;
    body_.Detach();
    gone_.Disarm();
    H2Session* session = session_;
    if (session == nullptr) return;
    if (!failure.empty()) {
      WriteDiagnosticLine("http2: panic serving " + session->remote_addr_ + ": " + failure);
      // A reply refused for memory keeps its 503 (or its reset).
      if (!refused_ && !Replace(kFailedHandlerStatus, kFailedHandlerBody)) Reset(NGHTTP2_INTERNAL_ERROR);
    }
    Finish();
    // What the handler left unread is dropped, and the client is asked to stop sending
    // the rest once the reply is complete.
    DropInput();
    Resume(reader_);
    session->HandlerDone();
    if (!stream_open_) session->Untrack(*this);
    session->OutputReady();
  }

  // --- BodySource ------------------------------------------------------------------------

  asio::awaitable<IoResult> ReadBody(std::span<char> buffer) override {
    auto keep_alive = shared_from_this();
    for (;;) {
      if (phase_ == Phase::kDone) co_return IoResult{0, Error(std::string(kClosedBody))};
      if (in_at_ < in_.size()) {
        const std::size_t n = std::min(buffer.size(), in_.size() - in_at_);
        std::memcpy(buffer.data(), in_.data() + in_at_, n);
        in_at_ += n;
        Consume(n);
        co_return IoResult{n, Error()};
      }
      if (remote_ended_) co_return IoResult{};
      if (session_ == nullptr || !stream_open_) co_return IoResult{0, Error(std::string(kStreamClosed))};
      auto park = [this](ParkedCoroutine handler) { reader_.emplace(std::move(handler)); };
      co_await Park(park);
    }
  }

  // --- ReplyWriter -----------------------------------------------------------------------

  HeaderMap& Header() override { return header_; }

  asio::awaitable<IoResult> Write(std::string_view data) override {
    auto keep_alive = shared_from_this();
    if (finished_) co_return IoResult{0, Error("http: write after the handler returned")};
    if (refused_) co_return IoResult{0, Error(std::string(kReplyMemoryRefusal))};
    if (session_ == nullptr || !stream_open_) co_return IoResult{0, Error(std::string(kStreamClosed))};
    if (status_ == 0) DoWriteHeader(200, std::source_location::current());
    if (!StatusAllowsBody(status_))
      co_return IoResult{0, Error("http: request method or response status code does not allow body")};
    if (facts_.declared_length >= 0 &&
        written_ + data.size() > static_cast<std::uint64_t>(facts_.declared_length))
      co_return IoResult{0, Error("http: wrote more than the declared Content-Length")};
    written_ += data.size();
    if (head_request_) {
      // Nothing is sent for HEAD; the start is kept to label the content type.
      if (out_.size() < kSniffLength)
        out_.append(data.substr(0, std::min(data.size(), kSniffLength - out_.size())));
      co_return IoResult{data.size(), Error()};
    }
    if (out_at_ != 0 && out_at_ >= out_.size() / 2) {
      out_.erase(0, out_at_);
      out_at_ = 0;
    }
    if (Unsent() + data.size() < kReplyHoldBytes) {
      out_.append(data);
      co_return IoResult{data.size(), Error()};
    }
    // The reply is streamed: what is held and then `data`, straight from the caller's
    // buffer while the caller waits, so a large reply is held once (by its writer), not
    // copied. A slow client keeps it held until it has taken it, so large ones count
    // against the connections' common budget.
    ReplyBudget::Share share;
    const std::size_t size = Unsent() + data.size();
    if (size >= kCountedReplyBytes) {
      share = session_->budget_.Take(size);
      if (!share) co_return IoResult{0, RefuseForMemory()};
    }
    lent_ = data;
    lent_at_ = 0;
    if (!committed_) Commit(false);
    SendMore();
    while (Unsent() != 0 && session_ != nullptr && stream_open_) {
      auto park = [this](ParkedCoroutine handler) { writer_.emplace(std::move(handler)); };
      co_await Park(park);
    }
    lent_ = {};
    lent_at_ = 0;
    if (session_ == nullptr || !stream_open_) co_return IoResult{0, Error(std::string(kStreamClosed))};
    co_return IoResult{data.size(), Error()};
  }

  bool CanFlush() const noexcept override { return true; }

  asio::awaitable<Error> Flush() override {
    if (finished_ || head_request_ || session_ == nullptr || !stream_open_) co_return Error();
    if (status_ == 0) DoWriteHeader(200, std::source_location::current());
    if (!committed_) Commit(false);
    SendMore();
    co_return Error();
  }

  // --- the reply as it leaves --------------------------------------------------------------

  // Unsent body bytes: what the reply holds, then what a waiting writer lends.
  std::size_t Unsent() const noexcept {
    return head_request_ ? 0 : out_.size() - out_at_ + lent_.size() - lent_at_;
  }

  // True while reply data waits to be sent.
  bool HasUnsent() const noexcept { return committed_ && !reply_sent_ && stream_open_ && Unsent() != 0; }

  static ssize_t ReadReply(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& self = *static_cast<H2Exchange*>(source->ptr);
    const std::size_t held = std::min(length, self.out_.size() - self.out_at_);
    if (held != 0) std::memcpy(buf, self.out_.data() + self.out_at_, held);
    self.out_at_ += held;
    const std::size_t lent = std::min(length - held, self.lent_.size() - self.lent_at_);
    if (lent != 0) std::memcpy(buf + held, self.lent_.data() + self.lent_at_, lent);
    self.lent_at_ += lent;
    const std::size_t n = held + lent;
    if (n != 0) self.progress_ = self.session_->Time().Now();
    if (self.Unsent() == 0) {
      self.out_.clear();
      self.out_at_ = 0;
      if (self.finished_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (self.SubmitTrailers(session, stream_id)) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      } else if (n == 0) {
        self.deferred_ = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    if (self.Unsent() == 0) Resume(self.writer_);
    return static_cast<ssize_t>(n);
  }

  void OnReplySent() {
    reply_sent_ = true;
    // A complete reply before the whole request: the client is asked to stop sending, but
    // only after a moment. A reset right behind the reply's last frame reaches some
    // clients (curl) in the same read, and they drop the reply bytes they have not
    // delivered yet; so the stream lingers, discarding what still comes, for as long as
    // a closing HTTP/1 connection does.
    if (phase_ == Phase::kDone && stream_open_ && !remote_ended_ && session_ != nullptr) {
      linger_ = session_->Time().NewTimer(session_->executor_);
      linger_->WaitUntil(session_->Time().Now() + kLingerTime, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->Reset(NGHTTP2_NO_ERROR);
      });
    }
  }

  void CheckStall(SteadyClock::time_point now) {
    if (!HasUnsent() || now - progress_ < session_->limits_.stall_timeout) return;
    if (nghttp2_session_get_remote_window_size(session_->session_) <= 0) {
      session_->Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    } else if (nghttp2_session_get_stream_remote_window_size(session_->session_, id_) <= 0) {
      Reset(NGHTTP2_ENHANCE_YOUR_CALM);
    }
  }

  friend class H2Session;

  std::int32_t Id() const noexcept { return id_; }
  Phase CurrentPhase() const noexcept { return phase_; }
  bool StreamOpen() const noexcept { return stream_open_; }
  bool ReplySent() const noexcept { return reply_sent_; }

  // Links of the session's lists.
  H2Exchange* prev_ = nullptr;
  H2Exchange* next_ = nullptr;
  H2Exchange* waiting_next_ = nullptr;
  H2Exchange* waiting_prev_ = nullptr;
  std::shared_ptr<H2Exchange> hold_;  // the session's reference while it lists the exchange

 protected:
  void DoWriteHeader(int status, std::source_location where) override {
    if (finished_ || refused_) return;
    if (status < 100 || status > 999)
      throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    if (status_ != 0) {
      WriteDiagnosticLine(SuperfluousWriteHeaderNote(where));
      return;
    }
    status_ = status;
    // The header block is fixed now: later changes to the map do not reach the client,
    // except the values of the declared trailers.
    ReplyHeaderFilter filter(status, WireProtocol::kHttp2);
    for (const auto& [name, value] : header_) {
      if (!filter.Forward(name, value)) continue;
      if (HeaderNameEquals(name, "Trailer")) {
        if (!trailer_names_.empty()) trailer_names_.push_back(',');
        trailer_names_.append(value);
      }
      fields_.Add(name, value);
    }
    facts_ = filter.Facts();
  }

 private:
  void Refuse(int status, std::string_view text) {
    if (refusal_status_ == 0) {
      refusal_status_ = status;
      refusal_text_ = text;
    }
  }

  // Answers a request refused before any handler ran, as an HTTP/1 connection would:
  // "<status> <reason>" in plain text.
  void AnswerRefusal() {
    header_.Set("Content-Type", "text/plain; charset=utf-8");
    DoWriteHeader(refusal_status_, std::source_location::current());
    out_ = std::to_string(refusal_status_) + " " + std::string(refusal_text_);
    written_ = out_.size();
    Finish();
    DropInput();
  }

  // A plain error reply in place of one nothing of which was sent (after a handler failure,
  // or for want of reply memory); false when the reply is already under way.
  bool Replace(int status, std::string_view body) {
    if (committed_) return false;
    header_.Clear();
    fields_.Clear();
    trailer_names_.clear();
    status_ = 0;
    out_.clear();
    out_at_ = 0;
    header_.Set("Content-Type", "text/plain; charset=utf-8");
    header_.Set("X-Content-Type-Options", "nosniff");
    DoWriteHeader(status, std::source_location::current());
    out_.assign(body);
    written_ = out_.size();
    return true;
  }

  // No room in the reply budget: a reply not yet begun becomes a short 503; one under way
  // cannot be completed, so its stream is reset. Either way the handler's writes fail.
  Error RefuseForMemory() {
    if (!Replace(kRefusedReplyStatus, kRefusedReplyBody)) Reset(NGHTTP2_INTERNAL_ERROR);
    refused_ = true;
    return Error(std::string(kReplyMemoryRefusal));
  }

  // Completes the reply: the rest of the body and then the end of the stream go out.
  void Finish() {
    if (finished_) return;
    if (status_ == 0) DoWriteHeader(200, std::source_location::current());
    finished_ = true;
    if (!committed_) {
      Commit(true);
    } else {
      SendMore();
    }
  }

  // Submits the reply's HEADERS; `complete`: the handler has returned, so the whole body
  // is known.
  void Commit(bool complete) {
    committed_ = true;
    if (session_ == nullptr) return;
    progress_ = session_->Time().Now();
    if (!stream_open_) return;
    std::vector<nghttp2_nv> nva;
    nva.reserve(8);
    char status_text[4];
    std::snprintf(status_text, sizeof status_text, "%03d", status_);
    nva.push_back(Field(":status", std::string_view(status_text, 3)));
    fields_.AppendTo(nva);
    std::string scratch;
    const std::string_view body_start =
        BodyStart(std::string_view(out_).substr(out_at_), lent_.substr(lent_at_), scratch);
    const std::string_view type = ImpliedContentType(facts_, status_, written_, body_start);
    if (!type.empty()) nva.push_back(Field("content-type", type));
    if (!facts_.has_date) nva.push_back(Field("date", CurrentHttpDate()));
    std::string length_text;
    const std::int64_t length = ImpliedContentLength(facts_, status_, complete, head_request_, written_);
    if (length >= 0) {
      length_text = std::to_string(length);
      nva.push_back(Field("content-length", length_text));
    }
    const bool body = !head_request_ && StatusAllowsBody(status_) &&
                      (!complete || written_ != 0 || !trailer_names_.empty());
    if (head_request_) out_.clear();
    nghttp2_data_provider provider;
    provider.source.ptr = this;
    provider.read_callback = &H2Exchange::ReadReply;
    const int rv =
        nghttp2_submit_response(session_->session_, id_, nva.data(), nva.size(), body ? &provider : nullptr);
    if (rv != 0) Reset(NGHTTP2_INTERNAL_ERROR);
    session_->OutputReady();
  }

  // Puts a reply whose data provider waits back in line.
  void SendMore() {
    if (session_ == nullptr || !stream_open_ || !committed_) return;
    if (deferred_) {
      deferred_ = false;
      nghttp2_session_resume_data(session_->session_, id_);
    }
    session_->OutputReady();
  }

  // Submits the declared trailers that have values; false when there are none.
  bool SubmitTrailers(nghttp2_session* session, std::int32_t stream_id) {
    if (trailer_names_.empty()) return false;
    FieldList trailers;
    std::string_view names = trailer_names_;
    while (!names.empty()) {
      const std::size_t comma = names.find(',');
      std::string_view name = names.substr(0, comma);
      names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!IsValidHeaderName(name) || !ReplyHeaderFilter(status_, WireProtocol::kHttp2).Forward(name, "") ||
          HeaderNameEquals(name, "Content-Length") || HeaderNameEquals(name, "Trailer"))
        continue;
      for (std::string_view value : header_.Values(name)) trailers.Add(name, value);
    }
    if (trailers.Empty()) return false;
    std::vector<nghttp2_nv> nva;
    trailers.AppendTo(nva);
    return nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()) == 0;
  }

  void Reset(std::uint32_t code) {
    if (session_ == nullptr || !stream_open_) return;
    nghttp2_submit_rst_stream(session_->session_, NGHTTP2_FLAG_NONE, id_, code);
    session_->OutputReady();
  }

  // Consumes `n` body bytes the handler has read: the windows open by that much.
  void Consume(std::size_t n) {
    n = std::min(n, unconsumed_);
    if (n == 0 || session_ == nullptr) return;
    unconsumed_ -= n;
    nghttp2_session_consume(session_->session_, id_, n);
    session_->OutputReady();
  }

  void DropInput() {
    Consume(unconsumed_);
    in_.clear();
    in_at_ = 0;
  }

  H2Session* session_;
  std::int32_t id_;
  Phase phase_ = Phase::kHeaders;
  bool stream_open_ = true;    // nghttp2 holds the stream
  bool remote_ended_ = false;  // the client has sent the whole request
  bool reply_sent_ = false;    // the reply's END_STREAM has been sent

  // The request.
  RequestHead head_;
  std::size_t header_bytes_ = 0;
  int refusal_status_ = 0;
  std::string_view refusal_text_;
  bool saw_authority_ = false;
  std::string cookie_;
  std::string in_;  // body bytes received and not read yet (from in_at_)
  std::size_t in_at_ = 0;
  std::size_t unconsumed_ = 0;  // received bytes not yet given back to the windows
  std::optional<ParkedCoroutine> reader_;
  ConnectionBody body_;
  ClientGoneSignal gone_;

  // The reply.
  HeaderMap header_;
  int status_ = 0;
  ReplyHeaderFacts facts_;
  FieldList fields_;
  std::string trailer_names_;  // the "Trailer" header's values, comma-joined
  bool committed_ = false;     // HEADERS submitted
  bool finished_ = false;      // the handler returned: the body is complete
  bool head_request_ = false;
  bool deferred_ = false;  // the data provider waits for more body
  std::uint64_t written_ = 0;
  std::string out_;  // body bytes not sent yet (from out_at_)
  std::size_t out_at_ = 0;
  std::string_view lent_;  // the waiting writer's data, sent after out_ (from lent_at_)
  std::size_t lent_at_ = 0;
  bool refused_ = false;  // refused for want of reply memory: the handler's writes fail
  std::optional<ParkedCoroutine> writer_;
  SteadyClock::time_point progress_{};  // when reply data last moved
  std::unique_ptr<ClockTimer> linger_;  // resets the stream a moment after its reply
};

// --- H2Session -------------------------------------------------------------------------------

H2Session::H2Session(asio::any_io_executor executor, const Handler& root, const Context& base,
                     std::string remote_addr, const H2Limits& limits, ReplyBudget& budget,
                     std::function<void()> wake)
    : executor_(std::move(executor)),
      root_(root),
      base_(base),
      remote_addr_(std::move(remote_addr)),
      limits_(limits),
      budget_(budget),
      wake_(std::move(wake)),
      resets_(limits.reset_burst, limits.reset_rate),
      control_(limits.control_burst, limits.control_rate) {
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Windows open as handlers read, not as data arrives.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_option_set_max_continuations(option, limits_.max_continuations);
  // Frames of other types are taken as extensions, so that they reach OnBeginFrame and
  // count against the client's budget; their contents are dropped unread.
  for (int type = NGHTTP2_CONTINUATION + 1; type <= 0xff; ++type)
    nghttp2_option_set_user_recv_extension_type(option, static_cast<std::uint8_t>(type));
  // The session's own reset limit stays a backstop above ours, which knows which resets
  // cut a request short.
  nghttp2_option_set_stream_reset_rate_limit(option, std::uint64_t{limits_.reset_burst} * 4,
                                             std::uint64_t{limits_.reset_rate} * 4);
  memory_.NewServerSession(&session_, Callbacks(), this, option);
  nghttp2_option_del(option);
}

H2Session::~H2Session() {
  ConnectionLost();
  if (session_ != nullptr) nghttp2_session_del(session_);
  while (first_ != nullptr) Untrack(*first_);
}

nghttp2_session_callbacks* H2Session::Callbacks() {
  static nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* made = nullptr;
    nghttp2_session_callbacks_new(&made);
    nghttp2_session_callbacks_set_on_begin_headers_callback(made, &H2Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(made, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(made, &H2Session::OnFrameRecv);
    nghttp2_session_callbacks_set_on_begin_frame_callback(made, &H2Session::OnBeginFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, &H2Session::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(made, &H2Session::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(made, &H2Session::OnFrameSend);
    // Extension frames are counted (OnBeginFrame) and dropped.
    nghttp2_session_callbacks_set_on_extension_chunk_recv_callback(
        made, [](nghttp2_session*, const nghttp2_frame_hd*, const std::uint8_t*, std::size_t, void*) {
          return static_cast<int>(NGHTTP2_ERR_CANCEL);
        });
    nghttp2_session_callbacks_set_unpack_extension_callback(
        made, [](nghttp2_session*, void**, const nghttp2_frame_hd*, void*) {
          return static_cast<int>(NGHTTP2_ERR_CANCEL);
        });
    return made;
  }();
  return callbacks;
}

void H2Session::Start() {
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, limits_.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_list_size},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits_.connection_window);
}

void H2Session::Receive(std::span<const char> data) {
  if (receive_failed_ || send_failed_ || lost_) return;
  in_library_ = true;
  const ssize_t used =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  in_library_ = false;
  if (used < 0) {
    // The library gave up on the connection; GOAWAY says why when it still can be sent.
    const auto code = used == NGHTTP2_ERR_FLOODED || used == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS
                          ? NGHTTP2_ENHANCE_YOUR_CALM
                      : used == NGHTTP2_ERR_BAD_CLIENT_MAGIC ? NGHTTP2_PROTOCOL_ERROR
                                                             : NGHTTP2_INTERNAL_ERROR;
    Terminate(code);
    receive_failed_ = true;
  }
  StartHandlers();
}

void H2Session::Produce(std::string& out, std::size_t limit) {
  if (session_ == nullptr || lost_) return;
  in_library_ = true;
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) {
      send_failed_ = true;
      break;
    }
    if (size == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  in_library_ = false;
}

bool H2Session::Finished() const noexcept {
  if (lost_ || send_failed_) return true;
  const bool wants_write = nghttp2_session_want_write(session_) != 0;
  if (receive_failed_) return !wants_write;
  // After a graceful GOAWAY the connection ends with its last stream.
  if (shutdown_ && first_ == nullptr && !wants_write) return true;
  return nghttp2_session_want_read(session_) == 0 && !wants_write;
}

void H2Session::Shutdown() {
  if (lost_ || receive_failed_ || send_failed_ || terminated_ || shutdown_) return;
  shutdown_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  OutputReady();
}

void H2Session::ConnectionLost() {
  if (lost_) return;
  lost_ = true;
  for (H2Exchange* e = first_; e != nullptr; e = e->next_) e->Detach();
  waiting_first_ = waiting_last_ = nullptr;
}

bool H2Session::HasUnsentReplies() const noexcept {
  for (const H2Exchange* e = first_; e != nullptr; e = e->next_)
    if (e->HasUnsent()) return true;
  return false;
}

void H2Session::CheckStalls(SteadyClock::time_point now) {
  if (lost_ || receive_failed_ || send_failed_) return;
  for (H2Exchange* e = first_; e != nullptr && !terminated_; e = e->next_) e->CheckStall(now);
  OutputReady();
}

void H2Session::Terminate(std::uint32_t code) {
  if (terminated_) return;
  terminated_ = true;
  nghttp2_session_terminate_session(session_, code);
  OutputReady();
}

void H2Session::ControlFrame() {
  if (!control_.Take(Time().Now())) Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
}

void H2Session::EarlyReset() {
  if (!resets_.Take(Time().Now())) Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
}

void H2Session::OutputReady() {
  if (in_library_ || lost_ || !wake_) return;
  wake_();
}

void H2Session::Track(const std::shared_ptr<H2Exchange>& exchange) {
  H2Exchange& e = *exchange;
  e.hold_ = exchange;
  e.prev_ = last_;
  e.next_ = nullptr;
  (last_ != nullptr ? last_->next_ : first_) = &e;
  last_ = &e;
}

void H2Session::Untrack(H2Exchange& e) {
  if (!e.hold_) return;
  (e.prev_ != nullptr ? e.prev_->next_ : first_) = e.next_;
  (e.next_ != nullptr ? e.next_->prev_ : last_) = e.prev_;
  e.prev_ = e.next_ = nullptr;
  std::shared_ptr<H2Exchange> released = std::move(e.hold_);
}

void H2Session::Enqueue(H2Exchange& e) {
  e.phase_ = H2Exchange::Phase::kWaiting;
  e.waiting_prev_ = waiting_last_;
  e.waiting_next_ = nullptr;
  (waiting_last_ != nullptr ? waiting_last_->waiting_next_ : waiting_first_) = &e;
  waiting_last_ = &e;
}

void H2Session::Dequeue(H2Exchange& e) {
  (e.waiting_prev_ != nullptr ? e.waiting_prev_->waiting_next_ : waiting_first_) = e.waiting_next_;
  (e.waiting_next_ != nullptr ? e.waiting_next_->waiting_prev_ : waiting_last_) = e.waiting_prev_;
  e.waiting_prev_ = e.waiting_next_ = nullptr;
}

void H2Session::StartHandlers() {
  start_posted_ = false;
  // One at a time from the front: a handler that runs here may end streams.
  while (waiting_first_ != nullptr && running_ < limits_.max_concurrent_streams && !lost_) {
    H2Exchange& e = *waiting_first_;
    Dequeue(e);
    ++running_;
    e.Start(root_);
  }
}

void H2Session::HandlerDone() {
  --running_;
  ++handlers_done_;
  if (waiting_first_ != nullptr && !start_posted_) {
    start_posted_ = true;
    // Not from inside the ending handler: the next one starts on its own turn.
    asio::post(executor_, [this, alive = std::weak_ptr<const bool>(alive_)] {
      if (alive.lock()) StartHandlers();
    });
  }
}

// --- callbacks ---------------------------------------------------------------------------

int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& self = *static_cast<H2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto exchange = std::make_shared<H2Exchange>(self, frame->hd.stream_id);
  nghttp2_session_set_stream_user_data(self.session_, frame->hd.stream_id, exchange.get());
  self.Track(exchange);
  return 0;
}

int H2Session::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                        void* user_data) {
  auto& self = *static_cast<H2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* e = static_cast<H2Exchange*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (e == nullptr) return 0;
  if (!e->OnField(View(name, namelen), View(value, valuelen), frame->headers.cat != NGHTTP2_HCAT_REQUEST)) {
    // A header block that decodes to many times what the client was told it may send.
    self.Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Session::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  // Frame types the session does not know are ignored by it, but cost a read each.
  if (hd->type > NGHTTP2_CONTINUATION) static_cast<H2Session*>(user_data)->ControlFrame();
  return 0;
}

int H2Session::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto& self = *static_cast<H2Session*>(user_data);
  auto* e =
      frame->hd.stream_id == 0
          ? nullptr
          : static_cast<H2Exchange*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_DATA:
      if (frame->hd.length == 0 && !end_stream) self.ControlFrame();
      if (e != nullptr && end_stream) e->OnRemoteEnd();
      break;
    case NGHTTP2_HEADERS:
      if (e == nullptr) break;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (end_stream) e->OnRemoteEnd();
        e->OnHeadersDone();
      } else if (end_stream) {
        e->OnRemoteEnd();
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (e != nullptr && !e->ReplySent()) {
        self.EarlyReset();
      } else {
        self.ControlFrame();
      }
      break;
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self.ControlFrame();
      break;
    case NGHTTP2_PRIORITY:
      self.ControlFrame();
      break;
    default:
      break;
  }
  return 0;
}

int H2Session::OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void*) {
  auto* e = static_cast<H2Exchange*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (e == nullptr) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  e->OnData(data, len);
  return 0;
}

int H2Session::OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data) {
  auto& self = *static_cast<H2Session*>(user_data);
  auto* e = static_cast<H2Exchange*>(nghttp2_session_get_stream_user_data(self.session_, stream_id));
  if (e == nullptr) return 0;
  e->OnClose(error_code);
  switch (e->CurrentPhase()) {
    case H2Exchange::Phase::kWaiting:
      self.Dequeue(*e);
      e->phase_ = H2Exchange::Phase::kDone;
      self.Untrack(*e);
      break;
    case H2Exchange::Phase::kRunning:
      break;  // the handler's end lets go of it
    default:
      self.Untrack(*e);
      break;
  }
  return 0;
}

int H2Session::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  auto* e = static_cast<H2Exchange*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (e != nullptr) e->OnReplySent();
  return 0;
}

}  // namespace vantor::httpserver
