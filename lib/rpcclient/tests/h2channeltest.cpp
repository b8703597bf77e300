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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/rpcclient/asynccall.h"
#include "lib/rpcclient/client.h"
#include "lib/rpcclient/grpcwire.h"
#include "lib/testsupport/h2faultserver.h"

namespace vantor::rpcclient {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;

// What the server does with one request; it gets the session and the stream.
using Answer = std::function<void(nghttp2_session*, std::int32_t)>;

// A header whose texts stay valid for the rest of the test (the callers pass temporaries).
nghttp2_nv Nv(const std::string& name, const std::string& value) {
  // One store serves the whole process, hence the mutex. A deque keeps its elements in place when
  // it grows at the end, so `n` and the pointers handed out earlier stay valid; a vector could
  // move short strings and leave those pointers dangling.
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
  // The port is left 0, so the system picks a free one, and getsockname reads it back for
  // Address(). The thread starts last, once the listener is ready, so a client may connect as soon
  // as the constructor returns.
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
  // The order matters: the thread uses the listener until it is joined, so the socket is closed
  // after that. Both loops of the thread poll for 20 ms at a time and then look at `stop_`, which
  // bounds the wait here.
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
  // `first_frame`, when not 0, is the size of the first DATA frame (the rest go in frames
  // as large as the window allows).
  static void Reply(nghttp2_session* session, std::int32_t stream, std::vector<nghttp2_nv> headers,
                    std::string body, std::vector<nghttp2_nv> trailers, std::size_t first_frame = 0) {
    // State of one reply while its body is being sent. It lives on the heap because Reply only
    // submits the response; the read callback runs later, from the sending loop in Serve, when
    // Reply's own variables are gone.
    struct Pending {
      std::string body;
      std::size_t sent = 0;
      // Names and values alternate: name 0, value 0, name 1, value 1. They are copies, since the
      // caller's header array may be gone when the body ends.
      std::vector<std::string> trailer_text;
      std::size_t first_frame = 0;
    };
    auto* pending = new Pending{std::move(body), 0, {}, first_frame};
    for (const auto& t : trailers) {
      pending->trailer_text.emplace_back(reinterpret_cast<char*>(t.name), t.namelen);
      pending->trailer_text.emplace_back(reinterpret_cast<char*>(t.value), t.valuelen);
    }
    nghttp2_data_provider provider;
    provider.source.ptr = pending;
    provider.read_callback = [](nghttp2_session* s, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* p = static_cast<Pending*>(source->ptr);
      // The limit holds for the first read alone, while nothing is sent yet. With `first_frame` 3,
      // a message's five-byte prefix arrives as three bytes and then two.
      if (p->sent == 0 && p->first_frame != 0) length = std::min(length, p->first_frame);
      const std::size_t n = std::min(length, p->body.size() - p->sent);
      std::memcpy(buf, p->body.data() + p->sent, n);
      p->sent += n;
      // An empty body meets this on the first read with n = 0, so the reply goes straight to its
      // trailers.
      if (p->sent == p->body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // With trailers to come, the last DATA frame must not end the stream: NO_END_STREAM leaves
        // that to the trailer block. Without trailers, EOF alone closes the server's side.
        if (!p->trailer_text.empty()) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          std::vector<nghttp2_nv> nva;
          for (std::size_t i = 0; i + 1 < p->trailer_text.size(); i += 2)
            nva.push_back(Nv(p->trailer_text[i], p->trailer_text[i + 1]));
          nghttp2_submit_trailer(s, id, nva.data(), nva.size());
        }
        // After EOF nghttp2 does not read from this source again, so the state can be freed here.
        delete p;
      }
      return static_cast<ssize_t>(n);
    };
    // nghttp2 copies the provider and the header texts, so these locals may go out of scope. The
    // state that `provider.source.ptr` points to is not copied; the read callback frees it.
    nghttp2_submit_response(session, stream, headers.data(), headers.size(), &provider);
  }

