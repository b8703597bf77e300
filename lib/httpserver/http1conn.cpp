#include "lib/httpserver/http1conn.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "lib/base/awaitable.h"
#include "lib/base/diagline.h"
#include "lib/base/threadlocalpool.h"
#include "lib/httpserver/clientgone.h"
#include "lib/httpserver/connectionbody.h"
#include "lib/httpserver/httpdate.h"
#include "lib/httpserver/lingeringclose.h"
#include "lib/httpserver/replyencoder.h"
#include "lib/httpserver/replyheaders.h"
#include "lib/httpserver/requestparser.h"
#include "lib/httpserver/sniff.h"
#include "lib/httpserver/statustext.h"

namespace vantor::httpserver {
namespace {

constexpr std::size_t kInitialInput = 8 * 1024;
// Room for the largest header block plus what a client may send behind it.
constexpr std::size_t kMaxInput = kMaxHeaderBytes + 8 * 1024;
// Unread request body that is discarded to keep a connection; more closes it.
constexpr std::int64_t kMaxDrain = 256 * 1024;
// Output storage kept between requests.
constexpr std::size_t kKeptOutput = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Why an idle connection ends when the server shuts down.
constexpr std::string_view kShuttingDown = "http: server shutting down";

// Input storage of the initial size, kept per event-loop thread for the connections that
// wait for a request with nothing buffered: thousands of idle keep-alive connections then
// hold no input storage at all, and a busy one takes and gives back the same few blocks.
using InputBlocks = ThreadLocalPool<std::unique_ptr<char[]>, 32>;

// The bytes read from the connection and not yet parsed. Its storage only moves while no
// read into it is pending (the owner guarantees that).
class InputBuffer final {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { Release(); }

  std::size_t Size() const noexcept { return end_ - begin_; }
  const char* Data() const noexcept { return storage_.get() + begin_; }
  void Consume(std::size_t n) noexcept { begin_ += n; }
  void Commit(std::size_t n) noexcept { end_ += n; }
  bool Full() const noexcept { return begin_ == 0 && end_ == capacity_; }

  // Free room after the data, compacting first; empty when the buffer is full.
  asio::mutable_buffer Spare() {
    if (!storage_) Reset(kInitialInput);
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == capacity_ && begin_ > 0) {
      std::memmove(storage_.get(), storage_.get() + begin_, Size());
      end_ -= begin_;
      begin_ = 0;
    }
    return asio::buffer(storage_.get() + end_, capacity_ - end_);
  }

  // Doubles the storage up to `limit`; false when it is already that large.
  bool Grow(std::size_t limit) {
    if (capacity_ >= limit) return false;
    std::size_t size = Size();
    std::size_t capacity = std::min(limit, std::max(capacity_ * 2, kInitialInput));
    auto storage = std::make_unique<char[]>(capacity);
    if (size != 0) std::memcpy(storage.get(), Data(), size);
    if (capacity_ == kInitialInput) InputBlocks::Give(std::move(storage_));
    storage_ = std::move(storage);
    capacity_ = capacity;
    begin_ = 0;
    end_ = size;
    return true;
  }

  // Lets go of the storage when it holds no data: storage of the initial size goes back
  // to this thread's pool, a larger one is freed. The next Spare takes storage again.
  void Release() noexcept {
    if (!storage_ || begin_ != end_) return;
    if (capacity_ == kInitialInput) InputBlocks::Give(std::move(storage_));
    storage_.reset();
    capacity_ = begin_ = end_ = 0;
  }

  // Returns to the initial size after a large request, when the data fits.
  void Shrink() {
    if (capacity_ <= kInitialInput || Size() > kInitialInput) return;
    std::size_t size = Size();
    auto storage = InputBlocks::Take();
    if (!storage) storage = std::make_unique<char[]>(kInitialInput);
    if (size != 0) std::memcpy(storage.get(), Data(), size);
    storage_ = std::move(storage);
    capacity_ = kInitialInput;
    begin_ = 0;
    end_ = size;
  }

 private:
  void Reset(std::size_t capacity) {
    storage_ = capacity == kInitialInput ? InputBlocks::Take() : nullptr;
    if (!storage_) storage_ = std::make_unique<char[]>(capacity);
    capacity_ = capacity;
    begin_ = end_ = 0;
  }

  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

template <class Stream>
class Connection;

// True when `p` is the only owner of its object.
template <typename T>
bool Unshared(const std::shared_ptr<T>& p) noexcept {
  return p.use_count() == 1;
}

// A parked completion handler, resumed once.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void Resume() = 0;
};

template <typename Handler>
class ParkedHandler final : public Waiter {
 public:
  explicit ParkedHandler(Handler handler) : handler_(std::move(handler)) {}
  void Resume() override { std::move(handler_)(); }

