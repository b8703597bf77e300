// The backend connection against a small HTTP/2 server of the test's own, which answers
// in the ways a real gRPC server seldom does: HTTP errors, reset streams, oversized,
// compressed or missing messages, dropped connections.
#include <arpa/inet.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/rpcclient/asynccall.h"
#include "lib/rpcclient/client.h"
#include "lib/rpcclient/grpcwire.h"

namespace vantor::rpcclient {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;

// What the server does with one request; it gets the session and the stream.
using Answer = std::function<void(nghttp2_session*, std::int32_t)>;

// A header whose texts stay valid for the rest of the test (the callers pass temporaries).
nghttp2_nv Nv(const std::string& name, const std::string& value) {
  static std::mutex mutex;
  static std::deque<std::string> texts;
  std::lock_guard lock(mutex);
  const std::string& n = texts.emplace_back(name);
  const std::string& v = texts.emplace_back(value);
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Serves one connection at a time on a thread; every request gets `answer`.
class FakeServer {
 public:
  explicit FakeServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }
  // Streams the client reset with CANCEL.
  int Cancels() const { return cancels_.load(); }
  // Ends the current connection (without GOAWAY) after the next request arrives.
  void DropOnNextRequest() { drop_ = true; }

  // Body helpers for answers.
  static void Reply(nghttp2_session* session, std::int32_t stream, std::vector<nghttp2_nv> headers,
                    std::string body, std::vector<nghttp2_nv> trailers) {
    struct Pending {
      std::string body;
      std::size_t sent = 0;
      std::vector<std::string> trailer_text;
    };
    auto* pending = new Pending{std::move(body), 0, {}};
    for (const auto& t : trailers) {
      pending->trailer_text.emplace_back(reinterpret_cast<char*>(t.name), t.namelen);
      pending->trailer_text.emplace_back(reinterpret_cast<char*>(t.value), t.valuelen);
    }
    nghttp2_data_provider provider;
    provider.source.ptr = pending;
    provider.read_callback = [](nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* p = static_cast<Pending*>(source->ptr);
      const std::size_t n = std::min(length, p->body.size() - p->sent);
      std::memcpy(buf, p->body.data() + p->sent, n);
      p->sent += n;
      if (p->sent == p->body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!p->trailer_text.empty()) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          std::vector<nghttp2_nv> nva;
          for (std::size_t i = 0; i + 1 < p->trailer_text.size(); i += 2)
            nva.push_back(Nv(p->trailer_text[i], p->trailer_text[i + 1]));
          nghttp2_submit_trailer(s, id, nva.data(), nva.size());
        }
        delete p;
      }
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(session, stream, headers.data(), headers.size(), &provider);
  }

  static std::string Message(const std::string& payload, char flag = 0) {
    std::string framed(kMessagePrefixSize, '\0');
    WriteMessagePrefix(framed.data(), static_cast<std::uint32_t>(payload.size()));
    framed[0] = flag;
    return framed + payload;
  }

 private:
  struct Connection {
    FakeServer* server;
    std::vector<std::int32_t> finished;  // streams whose request ended
  };

  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      Serve(fd);
      ::close(fd);
    }
  }

  void Serve(int fd) {
    Connection connection{this, {}};
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          auto* connection = static_cast<Connection*>(user);
          if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
            connection->finished.push_back(frame->hd.stream_id);
          if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code == NGHTTP2_CANCEL)
            ++connection->server->cancels_;
          return 0;
        });
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, callbacks, &connection);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    char buffer[16384];
    bool open = true;
    while (open && !stop_) {
      const std::uint8_t* out = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session, &out)) > 0;) {
        if (::send(fd, out, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (nghttp2_session_mem_recv(session, reinterpret_cast<std::uint8_t*>(buffer),
                                   static_cast<std::size_t>(got)) < 0)
        break;
      for (std::int32_t stream : connection.finished) {
        if (drop_.exchange(false)) {
          open = false;
          break;
        }
        answer_(session, stream);
      }
      connection.finished.clear();
    }
    nghttp2_session_del(session);
  }

  Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> cancels_{0};
  std::thread thread_;
};

