// A local HTTP server for tests that keeps every request it receives and answers each
// with a fixed status line. One connection at a time; loopback only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor::telemetry::testing {

struct CapturedRequest {
  std::string head;  // request line and headers, CR LF separated
  std::string body;
};

class CaptureHttpServer final {
 public:
  // Answers with `status_line` (e.g. "200 OK").
  explicit CaptureHttpServer(std::string status_line = "200 OK") : status_line_(std::move(status_line)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string Url(const std::string& path = "/report") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits until `count` requests arrived (or `timeout` passed) and returns those received.
  std::vector<CapturedRequest> WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  void Serve() {
    while (true) {
      int conn = ::accept(listener_, nullptr, nullptr);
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
      std::string reply = "HTTP/1.1 " + status_line_ + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      arrived_.notify_all();
    }
  }

  static std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  std::string status_line_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<CapturedRequest> requests_;
  std::thread thread_;
};

}  // namespace vantor::telemetry::testing
