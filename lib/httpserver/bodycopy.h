// Body readers that keep or replay the bytes of a request body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/httpserver/bodyreader.h"

namespace vantor::httpserver {

// Reads from another body and keeps a copy of the first bytes read (up to a limit), so
// the bytes the inner stages consumed can be shown afterwards.
class CopyingBodyReader final : public BodyReader {
 public:
  // Keeps at most `keep` bytes.
  CopyingBodyReader(std::shared_ptr<BodyReader> source, std::size_t keep) noexcept
      : source_(std::move(source)), keep_(keep) {}
  asio::awaitable<IoResult> Read(std::span<char> buffer) override;
  // The first bytes read so far, at most `keep` of them.
  const std::string& Copy() const noexcept { return copy_; }
  // How many bytes were read in all.
  std::uint64_t BytesRead() const noexcept { return read_; }

  // A reader of `source` that keeps at most `keep` bytes, reusing one that this thread
  // gave back before, so that the reader and its copy buffer cost no allocation per
  // request.
  static std::shared_ptr<CopyingBodyReader> Take(std::shared_ptr<BodyReader> source, std::size_t keep);
  // Gives `reader` back for a later Take on this thread when nothing else holds it and
  // its copy is small; drops this reference otherwise.
  static void GiveBack(std::shared_ptr<CopyingBodyReader>&& reader) noexcept;

 private:
  std::shared_ptr<BodyReader> source_;
  std::size_t keep_;
  std::uint64_t read_ = 0;
  std::string copy_;
};

// Reads the given bytes, then reports the end.
class BytesBodyReader final : public BodyReader {
 public:
  explicit BytesBodyReader(std::string_view bytes) noexcept : rest_(bytes) {}
  asio::awaitable<IoResult> Read(std::span<char> buffer) override;

 private:
  std::string_view rest_;
};

}  // namespace vantor::httpserver