std::vector<nghttp2_nv> GrpcHeaders() {
  static const std::string status = ":status", ok = "200", type = "content-type", grpc = "application/grpc";
  return {Nv(status, ok), Nv(type, grpc)};
}

std::vector<nghttp2_nv> Trailers(const std::string& code, const std::string& message = "") {
  static const std::string status = "grpc-status", text = "grpc-message";
  std::vector<nghttp2_nv> trailers{Nv(status, code)};
  if (!message.empty()) trailers.push_back(Nv(text, message));
  return trailers;
}

std::unique_ptr<RpcClient> Dial(const FakeServer& server) {
  RpcClientSettings settings;
  settings.Endpoints = {server.Address()};
  auto built = RpcClient::Build(settings);
  EXPECT_TRUE(built.ok()) << built.error().message();
  return std::move(built).value();
}

// One call; its outcome's text (empty on success) and the reply.
std::pair<std::string, std::string> Call(RpcClient& client, Context ctx = Context()) {
  StringValue request;
  request.set_value("ping");
  std::promise<std::pair<std::string, std::string>> done;
  StartUnaryCall<StringValue>(client.Conn(), std::move(ctx), "/test.Echo/Say", request,
                              [&done](Result<StringValue> result) {
                                if (result.ok()) {
                                  done.set_value({"", result.value().value()});
                                } else {
                                  done.set_value({result.error().message(), ""});
                                }
                              });
  auto outcome = done.get_future();
  EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
  return outcome.get();
}

// The reply of the first call that succeeds within about a second: a call made while
// the client's connection is being replaced may fail.
std::string ReplyOnceReconnected(RpcClient& client) {
  std::string outcome;
  for (int i = 0; i < 50 && outcome.empty(); ++i) {
    outcome = Call(client).second;
    if (outcome.empty()) std::this_thread::sleep_for(20ms);
  }
  return outcome;
}

std::string Encoded(const std::string& text) {
  StringValue value;
  value.set_value(text);
  return value.SerializeAsString();
}

