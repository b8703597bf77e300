// A local HTTP server for tests that stands in for a collector: it keeps every request it
// receives and answers each with a fixed status line, or misbehaves as told (answers
// late, never answers, closes without answering). One connection at a time; loopback
// only. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantor::testsupport {

struct CapturedRequest {
  std::string head;  // request line and headers, CR LF separated
  std::string body;

  // The value of header `name` (case-insensitive), or empty.
  std::string Header(std::string_view name) const {
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
      start += 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string_view line = std::string_view(head).substr(start, end - start);
      const std::size_t colon = line.find(':');
      if (colon == name.size() && EqualsIgnoringCase(line.substr(0, colon), name)) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
      start = end;
    }
    return {};
  }

 private:
  static bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
};

class CaptureHttpServer final {
 public:
  enum class Behaviour {
    kAnswer,  // answer with the status line (after the delay)
    kHang,    // read the request, then never answer (until told otherwise or destroyed)
    kClose,   // read the request, then close the connection without answering
  };

  // Answers with `status_line` (e.g. "200 OK").
  explicit CaptureHttpServer(std::string status_line = "200 OK") : status_line_(std::move(status_line)) {
    // Not inherited by child processes, which would otherwise hold the port too.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~CaptureHttpServer() {
    stopping_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::uint16_t Port() const noexcept { return port_; }
  std::string Url(const std::string& path = "/report") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // How later requests are treated.
  void SetBehaviour(Behaviour behaviour) { behaviour_.store(behaviour); }
  void SetDelay(std::chrono::milliseconds delay) { delay_ms_.store(delay.count()); }

  // Waits until `count` requests arrived (or `timeout` passed) and returns those received.
  std::vector<CapturedRequest> WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    return requests_;
  }

  // Every request received so far.
  std::vector<CapturedRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (true) {
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      CapturedRequest request;
      std::string data;
      char buf[4096];
      std::size_t head_end = std::string::npos;
      std::size_t length = 0;
      while (true) {
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
          request.head = data.substr(0, head_end);
          std::size_t at = LowerCase(request.head).find("content-length:");
          if (at != std::string::npos) length = std::stoul(request.head.substr(at + 15));
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      if (head_end != std::string::npos) request.body = data.substr(head_end + 4, length);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        arrived_.notify_all();
      }
      const Behaviour behaviour = behaviour_.load();
      if (behaviour == Behaviour::kHang) {
        while (!stopping_.load() && behaviour_.load() == Behaviour::kHang) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      } else if (behaviour == Behaviour::kAnswer) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
        std::string reply =
            "HTTP/1.1 " + status_line_ + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }

  static std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  std::string status_line_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<Behaviour> behaviour_{Behaviour::kAnswer};
  std::atomic<std::int64_t> delay_ms_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<CapturedRequest> requests_;
  std::thread thread_;
};

}  // namespace vantor::testsupport