 private:
  Handler handler_;
};

template <class Stream>
class Connection final : public TrackedConnection,
                         public std::enable_shared_from_this<Connection<Stream>>,
                         public BodySource {
 public:
  Connection(Stream stream, std::string remote_addr, const Handler& root, const Context& base,
             ReplyBudget& budget, ConnectionSet& connections)
      : stream_(std::move(stream)),
        remote_addr_(std::move(remote_addr)),
        root_(root),
        base_(base),
        budget_(budget),
        connections_(connections) {}

  ~Connection() {
    if (listed_) connections_.Remove(this, draining_ ? answered_ - answered_at_drain_ : 0);
  }

  // Lists the connection in its set, before it runs; a set that is shutting down has it
  // drain from the start.
  void List() {
    listed_ = true;
    if (!connections_.Add(this)) BeginDrain();
  }

  void Shutdown() override {
    asio::post(stream_.get_executor(), [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->BeginDrain();
    });
  }

  void Abort() override {
    asio::post(stream_.get_executor(), [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->Cut();
    });
  }

  asio::awaitable<void> Run();

  // True for a plain TCP connection (false over TLS, whose layer may hold bytes that a
  // readable socket does not tell).
  static constexpr bool kPlain = std::is_same_v<Stream, TcpSocket>;

  // The handler's body reads, which keep the connection alive until they complete.
  asio::awaitable<IoResult> ReadBody(std::span<char> buffer) override {
    auto keep_alive = this->shared_from_this();
    co_return co_await ReadRequestBody(buffer);
  }

 private:
  // Where the connection is with the request in hand.
  enum class Phase {
    kReadingHead,  // waiting for the next request's header block
    kHandling,     // the handler runs
    kReplying,     // the handler returned; the reply is being completed
    kDraining,     // the unread rest of the body is discarded to keep the connection
  };
  // The read side of the connection.
  enum class Input {
    kOpen,     // nothing in flight
    kWatched,  // a background read is in flight
    kEnded,    // the client closed its side, or a read failed
  };
  // The interim "100 Continue" reply of the request in hand.
  enum class Continue {
    kNone,     // not asked for
    kAwaited,  // the client waits for it before sending the body
    kSent,
  };

  // The server's reply writer for the request in flight.
  class Reply final : public ReplyWriter {
   public:
    // Serves the requests of `connection` until it is given to another one.
    void Bind(Connection& connection) noexcept { conn_ = &connection; }

    void Reset(int proto_minor, bool head_request) noexcept {
      header_.Clear();
      encoder_.Reset(proto_minor, head_request);
      state_ = State::kOpen;
      framing_ = Framing::kNone;
      written_ = 0;
      pending_.clear();
    }

    HeaderMap& Header() override { return header_; }

    asio::awaitable<IoResult> Write(std::string_view data) override {
      if (state_ == State::kFinished) co_return IoResult{0, Error("http: write after the handler returned")};
      if (state_ == State::kRefused) co_return IoResult{0, Error(std::string(kReplyMemoryRefusal))};
      if (conn_->write_error_) co_return IoResult{0, conn_->write_error_};
      if (state_ == State::kOpen) DoWriteHeader(200, std::source_location::current());
      if (!StatusAllowsBody(encoder_.Status()))
        co_return IoResult{0, Error("http: request method or response status code does not allow body")};
      const std::int64_t declared = encoder_.DeclaredLength();
      if (declared >= 0 && written_ + data.size() > static_cast<std::uint64_t>(declared))
        co_return IoResult{0, Error("http: wrote more than the declared Content-Length")};
      written_ += data.size();
      if (encoder_.HeadRequest()) {
        // Nothing is sent for HEAD; the start is kept to label the content type.
        if (pending_.size() < kSniffLength)
          pending_.append(data.substr(0, std::min(data.size(), kSniffLength - pending_.size())));
        co_return IoResult{data.size(), Error()};
      }
      if (pending_.size() + data.size() < kReplyHoldBytes) {
        pending_.append(data);
        co_return IoResult{data.size(), Error()};
      }
      // The reply is streamed: what is pending and `data` go out now, `data` straight from
      // the caller's buffer, so a large reply is held once (by its writer), not copied.
      // A slow client keeps it held until it has read it, so large ones count against
      // the connections' common budget.
      ReplyBudget::Share share;
      const std::size_t size = pending_.size() + data.size();
      if (size >= kCountedReplyBytes) {
        share = conn_->budget_.Take(size);
        if (!share) co_return IoResult{0, RefuseForMemory()};
      }
      if (state_ != State::kCommitted) Commit(false, data);
      if (Error e = co_await SendPending(false, data)) co_return IoResult{0, std::move(e)};
      co_return IoResult{data.size(), Error()};
    }

    bool CanFlush() const noexcept override { return true; }

    asio::awaitable<Error> Flush() override {
      if (state_ == State::kFinished || state_ == State::kRefused || encoder_.HeadRequest())
        co_return Error();
      if (state_ == State::kOpen) DoWriteHeader(200, std::source_location::current());
      if (state_ != State::kCommitted) Commit(false);
      co_return co_await SendPending(false);
    }

    // Completes the reply after the handler returned.
    asio::awaitable<Error> Finish() {
      if (state_ == State::kFinished) co_return Error();
      if (state_ == State::kOpen) DoWriteHeader(200, std::source_location::current());
      if (state_ != State::kCommitted) Commit(true);
      state_ = State::kFinished;
      const std::int64_t declared = encoder_.DeclaredLength();
      if (declared >= 0 && written_ < static_cast<std::uint64_t>(declared)) conn_->close_after_ = true;
      co_return co_await SendPending(true);
    }

    // Replaces an unsent reply by a plain error reply (after a handler failure).
    bool Replace(int status, std::string_view body) {
      if (Committed()) return false;
      Reset(conn_->head_->proto_minor, encoder_.HeadRequest());
      header_.Set("Content-Type", "text/plain; charset=utf-8");
      header_.Set("X-Content-Type-Options", "nosniff");
      DoWriteHeader(status, std::source_location::current());
      pending_.append(body);
      written_ = body.size();
      return true;
    }

    // True once the header block was sent (or is on its way).
    bool Committed() const noexcept { return state_ == State::kCommitted || state_ == State::kFinished; }

   protected:
    void DoWriteHeader(int status, std::source_location where) override {
      if (state_ == State::kFinished || state_ == State::kRefused) return;
      if (status < 100 || status > 999)
        throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
      if (state_ != State::kOpen) {
        WriteDiagnosticLine(SuperfluousWriteHeaderNote(where));
        return;
      }
      // The header block is fixed now: later changes to the map do not reach the client.
      encoder_.WriteStatus(status, header_);
      state_ = State::kStatusWritten;
    }

   private:
    enum class State {
      kOpen,           // no status yet
      kStatusWritten,  // the status line and the handler's headers are fixed
      kCommitted,      // the header block is complete; body bytes go out as they come
      kFinished,       // the handler returned and the reply is complete
      kRefused,        // replaced by a 503 for want of reply memory; the handler's writes fail
    };

    // No room in the reply budget: a reply not yet begun becomes a short 503 (and the
    // connection closes after it); one under way cannot be completed, so the connection
    // ends.
    Error RefuseForMemory() {
      if (state_ == State::kCommitted) {
        conn_->write_error_ = Error(std::string(kReplyMemoryRefusal));
        return conn_->write_error_;
      }
      Replace(kRefusedReplyStatus, kRefusedReplyBody);
      state_ = State::kRefused;
      conn_->close_after_ = true;
      return Error(std::string(kReplyMemoryRefusal));
    }

    // Ends the header block. `final`: the handler is done, so the whole body is known;
    // `more`: body bytes that follow the pending ones, from the writer's buffer.
    void Commit(bool final, std::string_view more = {}) {
      state_ = State::kCommitted;
      std::string scratch;
      framing_ = encoder_.Frame(final, written_, BodyStart(pending_, more, scratch), CurrentHttpDate());
      // An HTTP/1.0 client reads a streamed body up to the close.
      if (framing_ == Framing::kUntilClose) conn_->close_after_ = true;
      conn_->DecideClose(encoder_.HandlerClose());
      encoder_.EndHead(conn_->close_after_);
    }

    // Sends the header block (once), the pending body bytes and then `more`, framed as one
    // chunk when the reply is chunked; `last` also ends a chunked body.
    asio::awaitable<Error> SendPending(bool last, std::string_view more = {}) {
      if (encoder_.HeadRequest()) pending_.clear();
      std::string& head = encoder_.Head();
      const bool chunked = framing_ == Framing::kChunked;
      const std::size_t body_size = pending_.size() + more.size();
      std::array<asio::const_buffer, 5> parts;
      std::size_t count = 0;
      chunk_prefix_.clear();
      if (!head.empty()) parts[count++] = asio::buffer(head);
      if (chunked && body_size > 0) {
        ReplyEncoder::AppendChunkSize(chunk_prefix_, body_size);
        parts[count++] = asio::buffer(chunk_prefix_);
      }
      if (!pending_.empty()) parts[count++] = asio::buffer(pending_);
      if (!more.empty()) parts[count++] = asio::buffer(more);
      if (chunked && body_size > 0) {
        parts[count++] = asio::buffer(last ? std::string_view("\r\n0\r\n\r\n") : kChunkEnd);
      } else if (chunked && last) {
        parts[count++] = asio::buffer(kLastChunk);
      }
      if (count == 0) co_return Error();
      Error error = co_await conn_->Send(std::span<const asio::const_buffer>(parts.data(), count));
      head.clear();
      pending_.clear();
      if (head.capacity() > kKeptOutput) head.shrink_to_fit();
      if (pending_.capacity() > kKeptOutput) pending_.shrink_to_fit();
      co_return error;
    }

    Connection* conn_ = nullptr;
    HeaderMap header_;
    ReplyEncoder encoder_;
    State state_ = State::kOpen;
    Framing framing_ = Framing::kNone;
    std::uint64_t written_ = 0;
    std::string pending_;       // body bytes not yet sent
    std::string chunk_prefix_;  // the size line of the chunk being sent
  };

  // Parses the request's header block from what is buffered (and, for a plain
  // connection, what its socket holds): true when it is complete. False with `ec` set
  // for bad input; false without it when more must be read (ReadHeader goes on).
  bool HeaderBuffered(boost::beast::error_code& ec);
  asio::awaitable<bool> ReadHeader();
  asio::awaitable<Error> ReadMore();
  asio::awaitable<Error> Send(std::span<const asio::const_buffer> parts);
  asio::awaitable<void> Refuse(int status, std::string_view text);
  asio::awaitable<IoResult> ReadRequestBody(std::span<char> out);
  asio::awaitable<bool> DrainBody();
  // Closes the connection, lingering while the client may still be sending.
  asio::awaitable<void> Close();
  // Resumes the caller once the background read in flight has completed.
  asio::awaitable<void> AwaitBackgroundRead();
  void StartBackgroundRead();
  void OnBackgroundRead(const boost::system::error_code& ec, std::size_t n);
  // The socket became readable (or the wait failed): reads what is there without waiting.
  void OnBackgroundReadable(const boost::system::error_code& ec);

  // The completion of a background read. When it is destroyed without having run (its
  // loop is being torn down), it lets go of a parked waiter, which would otherwise keep
  // the connection alive through the waiting task.
  struct BackgroundReadDone {
    std::shared_ptr<Connection> self;

    explicit BackgroundReadDone(std::shared_ptr<Connection> connection) : self(std::move(connection)) {}
    BackgroundReadDone(BackgroundReadDone&&) noexcept = default;
    BackgroundReadDone& operator=(BackgroundReadDone&&) = delete;
    ~BackgroundReadDone() {
      if (self) self->bg_waiter_.reset();
    }
    void operator()(const boost::system::error_code& ec, std::size_t n) {
      std::shared_ptr<Connection> connection = std::move(self);
      connection->OnBackgroundRead(ec, n);
    }
    // The background wait of a plain connection with nothing buffered.
    void operator()(const boost::system::error_code& ec) {
      std::shared_ptr<Connection> connection = std::move(self);
      connection->OnBackgroundReadable(ec);
    }
  };
  // Per-request objects kept per event-loop thread while their connection waits for a
  // request: an idle connection holds none, and a busy one takes back the storage (header
  // maps, strings) that an earlier request on this thread grew.
  using KeptReplies = ThreadLocalPool<std::unique_ptr<Reply>, 64>;
  using KeptHeads = ThreadLocalPool<std::shared_ptr<RequestHead>, 64>;
  using KeptBodies = ThreadLocalPool<std::shared_ptr<ConnectionBody>, 64>;

  // Gives the request objects back to this thread's pools (those no task still holds).
  void ReleaseRequestObjects() noexcept;
  bool BodyBuffered() const noexcept;
  void DecideClose(bool handler_close) noexcept;
  // Drain: no request after the one in hand; an idle connection stops waiting for one.
  void BeginDrain();
  // True while draining with no request begun and no byte of one waiting to be read.
  bool IdleWhileDraining();
  // True when bytes of the next request are here or waiting to be read, once the
  // request in hand has been read in full.
  bool NextRequestWaiting();
  // True when the socket (or the TLS layer) holds bytes not yet read.
  bool BytesWaiting();
  // Over TLS: OpenSSL holds bytes read from the socket and not yet read from it.
  bool TlsHolds();
  // Ends the connection now: reads and writes fail, the request in flight is cancelled.
  void Cut();

  Stream stream_;
  std::string remote_addr_;
  const Handler& root_;
  const Context base_;
  ReplyBudget& budget_;
  ConnectionSet& connections_;
  InputBuffer in_;
  std::unique_ptr<Waiter> bg_waiter_;  // resumed when the background read completes
  std::shared_ptr<RequestHead> head_;
  std::shared_ptr<ConnectionBody> body_;
  std::optional<RequestParser> parser_;
  ClientGoneSignal gone_;  // cancels the request's context when the client goes
  std::unique_ptr<Reply> reply_;
  Phase phase_ = Phase::kReadingHead;
  Input input_ = Input::kOpen;
  Continue continue_ = Continue::kNone;
  Error write_error_;                    // set when a write failed: nothing more can be sent
  bool body_reading_ = false;            // a body read is in flight (reads must not overlap)
  bool close_after_ = false;             // close the connection after this reply
  bool listed_ = false;                  // in connections_
  bool draining_ = false;                // the server shuts down: no request after the one in hand
  bool cut_ = false;                     // Cut was called
  std::uint64_t answered_ = 0;           // replies completed
  std::uint64_t answered_at_drain_ = 0;  // of them, before the drain began
};

template <class Stream>
asio::awaitable<void> Connection<Stream>::Run() {
  for (;;) {
    phase_ = Phase::kReadingHead;
    close_after_ = false;
    if constexpr (kPlain) {
      // Between requests, with nothing buffered, the connection holds no input storage
      // and no request objects: it waits for the socket to become readable (here, so no
      // further coroutine frame is held meanwhile) and takes them only then.
      if (in_.Size() == 0 && !draining_) {
        ReleaseRequestObjects();
        if (input_ == Input::kWatched) {
          auto park = [this](auto handler) {
            bg_waiter_ = std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler));
          };
          co_await Park(park);
        } else if (input_ == Input::kOpen) {
          in_.Release();
          auto [wait_ec] = co_await stream_.async_wait(TcpSocket::wait_read, kNoThrow);
          // A wait that the drain cut short goes on to ReadMore, which ends the
          // connection unless a request has begun to arrive meanwhile.
          if (wait_ec && !(wait_ec == asio::error::operation_aborted && draining_ && !cut_))
            input_ = Input::kEnded;
        }
      }
    }
    if (!head_ || head_.use_count() != 1) head_ = KeptHeads::TakeIf(Unshared<RequestHead>);
    if (!head_) head_ = std::make_shared<RequestHead>();
    head_->Clear();
    parser_.emplace(*head_);
    // Most requests arrive whole: they are parsed here, without the reading coroutines.
    boost::beast::error_code head_ec;
    if (!HeaderBuffered(head_ec)) {
      if (head_ec) {
        parser_->NoteError(head_ec);
        co_await Refuse(parser_->RefusalStatus(), parser_->RefusalText());
        co_return;
      }
      if (!co_await ReadHeader()) break;
    }
    head_->remote_addr.assign(remote_addr_);
    head_->tls = std::is_same_v<Stream, TlsStream>;