  // Builds a gRPC message: the length prefix, then the payload. The flag is stored after
  // WriteMessagePrefix has filled the prefix, because it replaces the prefix's first byte; 1 marks
  // the payload as compressed, whatever its bytes are.
  static std::string Message(const std::string& payload, char flag = 0) {
    std::string framed(kMessagePrefixSize, '\0');
    WriteMessagePrefix(framed.data(), static_cast<std::uint32_t>(payload.size()));
    framed[0] = flag;
    return framed + payload;
  }

 private:
  // nghttp2 hands this to the frame callback as its user pointer. The callback just notes the
  // finished streams; Serve answers them once the received bytes have been processed, then clears
  // the list.
  struct Connection {
    FakeServer* server;
    std::vector<std::int32_t> finished;  // streams whose request ended
  };

  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // A time-out or an error leads back to the check of `stop_`, so a server that nobody
      // connects to can still be stopped.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      // Serve returns when the connection has ended. Until then a further connection waits in the
      // listen queue, so a client gets service on its next connection only after the previous one
      // is over.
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
          // END_STREAM marks the end of a request: on HEADERS when there is no body, otherwise on
          // the last DATA frame. Waiting for it means that an answer never starts before the
          // request is complete.
          if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
            connection->finished.push_back(frame->hd.stream_id);
          if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code == NGHTTP2_CANCEL)
            ++connection->server->cancels_;
          return 0;
        });
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, callbacks, &connection);
    // The session keeps its own copy of the callbacks, so this object can go at once.
    nghttp2_session_callbacks_del(callbacks);
    // HTTP/2 requires SETTINGS as the first frame from the server, so it is queued before any
    // answer can be.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    char buffer[16384];
    bool open = true;
    while (open && !stop_) {
      const std::uint8_t* out = nullptr;
      // Sends whatever the session has queued, including the answers of the previous pass, before
      // waiting for input. The call gives 0 when nothing is left. A short or failed send counts as
      // a lost connection, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
      for (ssize_t n; (n = nghttp2_session_mem_send(session, &out)) > 0;) {
        if (::send(fd, out, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means that the client closed the connection, a negative value that reading failed;
      // both end the service.
      if (got <= 0) break;
      if (nghttp2_session_mem_recv(session, reinterpret_cast<std::uint8_t*>(buffer),
                                   static_cast<std::size_t>(got)) < 0)
        break;
      for (std::int32_t stream : connection.finished) {
        // The exchange clears the flag as it reads it, so one request uses it up and the next
        // connection works normally. That request gets no answer, and the loop ends without
        // sending anything more.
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
  // The test's thread sets these flags and reads the counters below while the server's thread
  // runs, so all four are atomic.
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> cancels_{0};
  std::thread thread_;
};

std::vector<nghttp2_nv> GrpcHeaders() {
  // `:status` has to come first: HTTP/2 wants pseudo-headers ahead of the regular ones.
  static const std::string status = ":status", ok = "200", type = "content-type", grpc = "application/grpc";
  return {Nv(status, ok), Nv(type, grpc)};
}

std::vector<nghttp2_nv> Trailers(const std::string& code, const std::string& message = "") {
  static const std::string status = "grpc-status", text = "grpc-message";
  std::vector<nghttp2_nv> trailers{Nv(status, code)};
  // An empty message leaves the grpc-message field out instead of sending it empty.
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

// Waits until `done` holds, for at most `limit` of real time (a bound for a broken
// program, not a timing the test relies on); true when it does.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = SteadyClock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // limit.
  while (!done()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One call; its outcome's text (empty on success) and the reply. A call without an
// outcome after 20 s fails the test (an outcome that comes later is dropped).
std::pair<std::string, std::string> Call(RpcClient& client, Context ctx = Context()) {
  StringValue request;
  request.set_value("ping");
  // The callback shares ownership of the promise. If the wait below gives up and this function
  // returns, a late outcome still has a live promise to write to; a reference to a local would
  // dangle.
  auto done = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
  auto outcome = done->get_future();
  StartUnaryCall<StringValue>(client.Conn(), std::move(ctx), "/test.Echo/Say", request,
                              [done](Result<StringValue> result) {
                                if (result.ok()) {
                                  done->set_value({"", result.value().value()});
                                } else {
                                  done->set_value({result.error().message(), ""});
                                }
                              });
  if (outcome.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the call had no outcome within 20 s";
    return {"no outcome", ""};
  }
  return outcome.get();
}

// Makes `count` calls one after another; the texts of those that failed and of replies
// other than "pong".
std::vector<std::string> CallsThatFail(RpcClient& client, int count) {
  std::vector<std::string> failed;
  for (int i = 0; i < count; ++i) {
    auto [error, reply] = Call(client);
    // A call that failed is listed by its error, a call with a wrong reply as "reply " and the
    // text. An empty list therefore means that every call got "pong".
    if (!error.empty() || reply != "pong") failed.push_back(error.empty() ? "reply " + reply : error);
  }
  return failed;
}

// Gives the serialized message without the gRPC prefix. FakeServer answers wrap it with Message(),
// while the H2Request answers further down pass it to Reply as it is.
std::string Encoded(const std::string& text) {
  StringValue value;
  value.set_value(text);
  return value.SerializeAsString();
}

TEST(H2Channel, RepliesAndStatusesAsTheServerSendsThem) {
  // Static, so that the lambdas in the table can use `status` without capturing it.
  static const std::string status = ":status", type = "content-type", grpc = "application/grpc";
  struct Case {
    const char* name;
    Answer answer;
    // The word "big" is a marker too: it stands for success with a reply of 100,000 letters p, as
    // the loop below shows.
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
         // Without a data provider the header block itself ends the stream. The gRPC status
         // therefore arrives in the first and only block, and the client must look for it there as
         // well as in trailers.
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
         // This answer refuses each stream it sees, so sending the call again cannot help and the
         // refusal has to surface as an error. ConnectionFaults has the case where a single
         // refusal is followed by a reply.
         nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
       },
       "rpc error: code = Unavailable desc = the server refused the stream"},
      {"the stream reset with an error",
       [](nghttp2_session* s, std::int32_t id) {
         nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
       },
       "rpc error: code = Internal desc = stream terminated by RST_STREAM with error code: 2"},
      {"the stream reset to calm the client down",
       [](nghttp2_session* s, std::int32_t id) {
         nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM);
       },
       "rpc error: code = ResourceExhausted desc = stream terminated by RST_STREAM with error code: 11"},
      {"the stream reset for inadequate security",
       [](nghttp2_session* s, std::int32_t id) {
         nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_INADEQUATE_SECURITY);
       },
       "rpc error: code = PermissionDenied desc = stream terminated by RST_STREAM with error code: 12"},
      {"status 0 without a message",
       [](nghttp2_session* s, std::int32_t id) {
         // Status 0 is not enough for a unary call: it must also bring one message, so the client
         // turns this into an error of its own.
         FakeServer::Reply(s, id, GrpcHeaders(), "", Trailers("0"));
       },
       "rpc error: code = Internal desc = the reply carries no message"},
      {"a message that is not the reply",
       [](nghttp2_session* s, std::int32_t id) {
         // The length prefix is right, so the framing passes. The three bytes each announce a
         // further byte of the same number, which leaves the protobuf field tag unfinished and
         // makes parsing fail.
         FakeServer::Reply(s, id, GrpcHeaders(), FakeServer::Message("\xff\xff\xff"), Trailers("0"));
       },
       "rpc error: code = Internal desc = failed to decode the reply message"},
      {"a compressed message nobody asked for",
       [](nghttp2_session* s, std::int32_t id) {
         // The payload is plain and would decode well; the flag byte alone makes the client reject
         // it.
         FakeServer::Reply(s, id, GrpcHeaders(), FakeServer::Message(Encoded("pong"), 1), Trailers("0"));
       },
       "rpc error: code = Internal desc = failed to decode the reply message"},
      {"a message announced larger than the limit",
       [](nghttp2_session* s, std::int32_t id) {
         std::string prefix(kMessagePrefixSize, '\0');
         // Announces 4194305 bytes, one over the limit, and sends two. The error must thus come
         // from the announced length, before the client has gathered any such amount.
         WriteMessagePrefix(prefix.data(), static_cast<std::uint32_t>(kMaxReplyMessageSize + 1));
         FakeServer::Reply(s, id, GrpcHeaders(), prefix + "xx", Trailers("0"));
       },
       "rpc error: code = ResourceExhausted desc = grpc: received message larger than max (4194305 vs. "
       "4194304)"},
      {"a reply in many frames",
       [](nghttp2_session* s, std::int32_t id) {
         // The encoded text takes 100,004 bytes and the prefix five more. With DATA frames of at
         // most 16,384 bytes, nghttp2's default, that makes at least seven frames for the client
         // to join.
         FakeServer::Reply(s, id, GrpcHeaders(), FakeServer::Message(Encoded(std::string(100'000, 'p'))),
                           Trailers("0"));
       },
       "big"},
      {"a reply whose length prefix is split between frames",
       [](nghttp2_session* s, std::int32_t id) {
         // The first frame ends inside the five-byte prefix, so the client cannot know the length
         // yet and has to keep those three bytes until the rest arrives.
         FakeServer::Reply(s, id, GrpcHeaders(), FakeServer::Message(Encoded(std::string(100'000, 'p'))),
                           Trailers("0"), 3);
       },
       "big"},
      {"a second message behind the reply, in the same frames",
       [](nghttp2_session* s, std::int32_t id) {
         const std::string message = FakeServer::Message(Encoded(std::string(40'000, 'p')));
         // Two complete messages under status 0, with the first prefix cut after two bytes. A
         // unary call allows one message, so the client must notice the surplus and not return the
         // first as the reply.
         FakeServer::Reply(s, id, GrpcHeaders(), message + message, Trailers("0"), 2);
       },
       "rpc error: code = Internal desc = failed to decode the reply message"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and client, so a connection upset by one fault cannot affect
    // the next. The client is declared later and so is destroyed first, while its server still
    // runs.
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
  // This call proves that the connection is up. The drop is armed after it, so the next request is
  // the one that loses its connection.
  EXPECT_EQ(Call(*client).second, "pong");
  server.DropOnNextRequest();
  const std::string lost = Call(*client).first;
  // Searching from position 0 makes this a test of the beginning; the wording after "desc = " is
  // left open.
  EXPECT_EQ(lost.rfind("rpc error: code = Unavailable desc = ", 0), 0u) << lost;
  // The connection is made again at once; calls wait for it within their deadline, so
  // none of those that follow fails.
  EXPECT_EQ(CallsThatFail(*client, 5), std::vector<std::string>{});
  // One connection was dropped, and the second carried all five calls that followed.
  EXPECT_EQ(server.Connections(), 2);
}

TEST(H2Channel, AfterGoawayTheCallsTakenFinishAndNewOnesGoToANewConnection) {
  FakeServer server([](nghttp2_session* s, std::int32_t id) {
    FakeServer::Reply(s, id, GrpcHeaders(), FakeServer::Message(Encoded("pong")), Trailers("0"));
    // The last stream named is the call just answered, so the client may still take its reply but
    // must open no new stream here. Each connection thus serves one call, which is why five calls
    // need at least five connections.
    nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
  });
  auto client = Dial(server);
  // Every call gets its reply: each connection answers the call it took, and calls after
  // its GOAWAY go to the next one.
  EXPECT_EQ(CallsThatFail(*client, 5), std::vector<std::string>{});
  // The last connection's GOAWAY may already have the next one made.
  EXPECT_GE(server.Connections(), 5);
}

TEST(H2Channel, ADeadlineEndsTheCallAndResetsItsStream) {
  FakeServer server([](nghttp2_session*, std::int32_t) {});  // never answers
  auto client = Dial(server);
  const auto started = SteadyClock::now();
  // The server stays silent, so the client's own timer has to end the call. The bound of 2 s below
  // is generous for a slow machine, yet far under the 20 s after which Call gives up.
  EXPECT_EQ(Call(*client, Context().WithDeadline(SteadyClock::now() + 100ms)).first,
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_LT(SteadyClock::now() - started, 2s);
  // The caller may have its outcome before the reset has travelled to the server, so the count is
  // waited for. The check after it then makes sure that the stream was reset once.
  EXPECT_TRUE(WaitUntil([&] { return server.Cancels() > 0; }));
  EXPECT_EQ(server.Cancels(), 1);
}

// The faults below use short limits, so that each shows within a second or two.
ChannelSettings QuickSettings() {
  // These values are tied to the tests below: the keepalive cases expect the text "within 300ms",
  // and the test with two addresses relies on 500 ms per attempt. Change them together.
  ChannelSettings settings;
  settings.connect_timeout = 500ms;
  settings.min_address_time = 100ms;
  settings.initial_backoff = 200ms;
  settings.keepalive.time = 200ms;
  settings.keepalive.timeout = 300ms;
  return settings;
}

// With `wait` false the client is built in non-blocking mode. The fault cases need that, since
// some of their servers never complete a connection and the error is meant to show in the call,
// not in Build.
std::unique_ptr<RpcClient> DialQuick(const std::vector<std::string>& endpoints, bool wait = true) {
  RpcClientSettings settings;
  settings.Endpoints = endpoints;
  settings.NonBlock = !wait;
  RpcClient::Options options;
  options.pool.channel = QuickSettings();
  auto built = RpcClient::Build(settings, options);
  EXPECT_TRUE(built.ok()) << built.error().message();
  return std::move(built).value();
}

// The deadline is fixed when this runs, so time spent before the call is sent counts against it.
Context Within(std::chrono::milliseconds limit) { return Context().WithDeadline(SteadyClock::now() + limit); }

using testsupport::H2Fault;
using testsupport::H2FaultServer;
using testsupport::H2Request;

// Each case fixes what one fault does to a call. A call the server surely did not process, through
// GOAWAY below it or a refused stream, is sent again and succeeds. A call on a connection that is
// dropped or stops acknowledging pings may have run, so it fails as Unavailable instead of being
// repeated.
TEST(H2Channel, ConnectionFaults) {
  struct Case {
    const char* name;
    H2FaultServer::Options server;
    H2FaultServer::Answer answer;
    std::string want;  // the error's text starts with it; empty: the reply "pong"
    std::chrono::milliseconds within;
    int connections;  // that the server saw; 0: not checked
  } cases[] = {
      {"the server never sends its settings",
       {H2Fault::kNoSettings, {}, 100},
       [](H2Request&) {},
       "rpc error: code = Unavailable desc = connection error: dial 127.0.0.1:",
       3s,
       0},
      {"the server freezes after its settings",
       {H2Fault::kFreezeAfterSettings, {}, 100},
       [](H2Request&) {},
       "rpc error: code = Unavailable desc = keepalive ping not acknowledged within 300ms",
       3s,
       0},
      {"GOAWAY below the call: it goes to a new connection",
       {},
       [](H2Request& r) {
         if (r.connection == 1) {
           // Last stream 0 tells the client that no request of this connection was processed, not
           // even stream 1. It can send the call again on a new connection without it running
           // twice.
           r.Goaway(0);
         } else {
           r.Reply(Encoded("pong"));
         }
       },
       "",
       3s,
       2},
      {"the stream refused once: sent again",
       {},
       [](H2Request& r) {
         // Client streams have odd, rising numbers, so the first try is stream 1 and the repeat on
         // the same connection is stream 3, which gets the reply. That is why this case expects
         // one connection.
         if (r.stream_id == 1) {
           r.Reset(NGHTTP2_REFUSED_STREAM);
         } else {
           r.Reply(Encoded("pong"));
         }
       },
       "",
       3s,
       1},
      {"the connection dropped under a call the server took",
       {},
       [](H2Request& r) { r.Drop(); },
       "rpc error: code = Unavailable desc = the server closed the connection",
       3s,
       0},
      {"pings acknowledged late but in time: a slow reply is no dead peer",
       {H2Fault::kLatePingAcks, 100ms, 100},
       [](H2Request& r) { r.Reply(Encoded("pong"), 1000ms); },
       "",
       4s,
       1},
      {"pings acknowledged too late",
       {H2Fault::kLatePingAcks, 1500ms, 100},
       [](H2Request& r) { r.Reply(Encoded("pong"), 3000ms); },
       "rpc error: code = Unavailable desc = keepalive ping not acknowledged within 300ms",
       3s,
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2FaultServer server(c.server, c.answer);
    auto client = DialQuick({server.Address()}, false);
    const auto started = SteadyClock::now();
    auto [error, reply] = Call(*client, Within(10s));
    const auto took = SteadyClock::now() - started;
    if (c.want.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(reply, "pong");
    } else {
      // Only the beginning is compared, as the port in the dial error is not known in advance.
      EXPECT_EQ(error.rfind(c.want, 0), 0u) << error;
    }
    // The call's deadline is 10 s, so an outcome within 3 or 4 s shows that the fault itself was
    // noticed. For pings acknowledged after 1500 ms, the error must also come before the reply due
    // at 3000 ms.
    EXPECT_LT(took, c.within);
    // The count is left out where the client may go on reconnecting by itself, as it would then
    // depend on timing.
    if (c.connections != 0) {
      EXPECT_EQ(server.Connections(), c.connections);
    }
  }
}

boost::asio::ip::tcp::endpoint EndpointOf(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  return {boost::asio::ip::make_address(address.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
}

TEST(H2Channel, EachAddressOfANameGetsItsShareOfTheAttemptAndTheNameIsLookedUpAgain) {
  // The name's first address takes the connection and never answers it; the second is a
  // working server that sends GOAWAY under the first call, so the channel connects again.
  H2FaultServer silent({H2Fault::kNoSettings, {}, 100}, [](H2Request&) {});
  // GOAWAY with last stream 0 sends the first call back to the client, which then has to connect
  // once more. This forces a second lookup of the name within a single call.
  H2FaultServer working({}, [](H2Request& r) {
    if (r.connection == 1) {
      r.Goaway(0);
    } else {
      r.Reply(Encoded("pong"));
    }
  });
  std::atomic<int> lookups{0};
  RpcClientSettings settings;
  settings.Endpoints = {"backend.test:50051"};
  settings.NonBlock = true;
  RpcClient::Options options;
  options.pool.channel = QuickSettings();  // 500 ms per attempt
  // Stands in for name resolution. The endpoints returned carry the servers' real ports, so 50051
  // is checked but never dialled. The lambda refers to locals declared before the client, which
  // therefore outlive it.
  options.pool.channel.lookup = [&](std::string_view host, std::string_view port) {
    ++lookups;
    EXPECT_EQ(host, "backend.test");
    EXPECT_EQ(port, "50051");
    return std::vector<boost::asio::ip::tcp::endpoint>{EndpointOf(silent.Address()),
                                                       EndpointOf(working.Address())};
  };
  auto built = RpcClient::Build(settings, options);
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto client = std::move(built).value();

  const auto started = SteadyClock::now();
  auto [error, reply] = Call(*client, Within(10s));
  const auto took = SteadyClock::now() - started;
  EXPECT_EQ(error, "");
  EXPECT_EQ(reply, "pong");
  // The silent address had half the attempt, not all of it: with one limit for the whole
  // name the attempt would have ended on it and the call failed.
  EXPECT_GE(took, 200ms);
  // Two addresses share the 500 ms of an attempt, about 250 ms each. The lower bound of 200 ms
  // shows that the silent address was really tried first; this one shows that it did not hold the
  // call up for long.
  EXPECT_LT(took, 3s);
  EXPECT_GE(silent.Connections(), 1);
  // The first connection received GOAWAY and the second carried the reply.
  EXPECT_EQ(working.Connections(), 2);
  EXPECT_GE(lookups.load(), 2);  // the reconnect after GOAWAY looked the name up again
}

TEST(H2Channel, ANameWithNoAddressFailsTheAttempt) {
  RpcClientSettings settings;
  settings.Endpoints = {"nowhere.test:50051"};
  settings.NonBlock = true;
  RpcClient::Options options;
  options.pool.channel = QuickSettings();
  // An empty list means that the lookup worked but found nothing. The attempt must then fail with
  // a clear error instead of leaving the call to run into its deadline.
  options.pool.channel.lookup = [](std::string_view, std::string_view) {
    return std::vector<boost::asio::ip::tcp::endpoint>{};
  };
  auto built = RpcClient::Build(settings, options);
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto [error, reply] = Call(*built.value(), Within(2s));
  EXPECT_EQ(
      error.rfind(
          "rpc error: code = Unavailable desc = connection error: dial tcp nowhere.test:50051: no such host",
          0),
      0u)
      << error;
}

TEST(H2Channel, AfterGoawayANewConnectionCarriesNewCallsWhileTheOldOneFinishesItsOwn) {
  H2FaultServer server([](H2Request& r) {
    if (r.connection == 1) {
      // Naming the call's own stream as the last one keeps the call with this connection, unlike
      // Goaway(0), which would send it elsewhere. The reply comes 1500 ms later, so the connection
      // has to stay open while it drains.
      r.Goaway(r.stream_id);  // the server keeps this call and wants no more
      r.Reply(Encoded("old"), 1500ms);
    } else {
      r.Reply(Encoded("new"));
    }
  });
  auto client = DialQuick({server.Address()});
  std::promise<std::string> old_reply;
  StringValue request;
  StartUnaryCall<StringValue>(
      client->Conn(), Within(10s), "/test.Echo/Say", request, [&old_reply](Result<StringValue> result) {
        old_reply.set_value(result.ok() ? result.value().value() : result.error().message());
      });
  // The second call must not start before the first has reached the server, or it could itself be
  // the request that gets the GOAWAY.
  ASSERT_TRUE(WaitUntil([&] { return !server.Requests().empty(); }));
  const auto started = SteadyClock::now();
  // The replacement is made at once: the new call does not wait for the old one.
  EXPECT_EQ(Call(*client, Within(10s)).second, "new");
  // The old reply takes 1500 ms, so a new call that finishes in under 1000 ms cannot have waited
  // for it.
  EXPECT_LT(SteadyClock::now() - started, 1000ms);
  auto old = old_reply.get_future();
  ASSERT_EQ(old.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(old.get(), "old");
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_TRUE(WaitUntil([&] { return server.OpenConnections() == 1; })) << "the drained connection closed";
}

TEST(H2Channel, ARemovedAddressFinishesItsCallsAndThenCloses) {
  // The delay keeps the call unfinished while its address is taken out of the pool.
  H2FaultServer leaving([](H2Request& r) { r.Reply(Encoded("from the removed one"), 500ms); });
  H2FaultServer staying([](H2Request& r) { r.Reply(Encoded("pong")); });
  auto client = DialQuick({leaving.Address()});
  std::promise<std::string> in_flight;
  StringValue request;
  StartUnaryCall<StringValue>(
      client->Conn(), Within(10s), "/test.Echo/Say", request, [&in_flight](Result<StringValue> result) {
        in_flight.set_value(result.ok() ? result.value().value() : result.error().message());
      });
  ASSERT_TRUE(WaitUntil([&] { return !leaving.Requests().empty(); }));
  // The new list replaces the old one. Leaving out the first address retires its connection, but
  // the call already running there must still get its reply.
  EXPECT_TRUE(client->Conn().Pool().UpdateAddresses({staying.Address()}).ok());
  auto done = in_flight.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), "from the removed one");
  // New calls wait for the remaining address's connection: none fails meanwhile.
  EXPECT_EQ(CallsThatFail(*client, 5), std::vector<std::string>{});
  // The pool lets go of the drained connection first in its own count; the next check confirms
  // from the server's side that the socket was closed as well.
  EXPECT_TRUE(WaitUntil([&] { return client->Conn().Pool().DrainingCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return leaving.OpenConnections() == 0; }));
}

TEST(H2Channel, ACallQueuedBehindTheStreamLimitGetsItsTimeoutWhenSent) {
  H2FaultServer::Options options;
  // With one stream allowed at a time, the client has to hold the second call back until the first
  // has its reply.
  options.max_concurrent_streams = 1;
  std::mutex mutex;
  std::vector<SteadyClock::time_point> arrived;  // when each request reached the server
  H2FaultServer server(options, [&](H2Request& r) {
    {
      // Answers run on the server's side while the test goes on, so `arrived` is guarded. The
      // inner block releases the lock before the reply is started.
      std::lock_guard lock(mutex);
      arrived.push_back(SteadyClock::now());
    }
    r.Reply(Encoded("pong"), 600ms);
  });
  auto client = DialQuick({server.Address()});
  auto first_done = std::make_shared<std::promise<void>>();
  auto first = first_done->get_future();
  StringValue request;
  StartUnaryCall<StringValue>(client->Conn(), Within(10s), "/test.Echo/Say", request,
                              [first_done](Result<StringValue>) { first_done->set_value(); });
  ASSERT_TRUE(WaitUntil([&] { return !server.Requests().empty(); }));
  // Queued behind the first call until its reply, at least 600 ms after it arrived.
  const auto deadline = SteadyClock::now() + 3000ms;
  EXPECT_EQ(Call(*client, Context().WithDeadline(deadline)).second, "pong");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Index 1 is the queued call, as requests are listed in order of arrival.
  const std::string& sent = requests[1].grpc_timeout;
  ASSERT_FALSE(sent.empty());
  // Nanoseconds to milliseconds by its unit.
  const long long value = std::stoll(sent.substr(0, sent.size() - 1));
  const char unit = sent.back();
  // At most 3 s remain, which the encoder writes in nanoseconds or microseconds: "2400000u"
  // becomes 2400. Any other unit is taken as milliseconds already.
  const long long millis = unit == 'n' ? value / 1'000'000 : unit == 'u' ? value / 1000 : value;
  // What is left of the deadline when the call is sent: sent after the first reply went
  // out, and before the server saw it.
  std::lock_guard lock(mutex);
  ASSERT_EQ(arrived.size(), 2u);
  const auto ms = [](SteadyClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  // Example: the first request arrives at 0 ms and the deadline lies at 3005 ms. The second call
  // cannot be sent before 600 ms, so its time-out is at most 2405 ms. A value computed when the
  // call was queued would be near 3000 and fail here.
  EXPECT_LE(millis, ms(deadline - (arrived[0] + 600ms))) << sent;
  // The call was sent before it arrived, so at least the time left on arrival must have been
  // announced. The 1 allows for rounding to whole milliseconds.
  EXPECT_GE(millis, ms(deadline - arrived[1]) - 1) << sent;
}

// Headers that repeat fill the compression table once; the time-out, new with every
// call, must not add an entry per call (each would push out the ones that repeat).
TEST(H2Channel, CallsWithDeadlinesDoNotGrowTheHeaderCompressionTable) {
  H2FaultServer server([](H2Request& r) { r.Reply(Encoded("pong")); });
  auto client = DialQuick({server.Address()});
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(Call(*client, Context().WithDeadline(SteadyClock::now() + 10s + i * 1ms)).second, "pong");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 20u);
  // A set drops duplicates, so its size tells how many different time-outs were sent. If they were
  // all alike, they could share one table entry and the comparison below would prove nothing.
  std::set<std::string> timeouts;
  for (const auto& r : requests) timeouts.insert(r.grpc_timeout);
  EXPECT_GT(timeouts.size(), 10u);  // the values really differ
  // Rules out an empty table, with which the equal sizes below would hold trivially.
  EXPECT_GT(requests[0].header_table_size, 0u);
  // The first request has already entered the repeating headers, so its table size is the
  // reference. One extra entry for a later call's time-out would make that call's size differ.
  for (const auto& r : requests)
    EXPECT_EQ(r.header_table_size, requests[0].header_table_size) << r.grpc_timeout;
}

}  // namespace
}  // namespace vantor::rpcclient
