// Fuzz target of the HTTP/2 server session: the input is what a client sends after the
// connection preface, fed to the session in uneven pieces as a connection would. The
// handler is a stub that reads the body and answers in a way its path chooses (whole,
// streamed, with trailers, flushed, failing); between pieces every handler and the
// output run until nothing moves. Any crash, sanitizer report or broken check is a
// finding.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/httpserver/h2session.h"

namespace {

namespace asio = boost::asio;
using vantor::Error;
using vantor::httpserver::H2Limits;
using vantor::httpserver::H2Session;
using vantor::httpserver::Handler;
using vantor::httpserver::ReplyWriter;
using vantor::httpserver::Request;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "broken check: %s\n", what);
  std::abort();
}

asio::awaitable<void> Stub(ReplyWriter& reply, Request& request) {
  const std::string_view path = request.Path();
  std::string body;
  const Error read_error = co_await vantor::httpserver::ReadUpTo(request.Body(), body, 64 * 1024);
  if (path == "/big") {
    const std::string piece(20 * 1024, 'b');
    for (int i = 0; i < 4; ++i) {
      if ((co_await reply.Write(piece)).error) co_return;
    }
  } else if (path == "/trailers") {
    reply.Header().Set("Trailer", "X-Sum, Bad Name, Content-Length");
    co_await reply.Write(body);
    reply.Header().Set("X-Sum", std::to_string(body.size()));
  } else if (path == "/flush") {
    reply.Header().Set("Content-Length", "4");
    co_await reply.Write("ab");
    (void)co_await reply.Flush();
    co_await reply.Write("cd");
  } else if (path == "/throw") {
    throw std::runtime_error("stub failure");
  } else if (path == "/status") {
    reply.WriteHeader(204);
    (void)co_await reply.Write("x");
  } else {
    reply.Header().Add("X-Read", read_error ? read_error.message() : std::to_string(body.size()));
    co_await reply.Write(body);
  }
}

const Handler& StubHandler() {
  static const Handler* handler = new Handler(Stub);
  return *handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte sets the piece size, so the session sees the stream cut in many ways.
  const std::size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input.front()) * 8;
  if (!input.empty()) input.remove_prefix(1);

  H2Limits limits;
  limits.max_concurrent_streams = 8;
  limits.stream_window = 16 * 1024;
  limits.connection_window = 64 * 1024;
  limits.max_header_list_size = 4 * 1024;

  asio::io_context loop;
  {
    vantor::httpserver::ReplyBudget budget(vantor::httpserver::kDefaultReplyBudget);
    H2Session session(loop.get_executor(), StubHandler(), vantor::Context(), "127.0.0.1:1", limits, budget,
                      [] {});
    std::string out;
    auto settle = [&] {
      // Handlers and output until nothing moves (bounded, in case something spins).
      for (int round = 0; round < 64; ++round) {
        const std::size_t ran = loop.poll();
        loop.restart();
        out.clear();
        session.Produce(out, 1 << 20);
        if (session.RunningHandlers() > limits.max_concurrent_streams)
          Broken("running handlers within the limit");
        if (ran == 0 && out.empty()) break;
      }
    };
    session.Start();
    session.Receive(kPreface);
    settle();
    for (std::size_t at = 0; at < input.size() && !session.Finished(); at += piece) {
      session.Receive(input.substr(at, piece));
      settle();
    }
    session.CheckStalls(vantor::SteadyClock::now() + std::chrono::hours(1));
    settle();
    session.ConnectionLost();
    settle();
  }
  // Handlers still parked end with the loop.
  loop.poll();
  return 0;
}
