// The "k8s" resolver against a small HTTPS API server of the test's own: the first read,
// the list and watch with a bearer token, updates by resource version, closed watches,
// 410 Gone, error statuses and lines that are not JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/discovery/kubernetes.h"
#include "lib/testsupport/childprocess.h"
#include "lib/testsupport/etcdserver.h"
#include "lib/testsupport/logcapture.h"

namespace vantor::discovery {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Drives the resolver that turns a Kubernetes Endpoints object into address lists, with a TLS
// server inside the test process answering its requests. The fixture makes the certificates,
// starts the server and writes the token file, and its factory points a resolver at them. A test
// sets the object, the list version and the watch status, or queues event lines, and the server's
// connection threads read this state under one mutex. What the resolver delivers lands in a
// recording sink, while request counters and the last watch target show how it got there. The
// object has to be set before a resolver is built, since building reads it.
std::string EndpointsJson(const std::string& version, const std::vector<std::string>& ready,
                          const std::vector<std::string>& not_ready = {}, bool with_kind = true) {
  // The comma is added only once something has been written, so one address gives a single element
  // and an empty vector gives an empty JSON array.
  auto list = [](const std::vector<std::string>& ips) {
    std::string out;
    for (const auto& ip : ips) out += std::string(out.empty() ? "" : ",") + "{\"ip\":\"" + ip + "\"}";
    return "[" + out + "]";
  };
  // The port in the object is 9999, yet the tests expect 8080: the port of a delivered address
  // comes from the target, not from here.
  return std::string("{") + (with_kind ? "\"kind\":\"Endpoints\",\"apiVersion\":\"v1\"," : "") +
         "\"metadata\":{\"name\":\"svc\",\"namespace\":\"ns\",\"resourceVersion\":\"" + version +
         "\"},\"subsets\":[{\"addresses\":" + list(ready) + ",\"notReadyAddresses\":" + list(not_ready) +
         ",\"ports\":[{\"port\":9999}]}]}";
}

// A fake API server: the Endpoints object of "ns/svc", its list and its watches. Watch
// streams send what the test queues; a queued "close" ends the stream.
class FakeApiServer final {
 public:
  FakeApiServer(const std::string& cert, const std::string& key) : tls_(asio::ssl::context::tls_server) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system choose a free port, which Port() then reads back from the bound
    // socket.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // The thread starts last, when the acceptor already listens. A client may connect as soon as
    // the constructor returns, even if accept has not been called yet.
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutdown has a fixed order: set the flag and wake the watch streams, wake the accept thread
  // and join it, then join the connections. Only after the first join can no further thread be
  // added to the vector, so it can be walked without a lock.
  ~FakeApiServer() {
    {
      // The flag is set under the mutex, so a stream that has just tested its condition and is
      // about to sleep cannot miss the wake-up.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    // A blocked accept does not notice the acceptor closing: a connection wakes it.
    boost::system::error_code ignored;
    tcp::socket waker(io_);
    waker.connect({asio::ip::make_address("127.0.0.1"), Port()}, ignored);
    thread_.join();
    acceptor_.close(ignored);
    for (auto& t : connections_) t.join();
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Without an object the single read answers 404 and the list has no items. Open watches are not
  // told of a change here; a test queues an event for that.
  void SetObject(std::optional<std::string> object) {
    std::lock_guard lock(mutex_);
    object_ = std::move(object);
  }
  // Set apart from the version inside the object, so a test that changes the object has to keep
  // both in step itself.
  void SetListVersion(std::string version) {
    std::lock_guard lock(mutex_);
    list_version_ = std::move(version);
  }
  // The status of the next watch requests (200: a stream).
  void SetWatchStatus(unsigned status) {
    std::lock_guard lock(mutex_);
    watch_status_ = status;
  }
  // There is one queue for all watches. A line queued while no stream is open stays until the next
  // watch takes it, so a test need not wait for the reconnect before queueing.
  void Queue(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // Counts watch requests, including those answered with an error status, and never goes down when
  // a stream ends.
  int Watches() {
    std::lock_guard lock(mutex_);
    return watches_;
  }
  int Lists() {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  std::string LastWatchTarget() {
    std::lock_guard lock(mutex_);
    return last_watch_;
  }
  // The condition runs without the mutex held, because the conditions call getters that lock it
  // themselves and std::mutex is not recursive. Polling also lets a condition look at the sink,
  // which does not signal this server.
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  // A watch stays open for long stretches, so handling it on this thread would block the reads and
  // lists that the resolver makes meanwhile.
  void Serve() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        // After the flag is set, the accepted socket is usually the waker from the destructor. It
        // is dropped without a handshake.
        if (stopping_) return;
      }
      connections_.emplace_back([this, socket = std::move(socket)]() mutable { Handle(std::move(socket)); });
    }
  }

  // Reads one request, answers it and ends the connection. The mutex is held just while shared
  // state is looked at and released before network writes, so a slow client cannot hold up the
  // test or the other connections.
  void Handle(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    const std::string target(request.target());
    // The number 11 is Beast's way of writing HTTP/1.1. prepare_payload sets the content length
    // from the body, so the body has to be assigned first.
    auto reply = [&](unsigned status, std::string body) {
      http::response<http::string_body> response(static_cast<http::status>(status), 11);
      response.set(http::field::content_type, "application/json");
      response.body() = std::move(body);
      response.prepare_payload();
      http::write(stream, response, ec);
      stream.shutdown(ec);
    };
    // Checked before the path, so object reads, lists and watches all need the token. The
    // comparison is exact, so a line break left over from the token file would fail it.
    if (request[http::field::authorization] != "Bearer secret-token")
      return reply(401, R"({"kind":"Status","message":"Unauthorized","code":401})");
    std::unique_lock lock(mutex_);
    if (target == "/api/v1/namespaces/ns/endpoints/svc") {
      auto object = object_;
      lock.unlock();
      return object ? reply(200, *object)
                    : reply(404, R"({"kind":"Status","message":"endpoints \"svc\" not found"})");
    }
    const std::string list_path = "/api/v1/namespaces/ns/endpoints?fieldSelector=metadata.name%3Dsvc";
    // The list must match the whole target, while the watch below is matched by its beginning,
    // because its query goes on with the version to start from.
    if (target == list_path) {
      ++lists_;
      // With no object this stays empty and the body becomes a valid list with an empty items
      // array.
      std::string items = object_ ? *object_ : std::string();
      std::string body = R"({"kind":"EndpointsList","metadata":{"resourceVersion":")" + list_version_ +
                         R"("},"items":[)" + items + "]}";
      lock.unlock();
      return reply(200, body);
    }
    if (target.starts_with(list_path + "&watch=true")) {
      // If this is the first watch, mine is 1. A second request raises the counter to 2, and the
      // first stream then sees that the numbers differ and returns.
      const int mine = ++watches_;  // a newer watch ends this one, as the client has left it
      last_watch_ = target;
      // Wakes the older streams so that they notice the new number, and this also happens for a
      // request about to be refused.
      changed_.notify_all();
      if (watch_status_ != 200) {
        const unsigned status = watch_status_;
        lock.unlock();
        return reply(status, R"({"kind":"Status","message":"no"})");
      }
      lock.unlock();
      // The response has no body of its own: just the header is sent here, marked as chunked, and
      // the chunks follow one by one as lines are queued.
      http::response<http::empty_body> header(http::status::ok, 11);
      header.set(http::field::content_type, "application/json");
      header.chunked(true);
      http::response_serializer<http::empty_body> serializer(header);
      http::write_header(stream, serializer, ec);
      for (;;) {
        lock.lock();
        changed_.wait(lock, [&] { return stopping_ || watches_ != mine || !lines_.empty(); });
        // Tested before a line is taken, so a stream that has been replaced leaves the queue
        // untouched for the newer watch.
        if (stopping_ || watches_ != mine) return;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        lock.unlock();
        // Leaves the loop to send the final empty chunk, so the client sees a properly ended
        // response rather than a broken connection.
        if (line == "close") break;
        line += "\n";
        // The line break is part of the chunk, since the client separates events by lines. The
        // write blocks until done, so the local string lives long enough.
        asio::write(stream, http::make_chunk(asio::buffer(line)), ec);
        if (ec) return;
      }
      asio::write(stream, http::make_chunk_last(), ec);
      stream.shutdown(ec);
      return;
    }
    lock.unlock();
    reply(404, "{}");
  }

  // Declared first because the acceptor and every socket refer to it; members are destroyed in
  // reverse order, so it also goes after them.
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::optional<std::string> object_;
  std::string list_version_ = "1";
  unsigned watch_status_ = 200;
  std::deque<std::string> lines_;
  int watches_ = 0;
  int lists_ = 0;
  std::string last_watch_;
};

