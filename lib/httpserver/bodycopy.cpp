#include "lib/httpserver/bodycopy.h"

#include <algorithm>
#include <cstring>

namespace vantor::httpserver {

asio::awaitable<IoResult> CopyingBodyReader::Read(std::span<char> buffer) {
  IoResult result = co_await source_->Read(buffer);
  copy_.append(buffer.data(), result.bytes);
  co_return result;
}

asio::awaitable<IoResult> BytesBodyReader::Read(std::span<char> buffer) {
  std::size_t n = std::min(buffer.size(), rest_.size());
  if (n > 0) std::memcpy(buffer.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  co_return IoResult{n, Error()};
}

}  // namespace vantor::httpserver
