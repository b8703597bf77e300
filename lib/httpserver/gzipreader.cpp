/*
 * Decompresses a gzip body through one zlib stream that ReadHeader and Read share. Fill loads
 * compressed bytes from the source into input_, and inflate writes straight into the caller's
 * buffer. The first error stays in failure_, and later calls return it again.
 */
#include "lib/httpserver/gzipreader.h"

namespace vantor::httpserver {
namespace {

// Adding 16 makes zlib accept only the gzip wrapper: 16 + 15 = 31.
constexpr int kGzipOnly = 16 + MAX_WBITS;  // gzip wrapper, largest window

}  // namespace

GzipBodyReader::GzipBodyReader(std::shared_ptr<BodyReader> source) : source_(std::move(source)) {
  initialised_ = inflateInit2(&stream_, kGzipOnly) == Z_OK;
  if (!initialised_) failure_ = Error("gzip: cannot start decompression");
}

GzipBodyReader::~GzipBodyReader() {
  if (initialised_) inflateEnd(&stream_);
}

asio::awaitable<bool> GzipBodyReader::Fill() {
  // Unread input must stay, because a new read would overwrite it.
  if (stream_.avail_in > 0) co_return true;
  IoResult r = co_await source_->Read(std::span<char>(reinterpret_cast<char*>(input_.data()), input_.size()));
  if (r.error) {
    // Callers tell a failed read from a plain end of the source by checking failure_.
    failure_ = std::move(r.error);
    co_return false;
  }
  stream_.next_in = input_.data();
  stream_.avail_in = static_cast<uInt>(r.bytes);
  co_return r.bytes > 0;
}

asio::awaitable<Error> GzipBodyReader::ReadHeader() {
  if (failure_) co_return failure_;
  inflateGetHeader(&stream_, &header_);
  unsigned char none = 0;
  while (header_.done == 0) {
    if (!co_await Fill()) {
      // With no input consumed the body was empty; otherwise it broke off inside the header.
      if (!failure_) failure_ = Error(stream_.total_in == 0 ? "EOF" : "unexpected EOF");
      co_return failure_;
    }
    // Z_BLOCK stops right after the header, before any output.
    stream_.next_out = &none;
    stream_.avail_out = 0;
    int rc = inflate(&stream_, Z_BLOCK);
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failure_ = Error("gzip: invalid header");
      co_return failure_;
    }
  }
  co_return Error();
}

asio::awaitable<IoResult> GzipBodyReader::Read(std::span<char> buffer) {
  if (failure_) co_return IoResult{0, failure_};
  if (finished_ || buffer.empty()) co_return IoResult{};
  stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
  stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), UINT32_MAX));
  const uInt room = stream_.avail_out;
  // Loops until a byte comes out, since zero bytes without an error mean the end of the body.
  while (stream_.avail_out == room) {
    if (stream_.avail_in == 0 && !co_await Fill()) {
      if (!failure_) failure_ = Error("unexpected EOF");
      co_return IoResult{0, failure_};
    }
    int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // With room 4096 and avail_out 1096, 3000 bytes were produced.
      std::size_t produced = room - stream_.avail_out;
      // Another member may follow; the body ends when nothing follows.
      if (stream_.avail_in == 0 && !co_await Fill()) {
        if (failure_) co_return IoResult{produced, failure_};
        finished_ = true;
        co_return IoResult{produced, Error()};
      }
      // The reset keeps next_in and avail_in, so the next member starts at the first unread byte.
      inflateReset(&stream_);
      if (produced > 0) co_return IoResult{produced, Error()};
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failure_ = Error(rc == Z_DATA_ERROR ? "flate: corrupt input" : "gzip: decompression failed");
      co_return IoResult{room - stream_.avail_out, failure_};
    }
  }
  co_return IoResult{room - stream_.avail_out, Error()};
}

}  // namespace vantor::httpserver
