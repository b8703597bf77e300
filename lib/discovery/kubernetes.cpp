/*
 * Feeds an RPC connection with the ready addresses of one Kubernetes service. The factory parses
 * the target, asks for the cluster's settings and runs Start, which fetches the object on the
 * caller's thread. After that the Inform coroutine, on the watcher's own thread, goes from
 * ListOnce to WatchOnce and back. Requests all pass through Open, which makes a new TLS connection
 * for each. What is learned ends in SetIpsLocked, the one place that tells the sink. mutex_ covers
 * ips_, cache_ and version_, and the methods named Locked expect it to be held.
 */
#include "lib/discovery/kubernetes.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "lib/base/awaitable.h"
#include "lib/base/print.h"
#include "lib/discovery/errorline.h"

namespace vantor::discovery {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Caps the whole body that Get reads; a longer reply ends in a read error there.
constexpr std::size_t kMaxListBody = 64 * 1024 * 1024;
// Caps a single line of a watch, since the body of a watch as a whole has no limit.
constexpr std::size_t kMaxWatchLine = 16 * 1024 * 1024;

using Stream = beast::ssl_stream<beast::tcp_stream>;

// `error` is set only when the file cannot be opened. Callers pass in an empty Error and test
// that, not the text: an empty file also gives an empty string.
std::string ReadFile(const std::string& path, Error& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = Error("open " + path + ": " + std::strerror(errno));
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps letters, digits and - _ . ~ and writes other bytes as % with two hex digits.
// "metadata.name=web" becomes "metadata.name%3Dweb": '=' is 0x3D, so the high half picks '3' and
// the low half, 13, picks 'D'. A slash becomes %2F and so stays inside its path segment.
std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because std::isalnum and the kHex index both need a non-negative value for bytes
  // above 127.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Text(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Null when `object` is not a JSON object or lacks the name, so lookups can be chained without
// checks in between. A member that is JSON null still gives a pointer, so callers test the type as
// well.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// A missing member and one of another type both read as the empty string.
std::string StringMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* value = Member(object, name);
  return value != nullptr && value->IsString() ? std::string(value->GetString(), value->GetStringLength())
                                               : std::string();
}

// One Endpoints object as far as the addresses go.
struct EndpointsObject {
  std::string name;
  std::string resource_version;
  std::set<std::string> ips;  // of the ready addresses only
};

// Missing or oddly typed parts are skipped rather than reported, so an object without subsets
// gives its name and version with no IPs. Kubernetes lists pods that are not ready under
// "notReadyAddresses", which is not read. The ports of the subsets are ignored too, as the target
// brings its own.
EndpointsObject ReadEndpoints(const rapidjson::Value& object) {
  EndpointsObject out;
  if (const auto* metadata = Member(object, "metadata")) {
    out.name = StringMember(*metadata, "name");
    out.resource_version = StringMember(*metadata, "resourceVersion");
  }
  const auto* subsets = Member(object, "subsets");
  if (subsets == nullptr || !subsets->IsArray()) return out;
  for (const auto& subset : subsets->GetArray()) {
    const auto* addresses = Member(subset, "addresses");
    if (addresses == nullptr || !addresses->IsArray()) continue;
    for (const auto& address : addresses->GetArray()) {
      std::string ip = StringMember(address, "ip");
      // The set folds an IP that appears in several subsets into one.
      if (!ip.empty()) out.ips.insert(std::move(ip));
    }
  }
  return out;
}

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

}  // namespace

// An unset variable and an empty one fail alike. The token is read here only to fail early when
// its file cannot be opened; its text is dropped, and Open reads it again. The CA file is first
// touched in Start.
Result<KubeConfig> InClusterConfig(const std::function<const char*(const char*)>& getenv,
                                   const std::string& account_dir) {
  const char* host = getenv("KUBERNETES_SERVICE_HOST");
  const char* port = getenv("KUBERNETES_SERVICE_PORT");
  if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0')
    return Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must "
        "be "
        "defined");
  KubeConfig config{host, port, account_dir + "/token", account_dir + "/ca.crt"};
  Error error;
  (void)ReadFile(config.token_file, error);
  if (error) return error;
  return config;
}

