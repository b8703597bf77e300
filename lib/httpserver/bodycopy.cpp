/*
 * Implements one body reader that copies what passes through it and one that replays fixed bytes.
 * Copying readers cycle through a per-thread pool: Take hands one out, Read fills its copy, and
 * GiveBack resets it for the next request.
 */
#include "lib/httpserver/bodycopy.h"

#include <algorithm>
#include <cstring>

#include "lib/base/threadlocalpool.h"

namespace vantor::httpserver {

asio::awaitable<IoResult> CopyingBodyReader::Read(std::span<char> buffer) {
  IoResult result = co_await source_->Read(buffer);
  read_ += result.bytes;
  // `copy_` never outgrows `keep_`, so the subtraction cannot wrap. With a limit of 1024 and 1000
  // bytes kept, a read of 100 appends 24, while `read_` still grows by 100.
  if (copy_.size() < keep_) copy_.append(buffer.data(), std::min(result.bytes, keep_ - copy_.size()));
  co_return result;
}

namespace {

// Copies of larger bodies are not kept for reuse.
constexpr std::size_t kMaxKeptCopy = 16 * 1024;

using KeptReaders = ThreadLocalPool<std::shared_ptr<CopyingBodyReader>, 8>;

}  // namespace

std::shared_ptr<CopyingBodyReader> CopyingBodyReader::Take(std::shared_ptr<BodyReader> source,
                                                           std::size_t keep) {
  std::shared_ptr<CopyingBodyReader> reader = KeptReaders::Take();
  if (!reader) return std::make_shared<CopyingBodyReader>(std::move(source), keep);
  // Only these two fields need setting, because GiveBack has already cleared the count and the
  // copy.
  reader->source_ = std::move(source);
  reader->keep_ = keep;
  return reader;
}

void CopyingBodyReader::GiveBack(std::shared_ptr<CopyingBodyReader>&& reader) noexcept {
  std::shared_ptr<CopyingBodyReader> kept = std::move(reader);
  // Another holder could still read through this object, so it must not be handed to a second
  // request.
  if (!kept || kept.use_count() != 1 || kept->copy_.capacity() > kMaxKeptCopy) return;
  // A pooled reader must not keep the finished request's body alive.
  kept->source_.reset();
  kept->read_ = 0;
  kept->copy_.clear();
  KeptReaders::Give(std::move(kept));
}

asio::awaitable<IoResult> BytesBodyReader::Read(std::span<char> buffer) {
  // "hello" read with a 3-byte buffer gives "hel", then "lo", then 0 bytes, which marks the end.
  std::size_t n = std::min(buffer.size(), rest_.size());
  if (n > 0) std::memcpy(buffer.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  co_return IoResult{n, Error()};
}

}  // namespace vantor::httpserver
