/*
 * Serves HTTP/2 through nghttp2 from a single thread, misbehaving as each connection's fault and
 * the test's answers dictate. Run polls the sockets and feeds received bytes to the connection's
 * session, whose callbacks collect headers, body and pings. A request that has arrived whole goes
 * to the test's Answer, which records commands on it; Run performs them through Connection::Do, at
 * once or when their delay is over, and then writes what the session has queued. Connections
 * belong to that thread alone, while tests see the server through atomics and the mutex-guarded
 * request list.
 */
#include "lib/testsupport/h2faultserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <list>
#include <map>
#include <string_view>

namespace vantor::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The const_casts only satisfy nghttp2's field types. With NGHTTP2_NV_FLAG_NONE the library copies
// name and value on submission, so the views need to live only until the submit call returns.
nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// A reply body whose trailers carry grpc-status 0.
struct ReplyBody {
  std::string bytes;
  std::size_t sent = 0;
};

// nghttp2 calls this whenever it can send more DATA, and `sent` keeps the place between calls. The
// body is a heap object that this callback owns and deletes with the last bytes; after EOF it is
// not called again.
ssize_t ReadReplyBody(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                      std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* body = static_cast<ReplyBody*>(source->ptr);
  const std::size_t n = std::min(length, body->bytes.size() - body->sent);
  std::memcpy(buf, body->bytes.data() + body->sent, n);
  body->sent += n;
  // NO_END_STREAM keeps the stream open after the last DATA frame so that the trailers can end it.
  // With EOF alone that frame would end the stream and grpc-status could not follow.
  if (body->sent == body->bytes.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const nghttp2_nv trailers[] = {Nv("grpc-status", "0")};
    nghttp2_submit_trailer(session, stream_id, trailers, 1);
    delete body;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

// Five bytes precede the payload: a zero flag for an uncompressed message, then the length with
// its most significant byte first. A payload of 300 bytes gets 00 00 00 01 2C, as 1 * 256 + 44 is
// 300.
std::string GrpcFrame(const std::string& payload) {
  std::string framed(5, '\0');
  const auto size = static_cast<std::uint32_t>(payload.size());
  framed[1] = static_cast<char>(size >> 24);
  framed[2] = static_cast<char>(size >> 16);
  framed[3] = static_cast<char>(size >> 8);
  framed[4] = static_cast<char>(size);
  return framed + payload;
}

// The answer methods touch neither socket nor session: they append commands, which Run goes
// through in order once the Answer has returned. Only Reply can carry a delay.
void H2Request::Reply(std::string payload, std::chrono::milliseconds delay) {
  commands_.push_back({Command::kReply, std::move(payload), 0, delay});
}
void H2Request::Status(int code, std::string message) {
  commands_.push_back({Command::kStatus, std::move(message), static_cast<std::uint32_t>(code), {}});
}
void H2Request::Reset(std::uint32_t code) { commands_.push_back({Command::kReset, "", code, {}}); }
void H2Request::Goaway(std::int32_t last_stream_id) {
  commands_.push_back({Command::kGoaway, "", static_cast<std::uint32_t>(last_stream_id), {}});
}
void H2Request::Drop() { commands_.push_back({Command::kDrop, "", 0, {}}); }

// State of one accepted socket, used by the server thread only; it owns the descriptor and the
// session. A null session marks a connection that never sends a frame, and `open` set to false
// makes Run destroy it at the end of the pass.
struct H2FaultServer::Connection {
  H2FaultServer* server = nullptr;
  int fd = -1;
  int number = 0;
  H2Fault fault = H2Fault::kNone;
  nghttp2_session* session = nullptr;
  bool open = true;
  bool silent = false;  // sends nothing more (frozen after its settings)
  std::map<std::int32_t, H2Request> streams;
  std::vector<std::int32_t> complete;  // streams whose request has arrived whole
  struct Later {
    Clock::time_point due;
    std::int32_t stream = 0;
    H2Request::Command command;
    std::array<std::uint8_t, 8> ping{};
    bool ping_ack = false;
  };
  std::list<Later> later;

  ~Connection() {
    if (session != nullptr) nghttp2_session_del(session);
    if (fd >= 0) ::close(fd);
  }

  void Do(std::int32_t stream, const H2Request::Command& command) {
    switch (command.kind) {
      case H2Request::Command::kReply: {
        const nghttp2_nv headers[] = {Nv(":status", "200"), Nv("content-type", "application/grpc")};
        nghttp2_data_provider provider;
        provider.source.ptr = new ReplyBody{GrpcFrame(command.text), 0};
        provider.read_callback = &ReadReplyBody;
        nghttp2_submit_response(session, stream, headers, 2, &provider);
        break;
      }
      case H2Request::Command::kStatus: {
        const std::string code = std::to_string(command.code);
        std::vector<nghttp2_nv> headers{Nv(":status", "200"), Nv("content-type", "application/grpc"),
                                        Nv("grpc-status", code)};
        if (!command.text.empty()) headers.push_back(Nv("grpc-message", command.text));
        // Without a data provider the HEADERS frame itself ends the stream, which makes this a
        // trailers-only reply.
        nghttp2_submit_response(session, stream, headers.data(), headers.size(), nullptr);
        break;
      }
      case H2Request::Command::kReset:
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, command.code);
        break;
      case H2Request::Command::kGoaway:
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, static_cast<std::int32_t>(command.code),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        break;
      case H2Request::Command::kDrop:
        // Frames still queued in the session are not sent after this: a Reply and a Drop from the
        // same Answer close the connection without the reply.
        open = false;
        break;
    }
  }
};

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The thread
// starts last because Run uses the listener set up here.
H2FaultServer::H2FaultServer(Options options, Answer answer)
    : options_(options), answer_(std::move(answer)), fault_(options.fault) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener_, 64), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