// With authority "prod" and endpoint "/web:8080" this gives namespace "prod", service "web" and
// port 8080. Slashes at both ends of the endpoint are dropped first.
Result<KubeTarget> ParseKubeTarget(const rpcclient::ParsedTarget& target) {
  KubeTarget out;
  out.namespace_name = target.authority.empty() ? "default" : target.authority;
  std::string_view path = target.endpoint;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // The first colon splits, so "web:80:90" leaves "80:90" as the port, which the check below
  // rejects.
  const auto colon = path.find(':');
  if (colon == std::string_view::npos) return Error("bad endpoint: " + std::string(path));
  out.service = std::string(path.substr(0, colon));
  const std::string_view port = path.substr(colon + 1);
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // from_chars stops at the first character it cannot use, so the whole text counts as a number
  // only if `end` reached its end. "80a" stops at 'a' and is invalid syntax, while 99999999999
  // does not fit an int and is out of range.
  if (port.empty() || error != std::errc() || end != port.data() + port.size()) {
    const char* why = error == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Error(Sprintf("strconv.Atoi: parsing %q: %s", port, why));
  }
  return out;
}

namespace {

// Talks to the API server on a loop of its own; the informer runs there too.
class KubeWatcher final : public rpcclient::Resolver {
 public:
  KubeWatcher(KubeConfig config, KubeTarget target, rpcclient::AddressSink& sink, const Clock& clock,
              logging::LogFacility& log, KubernetesOptions options)
      : config_(std::move(config)),
        target_(std::move(target)),
        sink_(sink),
        clock_(clock),
        log_(log),
        options_(options),
        tls_(ssl::context::tls_client),
        pause_(clock.NewTimer(loop_.get_executor())) {}

  // Without a thread, as after a failed Start, there is nothing to stop. Otherwise the join comes
  // before any member is destroyed, since the loop's thread uses them.
  ~KubeWatcher() override {
    stopping_ = true;
    if (thread_.joinable()) {
      // A pause is dropped on the loop that owns its timer, and the loop stops after it.
      asio::post(loop_, [this] {
        pause_->Cancel();
        loop_.stop();
      });
      thread_.join();
    }
  }