class RecordingSink final : public rpcclient::AddressSink {
 public:
  // Sorting before storing lets the tests compare whole lists without depending on the order of
  // delivery. An empty list is recorded as well as refused.
  Error UpdateAddresses(std::vector<std::string> addresses) override {
    std::sort(addresses.begin(), addresses.end());
    std::lock_guard lock(mutex_);
    lists_.push_back(addresses);
    return addresses.empty() ? Error("empty address list") : Error();
  }
  std::vector<std::vector<std::string>> Lists() {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  // No value means that nothing was delivered yet, which differs from a delivered empty list. A
  // wait for an empty list therefore cannot succeed too early.
  std::optional<std::vector<std::string>> Last() {
    std::lock_guard lock(mutex_);
    if (lists_.empty()) return std::nullopt;
    return lists_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::string>> lists_;
};

class KubernetesResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = testsupport::MakeSignedCertificates(dir_);
    // Stops the setup here, since the server constructor would otherwise be given files that do
    // not exist.
    ASSERT_FALSE(certs_.ca.empty());
    server_ = std::make_unique<FakeApiServer>(certs_.server.cert, certs_.server.key);
    // The file ends with a line break while the server expects the bare token, so the resolver has
    // to strip it before building the header.
    dir_.WriteFile("token", "secret-token\n");
  }
  // Needs a running server, as the port is read at this moment. The configuration is captured by
  // value, so the factory does not depend on this call's locals.
  rpcclient::ResolverFactory Factory(const std::string& token_file = "token") {
    KubeConfig config{"127.0.0.1", std::to_string(server_->Port()), dir_.Path() + "/" + token_file,
                      certs_.ca};
    KubernetesOptions options;
    // Retries start at 50 ms and are capped at 200 ms, which keeps the closed and refused watches
    // well within the 10 second waits.
    options.initial_backoff = 50ms;
    options.max_backoff = 200ms;
    return KubernetesResolvers([config] { return Result<KubeConfig>(config); }, RealClock(), nullptr,
                               options);
  }

