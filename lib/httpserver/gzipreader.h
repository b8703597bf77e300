// A body reader that decompresses a gzip stream.
#pragma once

#include <zlib.h>

#include <array>
#include <memory>

#include "lib/httpserver/bodyreader.h"

namespace vantor::httpserver {

// Reads gzip data from another body and yields the decompressed bytes, streaming (one
// input buffer of 16 KiB, nothing else held). Concatenated gzip members are read one
// after another. Call ReadHeader once before the first Read.
class GzipBodyReader final : public BodyReader {
 public:
  explicit GzipBodyReader(std::shared_ptr<BodyReader> source);
  ~GzipBodyReader() override;
  GzipBodyReader(const GzipBodyReader&) = delete;
  GzipBodyReader& operator=(const GzipBodyReader&) = delete;

  // Reads the gzip header of the first member. Fails when the body is empty ("EOF") or
  // does not start with a valid gzip header ("gzip: invalid header").
  asio::awaitable<Error> ReadHeader();

  asio::awaitable<IoResult> Read(std::span<char> buffer) override;

 private:
  // Refills the input buffer when it is empty. Returns false at the end of the source.
  asio::awaitable<bool> Fill();

  std::shared_ptr<BodyReader> source_;
  z_stream stream_{};
  gz_header header_{};
  bool initialised_ = false;
  bool finished_ = false;
  Error failure_;
  std::array<unsigned char, 16 * 1024> input_{};
};

}  // namespace vantor::httpserver