  // Loads the CA and reads the Endpoints object once, on the caller's thread.
  Error Start() {
    boost::system::error_code ec;
    // The peer must present a certificate that chains to the cluster's CA; Open adds the check of
    // the host name. Both settings have to be in place before the first stream is made from tls_.
    tls_.set_verify_mode(ssl::verify_peer);
    tls_.load_verify_file(config_.ca_file, ec);
    if (ec) return Error("open " + config_.ca_file + ": " + ec.message());
    Result<HttpReply> reply = Error("not run");
    // The lambda captures locals by reference, which holds because loop_.run() below does not
    // return until the coroutine has finished and the loop is out of work.
    asio::co_spawn(
        loop_, [&]() -> asio::awaitable<void> { reply = co_await Get(ObjectPath()); }, asio::detached);
    loop_.run();
    // An io_context that ran out of work stays stopped; without restart the run() on the new
    // thread would return at once and Inform would never start.
    loop_.restart();
    if (!reply) return reply.error();
    if (reply.value().status != 200) return Error(StatusError(reply.value()));
    rapidjson::Document document;
    document.Parse(reply.value().body.data(), reply.value().body.size());
    if (document.HasParseError() || !document.IsObject()) return Error("the Endpoints object is not JSON");
    {
      // No second thread exists yet; the lock is taken because SetIpsLocked expects it.
      std::lock_guard lock(mutex_);
      const EndpointsObject object = ReadEndpoints(document);
      SetIpsLocked(object.ips);
    }
    // Queued before the thread starts, so its run() finds work and does not return immediately.
    asio::co_spawn(loop_, Inform(), asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
    return Error();
  }

 private:
  std::string BasePath() const {
    return "/api/v1/namespaces/" + UrlEncode(target_.namespace_name) + "/endpoints";
  }
  std::string ObjectPath() const { return BasePath() + "/" + UrlEncode(target_.service); }
  // A list narrowed to one name, unlike ObjectPath. For a service that does not exist the API
  // server answers the object path with 404, which fails Start, but answers the list with no
  // items, which ListOnce treats as a deletion.
  std::string ListPath() const {
    return BasePath() + "?fieldSelector=" + UrlEncode("metadata.name=" + target_.service);
  }

  // Prefers the "message" of the Status object that Kubernetes sends with errors. A body that is
  // not JSON, or has no message, is quoted up to 200 bytes instead.
  static std::string StatusError(const HttpReply& reply) {
    rapidjson::Document document;
    document.Parse(reply.body.data(), reply.body.size());
    std::string message = document.HasParseError() ? std::string() : StringMember(document, "message");
    if (message.empty()) message = reply.body.substr(0, 200);
    return Sprintf("the server answered %d: %s", reply.status, message);
  }

  // A connection to the API server with the request sent.
  asio::awaitable<Result<std::unique_ptr<Stream>>> Open(const std::string& path) {
    auto stream = std::make_unique<Stream>(loop_, tls_);
    // One deadline for what follows on this stream: connect, handshake, write and, in Get, the
    // reply share the 10 s default, as none of them renews it.
    beast::get_lowest_layer(*stream).expires_after(options_.request_timeout);
    tcp::resolver resolver(loop_);
    auto [resolve_error, results] = co_await resolver.async_resolve(config_.host, config_.port, kNoThrow);
    if (resolve_error)
      co_return Error("dial " + config_.host + ":" + config_.port + ": " + resolve_error.message());
    auto [connect_error, ignored] =
        co_await beast::get_lowest_layer(*stream).async_connect(results, kNoThrow);
    if (connect_error)
      co_return Error("dial " + config_.host + ":" + config_.port + ": " + connect_error.message());
    boost::system::error_code ip_error;
    // make_address serves only to tell an IP from a name. TLS does not allow IP literals as the
    // server name indication, so that is sent for names only; the certificate is checked against
    // the host in both cases.
    asio::ip::make_address(config_.host, ip_error);
    if (ip_error) SSL_set_tlsext_host_name(stream->native_handle(), config_.host.c_str());
    stream->set_verify_callback(ssl::host_name_verification(config_.host));
    auto [handshake_error] = co_await stream->async_handshake(ssl::stream_base::client, kNoThrow);
    if (handshake_error) co_return Error("tls: " + handshake_error.message());
    Error token_error;
    // A line break cannot be part of a header value, so those at the end of the file are trimmed
    // below.
    std::string token = ReadFile(config_.token_file, token_error);
    if (token_error) co_return token_error;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // 11 is how Beast writes HTTP/1.1.
    http::request<http::empty_body> request(http::verb::get, path, 11);
    request.set(http::field::host, config_.host);
    request.set(http::field::authorization, "Bearer " + token);
    request.set(http::field::accept, "application/json");
    request.set(http::field::user_agent, "vantor");
    auto [write_error, written] = co_await http::async_write(*stream, request, kNoThrow);
    if (write_error) co_return Error("write: " + write_error.message());
    co_return stream;
  }

  // `path` is taken by value so that it lives in this coroutine's frame while Open, which holds a
  // reference to it, is suspended. Any HTTP status counts as a reply; callers check it.
  asio::awaitable<Result<HttpReply>> Get(std::string path) {
    auto stream = co_await Open(path);
    if (!stream) co_return stream.error();
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxListBody);
    auto [read_error, read] = co_await http::async_read(*stream.value(), buffer, parser, kNoThrow);
    if (read_error) co_return Error("read: " + read_error.message());
    co_return HttpReply{parser.get().result_int(), std::move(parser.get().body())};
  }