TEST(H2Channel, RepliesAndStatusesAsTheServerSendsThem) {
  static const std::string status = ":status", type = "content-type", grpc = "application/grpc";
  struct Case {
    const char* name;
    Answer answer;
    std::string want;  // error text; empty: success with the reply "pong"
  } cases[] = {
      {"a message and status 0",
       [](nghttp2_session* s, std::int32_t id) {
         FakeServer::Reply(s, id, GrpcHeaders(), FakeServer::Message(Encoded("pong")), Trailers("0"));
       },
       ""},
      {"trailers only, with a percent-encoded message",
       [](nghttp2_session* s, std::int32_t id) {
         auto headers = GrpcHeaders();
         auto trailers = Trailers("5", "no such %25tree");
         headers.insert(headers.end(), trailers.begin(), trailers.end());
         nghttp2_submit_response(s, id, headers.data(), headers.size(), nullptr);
       },
       "rpc error: code = NotFound desc = no such %tree"},
      {"an HTTP error without gRPC status",
       [](nghttp2_session* s, std::int32_t id) {
         static const std::string unavailable = "503";
         std::vector<nghttp2_nv> headers{Nv(status, unavailable)};
         nghttp2_submit_response(s, id, headers.data(), headers.size(), nullptr);
       },
       "rpc error: code = Unavailable desc = unexpected HTTP status code received from server: 503"},
      {"the stream refused",
       [](nghttp2_session* s, std::int32_t id) {
         nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
       },
       "rpc error: code = Unavailable desc = the server refused the stream"},
      {"the stream reset with an error",
       [](nghttp2_session* s, std::int32_t id) {
         nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
       },
       "rpc error: code = Internal desc = stream terminated by RST_STREAM with error code: 2"},
      {"status 0 without a message",
       [](nghttp2_session* s, std::int32_t id) {
         FakeServer::Reply(s, id, GrpcHeaders(), "", Trailers("0"));
       },
       "rpc error: code = Internal desc = the reply carries no message"},
      {"a message that is not the reply",
       [](nghttp2_session* s, std::int32_t id) {
         FakeServer::Reply(s, id, GrpcHeaders(), FakeServer::Message("\xff\xff\xff"), Trailers("0"));
       },
       "rpc error: code = Internal desc = failed to decode the reply message"},
      {"a compressed message nobody asked for",
       [](nghttp2_session* s, std::int32_t id) {
         FakeServer::Reply(s, id, GrpcHeaders(), FakeServer::Message(Encoded("pong"), 1), Trailers("0"));
       },
       "rpc error: code = Internal desc = failed to decode the reply message"},
      {"a message announced larger than the limit",
       [](nghttp2_session* s, std::int32_t id) {
         std::string prefix(kMessagePrefixSize, '\0');
         WriteMessagePrefix(prefix.data(), static_cast<std::uint32_t>(kMaxReplyMessageSize + 1));
         FakeServer::Reply(s, id, GrpcHeaders(), prefix + "xx", Trailers("0"));
       },
       "rpc error: code = ResourceExhausted desc = grpc: received message larger than max (4194305 vs. "
       "4194304)"},
      {"a reply in many frames",
       [](nghttp2_session* s, std::int32_t id) {
         FakeServer::Reply(s, id, GrpcHeaders(), FakeServer::Message(Encoded(std::string(100'000, 'p'))),
                           Trailers("0"));
       },
       "big"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.answer);
    auto client = Dial(server);
    auto [error, reply] = Call(*client);
    if (c.want.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(reply, "pong");
    } else if (c.want == "big") {
      EXPECT_EQ(error, "");
      EXPECT_EQ(reply, std::string(100'000, 'p'));
    } else {
      EXPECT_EQ(error, c.want);
    }
  }
}

TEST(H2Channel, ALostConnectionFailsItsCallsAndTheNextCallsGoToANewOne) {
  FakeServer server([](nghttp2_session* s, std::int32_t id) {
    FakeServer::Reply(s, id, GrpcHeaders(), FakeServer::Message(Encoded("pong")), Trailers("0"));
  });
  auto client = Dial(server);
  EXPECT_EQ(Call(*client).second, "pong");
  server.DropOnNextRequest();
  const std::string lost = Call(*client).first;
  EXPECT_EQ(lost.rfind("rpc error: code = Unavailable desc = ", 0), 0u) << lost;
  // The connection is made again at once; calls wait for it within their deadline.
  EXPECT_EQ(ReplyOnceReconnected(*client), "pong");
  EXPECT_EQ(server.Connections(), 2);
}

TEST(H2Channel, AfterGoawayTheCallsTakenFinishAndNewOnesGoToANewConnection) {
  FakeServer server([](nghttp2_session* s, std::int32_t id) {
    FakeServer::Reply(s, id, GrpcHeaders(), FakeServer::Message(Encoded("pong")), Trailers("0"));
    nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
  });
  auto client = Dial(server);
  EXPECT_EQ(Call(*client).second, "pong");
  EXPECT_EQ(ReplyOnceReconnected(*client), "pong");
  EXPECT_EQ(server.Connections(), 2);
}

TEST(H2Channel, ADeadlineEndsTheCallAndResetsItsStream) {
  FakeServer server([](nghttp2_session*, std::int32_t) {});  // never answers
  auto client = Dial(server);
  const auto started = SteadyClock::now();
  EXPECT_EQ(Call(*client, Context().WithDeadline(SteadyClock::now() + 100ms)).first,
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_LT(SteadyClock::now() - started, 2s);
  for (int i = 0; i < 100 && server.Cancels() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.Cancels(), 1);
}

}  // namespace
}  // namespace vantor::rpcclient