// Run checks stop_ once per pass, and its poll waits at most 5 ms. The listener is closed only
// after the join, since Run polls it until then.
H2FaultServer::~H2FaultServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::string H2FaultServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<H2Request> H2FaultServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void H2FaultServer::Run() {
  std::list<Connection> connections;
  while (!stop_) {
    std::vector<pollfd> polled;
    const bool frozen = frozen_;
    if (!frozen) {
      polled.push_back({listener_, POLLIN, 0});
      // A connection that went silent is left out, because its unread data would make every poll
      // return at once.
      for (auto& c : connections)
        if (!(c.fault == H2Fault::kFreezeAfterSettings && c.silent)) polled.push_back({c.fd, POLLIN, 0});
    }
    ::poll(polled.data(), polled.size(), 5);
    // With nothing in `polled` the poll above is just a 5 ms sleep. Connections stay open but are
    // neither read nor written.
    if (frozen) continue;
    if (!polled.empty() && (polled[0].revents & POLLIN) != 0) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0) {
        // A list keeps each Connection at a fixed address, which the session callbacks rely on as
        // their user pointer.
        Connection& c = connections.emplace_back();
        c.server = this;
        c.fd = fd;
        c.number = ++connections_;
        c.fault = fault_;
        ++open_;
        if (c.fault != H2Fault::kNoSettings) {
          nghttp2_session_callbacks* callbacks = nullptr;
          nghttp2_session_callbacks_new(&callbacks);
          nghttp2_session_callbacks_set_on_header_callback(
              callbacks,
              [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                 const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
                auto* c = static_cast<Connection*>(user);
                H2Request& r = c->streams[frame->hd.stream_id];
                const std::string_view key(reinterpret_cast<const char*>(name), namelen);
                const std::string text(reinterpret_cast<const char*>(value), valuelen);
                if (key == ":path") r.path = text;
                if (key == "grpc-timeout") r.grpc_timeout = text;
                return 0;
              });
          nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
              callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                            std::size_t len, void* user) {
                static_cast<Connection*>(user)->streams[stream].body.append(
                    reinterpret_cast<const char*>(data), len);
                return 0;
              });
          nghttp2_session_callbacks_set_on_frame_recv_callback(
              callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
                auto* c = static_cast<Connection*>(user);
                // END_STREAM on HEADERS (a request without a body) or on DATA means the request is
                // whole. It is only noted here and answered after nghttp2_session_mem_recv has
                // returned.
                if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
                  c->complete.push_back(frame->hd.stream_id);
                if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
                  ++c->server->pings_;
                  if (c->fault == H2Fault::kLatePingAcks) {
                    Connection::Later ack;
                    ack.due = Clock::now() + c->server->options_.ping_ack_delay;
                    ack.ping_ack = true;
                    // An acknowledgement must repeat the ping's eight bytes, and `frame` is valid
                    // only during the callback.
                    std::memcpy(ack.ping.data(), frame->ping.opaque_data, 8);
                    c->later.push_back(ack);
                  }
                }
                return 0;
              });
          nghttp2_option* option = nullptr;
          nghttp2_option_new(&option);
          // Otherwise nghttp2 would acknowledge pings by itself, without the delay.
          if (c.fault == H2Fault::kLatePingAcks) nghttp2_option_set_no_auto_ping_ack(option, 1);
          nghttp2_session_server_new2(&c.session, callbacks, &c, option);
          nghttp2_option_del(option);
          nghttp2_session_callbacks_del(callbacks);
          const nghttp2_settings_entry settings[] = {
              {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams}};
          nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);
        }
      }
    }
    for (auto it = connections.begin(); it != connections.end();) {
      Connection& c = *it;
      bool readable = false;
      for (const auto& p : polled)
        if (p.fd == c.fd && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) readable = true;
      if (readable && !c.silent) {
        char buffer[16384];
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          c.open = false;
        } else if (c.session != nullptr &&
                   nghttp2_session_mem_recv(c.session, reinterpret_cast<std::uint8_t*>(buffer),
                                            static_cast<std::size_t>(got)) < 0) {
          c.open = false;
        }
      } else if (readable && c.fault == H2Fault::kNoSettings) {
        char buffer[16384];
        if (::recv(c.fd, buffer, sizeof buffer, 0) <= 0) c.open = false;
      }
      for (std::int32_t stream : std::exchange(c.complete, {})) {
        H2Request& request = c.streams[stream];
        request.stream_id = stream;
        request.connection = c.number;
        request.header_table_size = nghttp2_session_get_hd_inflate_dynamic_table_size(c.session);
        // Runs on the server thread without the mutex held, so an Answer may call Requests(), but
        // one that blocks stalls every connection.
        answer_(request);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          // The recorded copy keeps what arrived, not the commands; the loop below reads them from
          // the original.
          requests_.back().commands_.clear();
        }
        for (const auto& command : request.commands_) {
          // A delayed command lets later ones overtake it: Reply with 50 ms followed by Goaway
          // sends the GOAWAY first.
          if (command.delay.count() > 0) {
            Connection::Later later;
            later.due = Clock::now() + command.delay;
            later.stream = stream;
            later.command = command;
            c.later.push_back(later);
          } else {
            c.Do(stream, command);
          }
        }
      }
      const auto now = Clock::now();
      for (auto l = c.later.begin(); l != c.later.end();) {
        if (l->due > now || c.session == nullptr) {
          ++l;
          continue;
        }
        if (l->ping_ack) {
          nghttp2_submit_ping(c.session, NGHTTP2_FLAG_ACK, l->ping.data());
        } else {
          c.Do(l->stream, l->command);
        }
        l = c.later.erase(l);
      }
      if (c.open && c.session != nullptr && !c.silent) {
        const std::uint8_t* out = nullptr;
        for (ssize_t n; (n = nghttp2_session_mem_send(c.session, &out)) > 0;)
          if (::send(c.fd, out, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) c.open = false;
        // Reached in the same pass that accepted the connection, when only the SETTINGS were
        // queued, so nothing has been read from the client by then.
        if (c.fault == H2Fault::kFreezeAfterSettings) c.silent = true;
      }
      if (!c.open) {
        --open_;
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace vantor::testsupport