  // List, then watch from the list's version, until the process ends.
  asio::awaitable<void> Inform() {
    // Failures in a row wait 800 ms, 1.6 s, 3.2 s and so on up to 25.6 s, then 30 s, with the
    // default options. A successful list does not reset this; only a watch that the server ended
    // does.
    auto backoff = options_.initial_backoff;
    for (;;) {
      std::string failure = co_await ListOnce();
      // An empty text means the last step went well, so a good list leads straight into a watch.
      // The inner loop is left only by a failure or kRelist, and both lead back to a list.
      while (failure.empty()) {
        const auto started = clock_.Now();
        failure = co_await WatchOnce();
        if (failure != kWatchEnded) break;
        // A watch the server ended is opened again from where it stood; one that ended
        // at once waits a moment first, so a server that keeps doing so is not hammered.
        failure.clear();
        backoff = options_.initial_backoff;
        if (clock_.Now() - started < std::chrono::seconds(1)) co_await Pause(options_.initial_backoff);
      }
      if (stopping_) co_return;
      // An outdated version is part of normal running and is not logged, though it waits like a
      // failure.
      if (failure != kRelist) LogError(log_, "kubernetes endpoints watch: " + failure);
      co_await Pause(backoff);
      backoff = std::min(options_.max_backoff, backoff * 2);
    }
  }

  // Waits `span` on the clock.
  asio::awaitable<void> Pause(std::chrono::milliseconds span) {
    // One timer is enough, because Inform is the only caller and waits for one pause at a time.
    auto park = [this, span](ParkedCoroutine resume) {
      pause_->WaitUntil(clock_.Now() + span, [resume = std::move(resume)]() mutable { std::move(resume)(); });
    };
    co_await Park(park);
  }

  // WatchOnce returns these as texts beside real error messages, and Inform compares against them
  // to choose the next step, so neither may double as an error message.
  static constexpr std::string_view kWatchEnded = "watch ended";
  static constexpr std::string_view kRelist = "relist";

  // Returns an empty string on success and the failure's text otherwise. Nothing is changed before
  // the whole reply has been parsed, so a failed list leaves the addresses as they were.
  asio::awaitable<std::string> ListOnce() {
    auto reply = co_await Get(ListPath());
    if (!reply) co_return reply.error().message();
    if (reply.value().status != 200) co_return StatusError(reply.value());
    rapidjson::Document document;
    document.Parse(reply.value().body.data(), reply.value().body.size());
    if (document.HasParseError() || !document.IsObject()) co_return "the list is not JSON";
    const auto* items = Member(document, "items");
    std::map<std::string, EndpointsObject> listed;
    if (items != nullptr && items->IsArray())
      for (const auto& item : items->GetArray()) {
        EndpointsObject object = ReadEndpoints(item);
        // If a name came twice, the later item would win.
        listed[object.name] = std::move(object);
      }
    // Taken after the last co_await, so the mutex is never held while the coroutine is suspended.
    std::lock_guard lock(mutex_);
    if (const auto* metadata = Member(document, "metadata"))
      version_ = StringMember(*metadata, "resourceVersion");
    // As an informer's replace: known objects are updates, new ones adds, missing ones deletes.
    std::vector<std::string> gone;
    // Names are collected first because DeleteLocked erases from the map being walked.
    for (const auto& [name, object] : cache_)
      if (!listed.contains(name)) gone.push_back(name);
    for (const auto& name : gone) DeleteLocked(name);
    for (auto& [name, object] : listed) AddOrUpdateLocked(std::move(object));
    co_return std::string();
  }

