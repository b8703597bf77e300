/*
 * Supplies the request's out-of-line parts: resetting a parsed head, looking up path variables,
 * reading a body up to a limit and wrapping a handler in stages.
 */
#include "lib/httpserver/request.h"

#include <algorithm>

#include "lib/httpserver/handler.h"

namespace vantor::httpserver {

void RequestHead::Clear() noexcept {
  method.clear();
  target.clear();
  path.clear();
  raw_query.clear();
  proto_major = 1;
  proto_minor = 1;
  header.Clear();
  host.clear();
  remote_addr.clear();
  tls = false;
  content_length = -1;
  chunked = false;
  close = false;
}

std::string_view Request::Var(std::string_view name) const noexcept {
  // The first match wins; an unbound name and one bound to empty text look the same.
  for (const auto& [key, value] : vars_)
    if (key == name) return value;
  return {};
}

asio::awaitable<Error> ReadUpTo(BodyReader& body, std::string& out, std::size_t limit) {
  constexpr std::size_t kStep = 16 * 1024;
  std::size_t taken = 0;
  while (taken < limit) {
    // Read straight into the string's spare room; trimmed back to what arrived.
    std::size_t want = std::min(kStep, limit - taken);
    std::size_t old_size = out.size();
    out.resize(old_size + want);
    IoResult r = co_await body.Read(std::span<char>(out.data() + old_size, want));
    out.resize(old_size + r.bytes);
    taken += r.bytes;
    // Bytes that arrived along with the error are already counted and stay in `out`.
    if (r.error) co_return std::move(r.error);
    if (r.bytes == 0) break;
  }
  co_return Error();
}

asio::awaitable<void> Done() { co_return; }

Handler Chain(const std::vector<Stage>& stages, Handler handler) {
  // Wraps from the last stage inwards out, so the first runs outermost: stages A, B give
  // A(B(handler)).
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

}  // namespace vantor::httpserver