  // Members are destroyed from the last to the first, so the directory with the certificates and
  // the token outlives the server. A resolver has to be gone before the sink, which a local in the
  // test body ensures.
  testsupport::TempDir dir_;
  testsupport::SignedCertificateFiles certs_;
  std::unique_ptr<FakeApiServer> server_;
  RecordingSink sink_;
};

TEST_F(KubernetesResolver, FollowsTheReadyAddressesThroughWatchesAndRelists) {
  using List = std::vector<std::string>;
  server_->SetObject(EndpointsJson("5", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.3"}));
  server_->SetListVersion("5");
  std::unique_ptr<rpcclient::Resolver> resolver;
  // The steps run while the log is captured; what fails is named once the capture is
  // over, and a step whose wait fails ends them.
  std::vector<std::string> failed;
  auto check = [&](bool ok, const char* what) {
    if (!ok) failed.emplace_back(what);
    return ok;
  };
  std::string logs = testsupport::CaptureLogs([&] {
    auto built = Factory()(rpcclient::ParseTarget("k8s://ns/svc:8080"), sink_);
    if (!built.ok()) {
      failed.push_back("built: " + built.error().message());
      return;
    }
    resolver = std::move(built).value();
    check(sink_.Lists() == std::vector<List>{{"10.0.0.1:8080", "10.0.0.2:8080"}}, "the first list");
    if (!check(server_->WaitFor([&] { return server_->Watches() == 1; }), "the first watch")) return;
    check(server_->LastWatchTarget().find("resourceVersion=5") != std::string::npos,
          "watched from version 5");

    // An update with a new version replaces the set; the same version again is a resync.
    server_->Queue(R"({"type":"MODIFIED","object":)" + EndpointsJson("6", {"10.0.0.2", "10.0.0.4"}) + "}");
    server_->Queue(R"({"type":"MODIFIED","object":)" + EndpointsJson("6", {"10.0.0.9"}) + "}");
    server_->Queue(R"({"type":"ADDED","object":{"kind":"Service","metadata":{"name":"svc"}}})");
    if (!check(server_->WaitFor([&] {
          return sink_.Last() == List{"10.0.0.2:8080", "10.0.0.4:8080"};
        }),
               "the update of version 6"))
      return;

    // A closed watch is opened again from the last version seen.
    server_->Queue("close");
    if (!check(server_->WaitFor([&] { return server_->Watches() == 2; }), "the watch opened again")) return;
    check(server_->LastWatchTarget().find("resourceVersion=6") != std::string::npos,
          "watched from version 6");

    // 410 Gone: a fresh list finds the object as it is now.
    server_->SetObject(EndpointsJson("9", {"10.0.0.5"}));
    server_->SetListVersion("9");
    const int before_gone = server_->Watches();
    server_->Queue(R"({"type":"ERROR","object":{"kind":"Status","code":410,"message":"too old"}})");
    if (!check(server_->WaitFor([&] { return sink_.Last() == List{"10.0.0.5:8080"}; }),
               "the list after 410") ||
        !check(server_->WaitFor([&] { return server_->Watches() > before_gone; }), "the watch after 410"))
      return;

    // A line that is not JSON, then watches answered with 500: relisted and tried again.
    // The 500 is set before the bad line, so the watch that follows the relist cannot be
    // answered 200 and stay open.
    const int lists = server_->Lists();
    const int watches = server_->Watches();
    server_->SetWatchStatus(500);
    server_->Queue("{not json");
    if (!check(server_->WaitFor([&] { return server_->Lists() > lists; }), "the list after a bad line"))
      return;
    // More than one above the old count means at least two watch requests since then. With 3
    // before, the counter has to reach 5, which shows that a refused watch is tried again.
    if (!check(server_->WaitFor([&] { return server_->Watches() > watches + 1; }), "watches answered 500"))
      return;
    server_->SetWatchStatus(200);
    if (!check(server_->WaitFor([&] { return server_->Watches() > watches + 2; }), "the watch after 500"))
      return;

    // Deleting the object empties the set; the connection refuses the empty list.
    server_->Queue(R"({"type":"DELETED","object":)" + EndpointsJson("10", {"10.0.0.5"}) + "}");
    check(server_->WaitFor([&] { return sink_.Last() == List{}; }), "the empty list");
    // Reset while the log is still captured, so lines written during its shutdown belong to the
    // capture.
    resolver.reset();
  });
  // Covers the steps that returned early and left the resolver running; after a full run the
  // pointer is already empty and this does nothing.
  resolver.reset();
  // Comparing with an empty list prints the names of the failed steps, together with the log.
  ASSERT_EQ(failed, std::vector<std::string>{}) << logs;
  EXPECT_NE(logs.find("is not an Endpoints object"), std::string::npos) << logs;
  EXPECT_NE(logs.find("a watch event is not JSON"), std::string::npos) << logs;
  EXPECT_NE(logs.find("the server answered 500"), std::string::npos) << logs;
  EXPECT_NE(logs.find("empty address list"), std::string::npos) << logs;
  // Looks at every recorded list, not just the last, so a short-lived delivery of the repeated
  // version 6 would be found too.
  for (const auto& list : sink_.Lists()) EXPECT_EQ(std::count(list.begin(), list.end(), "10.0.0.9:8080"), 0);
}

TEST_F(KubernetesResolver, BuildingFails) {
  // The only address is not ready, so even the case that builds has nothing to deliver.
  server_->SetObject(EndpointsJson("1", {}, {"10.0.0.3"}));
  struct Case {
    const char* target;
    const char* token_file;
    const char* error;  // empty: built
  };
  // The first two fail on the port of the target, the third on an object the server does not have,
  // and the fourth on reading the token. The messages are prefixes, so the path after "open " may
  // vary.
  const Case cases[] = {
      {"k8s://ns/svc", "token", "bad endpoint: svc"},
      {"k8s://ns/svc:http", "token", "strconv.Atoi: parsing \"http\": invalid syntax"},
      {"k8s://ns/other:80", "token", "the server answered 404"},
      {"k8s://ns/svc:80", "missing-token", "open "},
      // No ready address: built, but no list reaches the connection.
      {"k8s://ns/svc:80", "token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto built = Factory(c.token_file)(rpcclient::ParseTarget(c.target), sink_);
    if (*c.error == '\0') {
      ASSERT_TRUE(built) << built.error().message();
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().message().starts_with(c.error)) << built.error().message();
  }
  // All cases share one sink, so this single check covers the failed builds and the successful
  // one.
  EXPECT_TRUE(sink_.Lists().empty());
  // With three slashes the namespace is empty and falls back to "default".
  const auto target = ParseKubeTarget(rpcclient::ParseTarget("k8s:///svc:8080"));
  ASSERT_TRUE(target);
  EXPECT_EQ(target.value().namespace_name, "default");
}

TEST(KubernetesConfig, NeedsTheServiceVariablesAndTheToken) {
  testsupport::TempDir dir;
  auto none = InClusterConfig([](const char*) -> const char* { return nullptr; }, dir.Path());
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message(),
      "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
      "defined");
  // Answers 443 for whatever other name is asked, which here stands for the port variable.
  auto env = [](const char* name) -> const char* {
    return std::string_view(name) == "KUBERNETES_SERVICE_HOST" ? "10.96.0.1" : "443";
  };
  // The variables alone are not enough: the same call succeeds once the token file exists.
  EXPECT_FALSE(InClusterConfig(env, dir.Path()));  // no token file
  dir.WriteFile("token", "t");
  auto config = InClusterConfig(env, dir.Path());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config.value().host + ":" + config.value().port, "10.96.0.1:443");
  // No ca.crt was written to the directory, so the path is only put together here and the file is
  // not required at this stage.
  EXPECT_EQ(config.value().ca_file, dir.Path() + "/ca.crt");
}

}  // namespace
}  // namespace vantor::discovery