  // Reads a chunked stream of JSON lines and hands each to OnEventLine once its newline has come.
  // The result is never empty: it is kWatchEnded, kRelist or an error text.
  asio::awaitable<std::string> WatchOnce() {
    std::string path;
    {
      // The inner block frees the mutex before the co_await below.
      std::lock_guard lock(mutex_);
      path = ListPath() + "&watch=true&allowWatchBookmarks=true&resourceVersion=" + UrlEncode(version_) +
             "&timeoutSeconds=" + std::to_string(options_.watch_timeout.count());
    }
    auto stream = co_await Open(path);
    if (!stream) co_return stream.error().message();
    Stream& s = *stream.value();
    // The server ends the watch after its time-out; silence well past it means the
    // connection is gone.
    const auto idle_limit = options_.watch_timeout + std::chrono::seconds(30);
    // Replaces the short deadline that Open set, which would otherwise cut the watch off after
    // request_timeout. With the defaults the limit is 330 s, and it starts anew before each read.
    beast::get_lowest_layer(s).expires_after(idle_limit);
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // A watch can run for a long time, so a cap on its total size would end it in mid-stream;
    // kMaxWatchLine bounds the memory instead.
    parser.body_limit(boost::none);
    auto [header_error, header_read] = co_await http::async_read_header(s, buffer, parser, kNoThrow);
    if (header_error) co_return "read: " + header_error.message();
    if (parser.get().result_int() == 410) co_return std::string(kRelist);
    if (parser.get().result_int() != 200) {
      co_return Sprintf("the server answered %d", parser.get().result_int());
    }
    std::array<char, 16 * 1024> chunk;
    // Lives across reads, since an event may be split over several chunks and one chunk may hold
    // several events.
    std::string line;
    while (!parser.is_done()) {
      // The parser moves `data` and lowers `size` as it fills the chunk, so both are set again
      // before each read.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      beast::get_lowest_layer(s).expires_after(idle_limit);
      auto [read_error, read] = co_await http::async_read_some(s, buffer, parser, kNoThrow);
      // need_buffer only says that the chunk is full; its bytes are used as usual and the loop
      // reads on.
      if (read_error && read_error != http::error::need_buffer) {
        if (read_error == http::error::end_of_stream) break;
        co_return "read: " + read_error.message();
      }
      // `size` now holds the room left: with 16000 of 16384 bytes unused, 384 have arrived.
      const std::size_t got = chunk.size() - parser.get().body().size;
      for (std::size_t i = 0; i < got; ++i) {
        if (chunk[i] != '\n') {
          line.push_back(chunk[i]);
          if (line.size() > kMaxWatchLine) co_return "a watch event is too large";
          continue;
        }
        std::string failure = OnEventLine(line);
        line.clear();
        if (!failure.empty()) co_return failure;
      }
    }
    co_return std::string(kWatchEnded);
  }

  // One line of the watch stream; a non-empty result ends the watch.
  std::string OnEventLine(const std::string& line) {
    // Blank lines between events are skipped.
    if (line.find_first_not_of(" \r\t") == std::string::npos) return {};
    rapidjson::Document event;
    event.Parse(line.data(), line.size());
    if (event.HasParseError() || !event.IsObject())
      return "a watch event is not JSON: " + line.substr(0, 200);
    const std::string type = StringMember(event, "type");
    const rapidjson::Value* object = Member(event, "object");
    if (object == nullptr || !object->IsObject()) return "a watch event has no object";
    // Handled before version_ is touched, because the object is then a Status and not an
    // Endpoints. Its code 410 has the same meaning as a 410 in the response header.
    if (type == "ERROR") {
      const auto* code = Member(*object, "code");
      if (code != nullptr && code->IsInt() && code->GetInt() == 410) return std::string(kRelist);
      return "the watch reported an error: " + Text(*object);
    }
    const std::string kind = StringMember(*object, "kind");
    std::lock_guard lock(mutex_);
    if (const auto* metadata = Member(*object, "metadata")) {
      const std::string version = StringMember(*metadata, "resourceVersion");
      // Noted for each remaining event type, so a reopened watch starts after the last event seen.
      // A bookmark serves only this purpose and carries no addresses.
      if (!version.empty()) version_ = version;
    }
    if (type == "BOOKMARK") return {};
    // An object without a kind is accepted. One of another kind is logged and skipped, and the
    // watch goes on.
    if (!kind.empty() && kind != "Endpoints") {
      LogError(log_, Text(*object) + " is not an Endpoints object");
      return {};
    }
    EndpointsObject endpoints = ReadEndpoints(*object);
    if (type == "DELETED") {
      DeleteLocked(endpoints.name);
    } else if (type == "ADDED" || type == "MODIFIED") {
      AddOrUpdateLocked(std::move(endpoints));
    }
    return {};
  }