    if (!body_ || body_.use_count() != 1) body_ = KeptBodies::TakeIf(Unshared<ConnectionBody>);
    if (!body_) body_ = std::make_shared<ConnectionBody>();
    body_->Attach(this);
    Context ctx = gone_.Arm(base_, input_ == Input::kEnded);
    Request request(head_, body_, std::move(ctx));
    if (!reply_) reply_ = KeptReplies::Take();
    if (!reply_) reply_ = std::make_unique<Reply>();
    reply_->Bind(*this);
    reply_->Reset(head_->proto_minor, head_->method == "HEAD");
    continue_ = parser_->ExpectsContinue() ? Continue::kAwaited : Continue::kNone;
    close_after_ = head_->close;
    phase_ = Phase::kHandling;
    StartBackgroundRead();

    std::string failure;
    try {
      co_await root_(*reply_, request);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    phase_ = Phase::kReplying;
    body_->Detach();
    if (!failure.empty()) {
      WriteDiagnosticLine("http: panic serving " + remote_addr_ + ": " + failure);
      // A reply already under way cannot be repaired; the connection is cut instead.
      if (!reply_->Replace(kFailedHandlerStatus, kFailedHandlerBody)) break;
      close_after_ = true;
    }
    if (!co_await reply_->Finish()) ++answered_;
    gone_.Disarm();
    if (write_error_ || close_after_) break;
    if (draining_ && !NextRequestWaiting()) break;
    if (!parser_->is_done()) {
      phase_ = Phase::kDraining;
      if (!co_await DrainBody()) break;
    }
    if (input_ != Input::kWatched) in_.Shrink();
  }
  co_await Close();
}

