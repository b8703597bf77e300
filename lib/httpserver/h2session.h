// The server side of one HTTP/2 connection: frames in, frames out, and every stream run
// as one request through the root handler on the connection's executor.
//
// The session never touches a socket: its transport feeds it what it reads (Receive) and
// sends what it yields (Produce), so the same session serves a TLS stream and a test's
// byte buffers. A stream becomes a Request and a ReplyWriter of the same interfaces as on
// HTTP/1, so no handler or stage learns which protocol it runs on:
// - request bodies are streamed: flow-control windows open only as far as the handler
//   has read, so a slow handler holds back a fast uploader and the data held per stream
//   and per connection stays within the advertised windows;
// - a reply is sent whole, with a Content-Length, when its handler returns within
//   kReplyHoldBytes of body; a longer one is streamed in DATA frames, each write beyond
//   that sent from the writer's own buffer while the writer waits, so a large reply is
//   held once; writes of kCountedReplyBytes or more count against the reply budget while
//   they wait, and one that would go over it turns a reply not yet begun into a short
//   503, or resets the stream of one under way;
// - header names a reply declares in its "Trailer" header are sent as trailers with the
//   values they hold when the handler returns;
// - a stream the client resets, or the loss of the connection, cancels the request's
//   context (the client is gone).
//
// Limits and defences (figures in H2Limits): concurrent streams, header list size, frame
// size and windows are advertised and enforced; handlers of reset streams count against
// the stream limit until they return; a client that resets streams faster than they
// complete, floods control frames (PING, SETTINGS, PRIORITY, empty DATA, unknown types),
// sends more CONTINUATION frames than a header block may take, or a header block that
// decodes to far more than the header list limit gets GOAWAY with ENHANCE_YOUR_CALM; a
// stream whose reply waits on a closed window for the stall time is reset, and a
// connection whose window stays closed that long ends.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "lib/base/context.h"
#include "lib/httpserver/h2memory.h"
#include "lib/httpserver/handler.h"
#include "lib/httpserver/replybudget.h"
#include "lib/httpserver/tokenbucket.h"

namespace vantor::httpserver {

struct H2Limits {
  // Streams open at once, advertised; handlers still running for streams that are gone
  // count too.
  std::uint32_t max_concurrent_streams = 250;
  // Largest decoded header list a request may send (the bound of an HTTP/1 header block):
  // more gets 431. A block that decodes to more than four times this ends the connection.
  std::uint32_t max_header_list_size = 64 * 1024;
  // Largest frame payload the client may send.
  std::uint32_t max_frame_size = 16 * 1024;
  // Request body bytes the client may send ahead of what handlers have read: per stream
  // and for the whole connection.
  std::int32_t stream_window = 1 << 20;
  std::int32_t connection_window = 1 << 20;
  // CONTINUATION frames after one HEADERS frame.
  std::size_t max_continuations = 8;
  // A reply that waits this long on a window the client keeps closed ends its stream (or,
  // for the connection's window, the connection).
  std::chrono::milliseconds stall_timeout{30'000};
  // Streams the client resets before their reply is complete: a burst, then per second.
  std::uint32_t reset_burst = 200;
  std::uint32_t reset_rate = 33;
  // Frames that carry no request (PING, SETTINGS, PRIORITY, empty DATA, unknown types):
  // a burst, then per second.
  std::uint32_t control_burst = 1000;
  std::uint32_t control_rate = 100;
};

class H2Exchange;

class H2Session final {
 public:
  // Serves requests through `root` (which must outlive the session and every handler it
  // starts) on `executor`, the one the transport runs on; each request's context is a
  // cancellable child of `base`, and the session reads the time from its clock. Large
  // replies waiting for the client count against `budget`. `wake` is called when frames
  // are ready to send at a time the transport did not call in (a handler wrote, a body
  // read opened a window); the transport then calls Produce.
  H2Session(asio::any_io_executor executor, const Handler& root, const Context& base, std::string remote_addr,
            const H2Limits& limits, ReplyBudget& budget, std::function<void()> wake);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Queues the server's SETTINGS and the connection's window.
  void Start();
  // Takes bytes received from the client, then starts the handlers of the requests that
  // are now complete (they run until they first wait).
  void Receive(std::span<const char> data);
  // Appends frames ready to send to `out`, stopping once it holds `limit` bytes or more.
  void Produce(std::string& out, std::size_t limit);
  // True when nothing is left to read or send: the transport may close.
  bool Finished() const noexcept;
  // Graceful end: GOAWAY with the last stream taken; those streams are still served.
  void Shutdown();
  // The transport is gone: every request in flight sees its client gone, and writes and
  // body reads fail from now on.
  void ConnectionLost();

  // True while a reply has data waiting to be sent (what CheckStalls looks at).
  bool HasUnsentReplies() const noexcept;
  // Ends what has waited on a closed window for the stall time at `now`.
  void CheckStalls(SteadyClock::time_point now);

  // Handlers running, also for streams that are gone.
  std::size_t RunningHandlers() const noexcept { return running_; }
  // Handlers that have returned, over the session's life.
  std::uint64_t HandlersDone() const noexcept { return handlers_done_; }
  const H2Limits& Limits() const noexcept { return limits_; }
  const Clock& Time() const noexcept { return base_.Time(); }

 private:
  friend class H2Exchange;

  static nghttp2_session_callbacks* Callbacks();
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                      const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd*, void*);
  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t,
                         void*);
  static int OnStreamClose(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame*, void*);

  // Counts one frame against a budget; over it, the session ends with ENHANCE_YOUR_CALM.
  void ControlFrame();
  void EarlyReset();
  // Ends the session with GOAWAY `code` (once).
  void Terminate(std::uint32_t code);
  // Asks the transport to send, unless it is already inside the session.
  void OutputReady();

  void Track(const std::shared_ptr<H2Exchange>& exchange);
  void Untrack(H2Exchange& exchange);
  void Enqueue(H2Exchange& exchange);
  void Dequeue(H2Exchange& exchange);
  void StartHandlers();
  void HandlerDone();

  asio::any_io_executor executor_;
  const Handler& root_;
  const Context base_;  // what every request's context derives from
  std::string remote_addr_;
  H2Limits limits_;
  ReplyBudget& budget_;
  std::function<void()> wake_;
  H2Memory memory_{H2Memory::SessionSlots()};  // outlives session_, deleted in the destructor
  nghttp2_session* session_ = nullptr;
  TokenBucket resets_;
  TokenBucket control_;
  // Exchanges the session holds (stream open or handler running), in arrival order.
  H2Exchange* first_ = nullptr;
  H2Exchange* last_ = nullptr;
  // Complete requests waiting for a handler slot, in arrival order.
  H2Exchange* waiting_first_ = nullptr;
  H2Exchange* waiting_last_ = nullptr;
  std::size_t running_ = 0;
  std::uint64_t handlers_done_ = 0;
  bool in_library_ = false;      // inside nghttp2 (Receive or Produce)
  bool terminated_ = false;      // GOAWAY with an error is queued or sent
  bool receive_failed_ = false;  // nghttp2 gave up on the input: only GOAWAY may follow
  bool send_failed_ = false;     // nghttp2 cannot send any more
  bool lost_ = false;            // the transport is gone
  bool shutdown_ = false;        // a graceful GOAWAY is queued or sent
  bool start_posted_ = false;    // a StartHandlers run is posted
  // Lets a posted step know whether the session still exists.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace vantor::httpserver