  // A new object adds its IPs to the set, while a known one replaces the whole set. Replacing
  // works because the field selector keeps the lists and watches to one object name.
  void AddOrUpdateLocked(EndpointsObject object) {
    auto it = cache_.find(object.name);
    if (it == cache_.end()) {
      // Start fills ips_ but not cache_, so the first list comes through here. If it repeats the
      // same IPs, the union equals ips_ and the sink is not told twice.
      std::set<std::string> ips = ips_;
      ips.insert(object.ips.begin(), object.ips.end());
      cache_.emplace(object.name, object);
      SetIpsLocked(std::move(ips));
      return;
    }
    // The same version again (a resync, a relist of an unchanged object) changes nothing.
    if (it->second.resource_version == object.resource_version) return;
    it->second = object;
    SetIpsLocked(object.ips);
  }

  void DeleteLocked(const std::string& name) {
    auto it = cache_.find(name);
    if (it == cache_.end()) return;
    // Works on a copy so that SetIpsLocked can still compare with the old set. A name that is not
    // cached changes nothing.
    std::set<std::string> ips = ips_;
    for (const auto& ip : it->second.ips) ips.erase(ip);
    cache_.erase(it);
    SetIpsLocked(std::move(ips));
  }

  // Tells the connection when the set changed.
  void SetIpsLocked(std::set<std::string> ips) {
    // ips_ starts out empty, so a first read without ready addresses tells the sink nothing. A
    // later change to the empty set is passed on.
    if (ips == ips_) return;
    ips_ = std::move(ips);
    std::vector<std::string> addresses;
    addresses.reserve(ips_.size());
    for (const auto& ip : ips_)
      addresses.push_back((ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" +
                          std::to_string(target_.port));
    if (Error refused = sink_.UpdateAddresses(rpcclient::DrawAddresses(std::move(addresses))))
      LogError(log_, refused.message());
  }

  const KubeConfig config_;
  const KubeTarget target_;
  // Called on the caller's thread during Start and on the loop's thread afterwards. It must
  // outlive the watcher, as must clock_ and log_.
  rpcclient::AddressSink& sink_;
  const Clock& clock_;
  logging::LogFacility& log_;
  const KubernetesOptions options_;
  // Declared before pause_, whose timer is made from this loop's executor; members are built in
  // the order of declaration.
  asio::io_context loop_;
  ssl::context tls_;
  std::unique_ptr<ClockTimer> pause_;  // loop thread only
  std::thread thread_;
  // Atomic because the destructor sets it on one thread while Inform reads it on the loop's.
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // the address set, held while an event is applied and the connection told
  std::set<std::string> ips_;
  std::map<std::string, EndpointsObject> cache_;  // by object name
  std::string version_;                           // where the next watch starts
};

}  // namespace

rpcclient::ResolverFactory KubernetesResolvers(std::function<Result<KubeConfig>()> config, const Clock& clock,
                                               logging::LogFacility* log, KubernetesOptions options) {
  logging::LogFacility& facility = log != nullptr ? *log : logging::LogFacility::Process();
  // `clock` and the log facility are captured by reference and must outlive the factory and its
  // resolvers. The settings are asked for anew for each target, and only after the target has
  // parsed.
  return [config = std::move(config), &clock, &facility, options](
             const rpcclient::ParsedTarget& target,
             rpcclient::AddressSink& sink) -> Result<std::unique_ptr<rpcclient::Resolver>> {
    auto parsed = ParseKubeTarget(target);
    if (!parsed) return parsed.error();
    auto cluster = config();
    if (!cluster) return cluster.error();
    auto watcher = std::make_unique<KubeWatcher>(std::move(cluster).value(), std::move(parsed).value(), sink,
                                                 clock, facility, options);
    // Blocks until the first read is done. On failure the watcher is destroyed here without ever
    // having started its thread.
    if (Error error = watcher->Start()) return error;
    return std::unique_ptr<rpcclient::Resolver>(std::move(watcher));
  };
}

}  // namespace vantor::discovery