template <class Stream>
bool Connection<Stream>::HeaderBuffered(boost::beast::error_code& ec) {
  if constexpr (kPlain) {
    // The socket has just become readable (or the client spoke first): what it holds is
    // read without waiting. Nothing there, an end or a failure is for ReadMore to meet.
    if (in_.Size() == 0 && input_ == Input::kOpen && !draining_) {
      boost::system::error_code read_ec;
      const std::size_t n = stream_.receive(in_.Spare(), 0, read_ec);
      if (!read_ec && n > 0) in_.Commit(n);
    }
  }
  // Blank lines before a request line are tolerated.
  while (in_.Size() > 0 && (in_.Data()[0] == '\r' || in_.Data()[0] == '\n')) in_.Consume(1);
  if (in_.Size() == 0) return false;
  std::size_t used = parser_->Feed(asio::const_buffer(in_.Data(), in_.Size()), ec);
  in_.Consume(used);
  if (ec == boost::beast::http::error::need_more) ec = {};
  return !ec && parser_->is_header_done();
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::ReadHeader() {
  // Blank lines before a request line are tolerated.
  while (!parser_->got_some() && in_.Size() > 0 && (in_.Data()[0] == '\r' || in_.Data()[0] == '\n'))
    in_.Consume(1);
  for (;;) {
    if (in_.Size() > 0) {
      boost::beast::error_code ec;
      std::size_t used = parser_->Feed(asio::const_buffer(in_.Data(), in_.Size()), ec);
      in_.Consume(used);
      if (!ec && parser_->is_header_done()) co_return true;
      if (ec && ec != boost::beast::http::error::need_more) {
        parser_->NoteError(ec);
        co_await Refuse(parser_->RefusalStatus(), parser_->RefusalText());
        co_return false;
      }
      if (!ec && used > 0) continue;
      if (in_.Full() && !in_.Grow(kMaxInput)) {
        co_await Refuse(431, "Request Header Fields Too Large");
        co_return false;
      }
    }
    if (Error e = co_await ReadMore()) co_return false;
    if (in_.Size() > 0 && !parser_->got_some()) {
      while (in_.Size() > 0 && (in_.Data()[0] == '\r' || in_.Data()[0] == '\n')) in_.Consume(1);
    }
  }
}

template <class Stream>
asio::awaitable<Error> Connection<Stream>::ReadMore() {
  const std::size_t had = in_.Size();
  if (input_ == Input::kWatched) co_await AwaitBackgroundRead();
  while (input_ == Input::kOpen && in_.Size() == had) {
    if (IdleWhileDraining()) co_return Error(std::string(kShuttingDown));
    if constexpr (!kPlain) {
      // Between requests, with nothing buffered (here or in OpenSSL), a TLS connection
      // holds no input storage: it waits for the socket to become readable and takes
      // storage only then (a plain one has waited in Run already).
      if (had == 0 && phase_ == Phase::kReadingHead && !TlsHolds()) {
        in_.Release();
        auto [wait_ec] = co_await stream_.next_layer().async_wait(TcpSocket::wait_read, kNoThrow);
        if (wait_ec) {
          if (wait_ec == asio::error::operation_aborted && draining_ && !cut_) continue;
          input_ = Input::kEnded;
          break;
        }
      }
    }
    asio::mutable_buffer spare = in_.Spare();
    if (spare.size() == 0) co_return Error("http: input buffer full");
    auto [ec, n] = co_await stream_.async_read_some(spare, kNoThrow);
    if (!ec && n > 0) {
      in_.Commit(n);
      break;
    }
    // A wait for the next request that the drain cut short: the connection ends, unless
    // a request has begun to arrive meanwhile.
    if (ec == asio::error::operation_aborted && draining_ && !cut_ && phase_ == Phase::kReadingHead) continue;
    input_ = Input::kEnded;
  }
  if (input_ == Input::kEnded) co_return Error("unexpected EOF");
  co_return Error();
}

template <class Stream>
asio::awaitable<IoResult> Connection<Stream>::ReadRequestBody(std::span<char> out) {
  if (body_reading_) co_return IoResult{0, Error("http: overlapping body reads")};
  body_reading_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{body_reading_};

  if (continue_ == Continue::kAwaited && !reply_->Committed() && !write_error_) {
    continue_ = Continue::kSent;
    std::array<asio::const_buffer, 1> part{asio::buffer(kContinue)};
    if (Error e = co_await Send(part)) co_return IoResult{0, std::move(e)};
  }
  for (;;) {
    if (parser_->is_done()) co_return IoResult{};
    if (in_.Size() > 0) {
      parser_->SetSink(out);
      boost::beast::error_code ec;
      std::size_t used = parser_->Feed(asio::const_buffer(in_.Data(), in_.Size()), ec);
      in_.Consume(used);
      std::size_t copied = parser_->Copied();
      if (ec && ec != boost::beast::http::error::need_more) {
        close_after_ = true;
        co_return IoResult{copied, Error("http: malformed chunked encoding")};
      }
      if (copied > 0 || parser_->is_done()) {
        StartBackgroundRead();
        co_return IoResult{copied, Error()};
      }
      if (!ec && used > 0) continue;
      if (in_.Full() && !in_.Grow(kMaxInput)) {
        close_after_ = true;
        co_return IoResult{0, Error("http: chunk line too long")};
      }
    }
    if (Error e = co_await ReadMore()) {
      close_after_ = true;
      co_return IoResult{0, std::move(e)};
    }
  }
}

template <class Stream>
void Connection<Stream>::ReleaseRequestObjects() noexcept {
  parser_.reset();  // it refers to the head
  // A task of the request that has not ended yet (the time-out stage's inner one ends
  // just after its stage) may still share the head and the body: they are kept anyway,
  // and taken again only once nobody else holds them.
  if (head_) KeptHeads::Give(std::move(head_));
  head_.reset();
  if (body_) KeptBodies::Give(std::move(body_));
  body_.reset();
  if (reply_) KeptReplies::Give(std::move(reply_));
  reply_.reset();
}

template <class Stream>
bool Connection<Stream>::BodyBuffered() const noexcept {
  if (parser_->is_done()) return true;
  if (head_->chunked) return false;
  auto remaining = parser_->content_length_remaining();
  return remaining && *remaining <= in_.Size();
}

// Watches the connection while a request is in flight and its body is already here:
// the client closing its side cancels the request's context. Data that arrives instead
// (a pipelined request) is kept for the next round.
template <class Stream>
void Connection<Stream>::StartBackgroundRead() {
  if (phase_ != Phase::kHandling || input_ != Input::kOpen || write_error_ || !BodyBuffered()) return;
  if constexpr (kPlain) {
    if (in_.Size() == 0) {
      // Nothing buffered: no storage is held while the handler runs and the connection
      // then idles; it is taken when bytes (or the end) arrive.
      in_.Release();
      input_ = Input::kWatched;
      stream_.async_wait(TcpSocket::wait_read, BackgroundReadDone{this->shared_from_this()});
      return;
    }
  }
  asio::mutable_buffer spare = in_.Spare();
  if (spare.size() == 0) return;
  input_ = Input::kWatched;
  stream_.async_read_some(spare, BackgroundReadDone{this->shared_from_this()});
}

template <class Stream>
void Connection<Stream>::OnBackgroundRead(const boost::system::error_code& ec, std::size_t n) {
  if (!ec && n > 0) {
    input_ = Input::kOpen;
    in_.Commit(n);
  } else if (ec == asio::error::operation_aborted && draining_ && !cut_ && phase_ == Phase::kReadingHead) {
    // Cut short by the drain while waiting for the next request; ReadMore decides.
    input_ = Input::kOpen;
  } else {
    input_ = Input::kEnded;
    if (phase_ == Phase::kHandling) gone_.Fire();
  }
  if (bg_waiter_) {
    // This runs on the connection's loop, so the waiting task resumes right here.
    std::unique_ptr<Waiter> waiter = std::move(bg_waiter_);
    waiter->Resume();
  }
}

template <class Stream>
void Connection<Stream>::OnBackgroundReadable(const boost::system::error_code& ec) {
  if constexpr (kPlain) {
    if (ec) {
      OnBackgroundRead(ec, 0);
      return;
    }
    // The socket is in non-blocking mode: a wake-up with nothing to read waits again.
    boost::system::error_code read_ec;
    const std::size_t n = stream_.receive(in_.Spare(), 0, read_ec);
    if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
      in_.Release();
      stream_.async_wait(TcpSocket::wait_read, BackgroundReadDone{this->shared_from_this()});
      return;
    }
    OnBackgroundRead(read_ec, n);
  }
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::AwaitBackgroundRead() {
  if (input_ != Input::kWatched) co_return;
  auto park = [this](auto handler) {
    bg_waiter_ = std::make_unique<ParkedHandler<decltype(handler)>>(std::move(handler));
  };
  co_await Park(park);
}

template <class Stream>
void Connection<Stream>::DecideClose(bool handler_close) noexcept {
  if (handler_close || input_ == Input::kEnded || body_reading_) close_after_ = true;
  // While draining, the reply closes the connection, unless the client has already sent
  // another request: that one is answered too, and closes it.
  if (draining_ && !NextRequestWaiting()) close_after_ = true;
  if (close_after_ || parser_->is_done()) return;
  // The handler left body bytes unread: small rests are discarded after the reply, a
  // large one (or one the client has not sent because it awaits "100 Continue") ends
  // the connection.
  if (continue_ == Continue::kAwaited) {
    close_after_ = true;
    return;
  }
  auto remaining = parser_->content_length_remaining();
  if (!head_->chunked && remaining && *remaining > static_cast<std::uint64_t>(kMaxDrain)) close_after_ = true;
}

template <class Stream>
void Connection<Stream>::BeginDrain() {
  if (draining_) return;
  draining_ = true;
  answered_at_drain_ = answered_;
  // Waiting for a request that has not begun: the wait ends now (ReadMore then closes
  // the connection, or reads what arrived meanwhile).
  if (IdleWhileDraining() && input_ != Input::kEnded) {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).cancel(ignored);
  }
}

template <class Stream>
bool Connection<Stream>::IdleWhileDraining() {
  if (!draining_ || phase_ != Phase::kReadingHead || in_.Size() != 0) return false;
  if (parser_ && parser_->got_some()) return false;
  return !BytesWaiting();
}

template <class Stream>
bool Connection<Stream>::NextRequestWaiting() {
  if (!parser_ || !parser_->is_done() || input_ == Input::kEnded) return false;
  return in_.Size() > 0 || BytesWaiting();
}

template <class Stream>
bool Connection<Stream>::BytesWaiting() {
  boost::system::error_code ec;
  const std::size_t waiting = boost::beast::get_lowest_layer(stream_).available(ec);
  if (ec) return false;
  if (waiting > 0) return true;
  return TlsHolds();
}

template <class Stream>
bool Connection<Stream>::TlsHolds() {
  if constexpr (kPlain) {
    return false;
  } else {
    return SSL_has_pending(stream_.native_handle()) != 0;
  }
}

template <class Stream>
void Connection<Stream>::Cut() {
  cut_ = true;
  auto& socket = boost::beast::get_lowest_layer(stream_);
  boost::system::error_code ignored;
  socket.cancel(ignored);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  if (phase_ == Phase::kHandling) gone_.Fire();
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::DrainBody() {
  if (body_reading_ || continue_ == Continue::kAwaited) co_return false;
  std::array<char, 4096> scratch;
  std::int64_t drained = 0;
  while (!parser_->is_done()) {
    IoResult r = co_await ReadRequestBody(scratch);
    if (r.error) co_return false;
    drained += static_cast<std::int64_t>(r.bytes);
    if (drained > kMaxDrain) co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<Error> Connection<Stream>::Send(std::span<const asio::const_buffer> parts) {
  if (write_error_) co_return write_error_;
  auto [ec, n] = co_await asio::async_write(stream_, parts, kNoThrow);
  if (ec) {
    write_error_ = Error("write tcp " + remote_addr_ + ": " + ec.message());
    if (phase_ == Phase::kHandling) gone_.Fire();
    co_return write_error_;
  }
  co_return Error();
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::Refuse(int status, std::string_view text) {
  std::string reply = "HTTP/1.1 ";
  reply.append(std::to_string(status)).push_back(' ');
  reply.append(StatusText(status));
  reply.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  reply.append(std::to_string(status)).push_back(' ');
  reply.append(text);
  std::array<asio::const_buffer, 1> part{asio::buffer(reply)};
  (void)co_await Send(part);
  co_await Close();
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::Close() {
  auto& socket = boost::beast::get_lowest_layer(stream_);
  boost::system::error_code ignored;
  if (input_ == Input::kWatched) {
    socket.cancel(ignored);
    co_await AwaitBackgroundRead();
  }
  if (!write_error_ && input_ != Input::kEnded) {
    // The client may still be sending (a body left unread, a pipelined request): a plain
    // close would reset the connection and could destroy the end of the reply.
    in_.Consume(in_.Size());
    co_await LingeringClose(socket, in_.Spare(), base_.Time());
    co_return;
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

template <class Stream>
void Start(Stream stream, std::string remote_addr, const Handler& root, const Context& base,
           ReplyBudget& budget, ConnectionSet& connections) {
  auto executor = stream.get_executor();
  if constexpr (std::is_same_v<Stream, TcpSocket>) {
    // Reads without waiting after a readiness wait (see OnBackgroundReadable).
    boost::system::error_code ignored;
    stream.non_blocking(true, ignored);
  }
  auto connection = std::make_shared<Connection<Stream>>(std::move(stream), std::move(remote_addr), root,
                                                         base, budget, connections);
  connection->List();
  asio::co_spawn(
      executor, [connection]() -> asio::awaitable<void> { co_await connection->Run(); },
      [](std::exception_ptr failure) {
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          WriteDiagnosticLine(std::string("http: connection failed: ") + e.what());
        } catch (...) {
          WriteDiagnosticLine("http: connection failed");
        }
      });
}

}  // namespace

void StartHttp1(TcpSocket stream, std::string remote_addr, const Handler& root, const Context& base,
                ReplyBudget& budget, ConnectionSet& connections) {
  Start(std::move(stream), std::move(remote_addr), root, base, budget, connections);
}

void StartHttp1(TlsStream stream, std::string remote_addr, const Handler& root, const Context& base,
                ReplyBudget& budget, ConnectionSet& connections) {
  Start(std::move(stream), std::move(remote_addr), root, base, budget, connections);
}

}  // namespace vantor::httpserver
