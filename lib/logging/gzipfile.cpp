/*
 * Replaces a file by a gzip copy beside it. GzipFile streams the source through zlib in fixed
 * chunks, so memory use does not grow with the file. The source is removed last, and each earlier
 * error return leaves it in place.
 */
#include "lib/logging/gzipfile.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/base/platform.h"

namespace vantor::logging {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Closes a descriptor on every path out.
class FileCloser final {
 public:
  explicit FileCloser(platform::FileHandle fd) noexcept : fd_(fd) {}
  ~FileCloser() {
    if (fd_ != platform::kNoFile) (void)platform::CloseFile(fd_, "");
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  // Hands the descriptor to the caller and leaves kNoFile behind, so the destructor does not close
  // it twice.
  platform::FileHandle Release() noexcept { return std::exchange(fd_, platform::kNoFile); }

 private:
  platform::FileHandle fd_;
};

// Must run before gzclose, which frees the state that gzerror reads.
std::string GzipErrorText(gzFile gz, const std::string& path) {
  int code = Z_OK;
  const char* text = gzerror(gz, &code);
  if (code == Z_ERRNO) return "write " + path + ": " + std::strerror(errno);
  return "gzip " + path + ": " + (text != nullptr ? text : "unknown error");
}

}  // namespace

Error GzipFile(const std::string& path) {
  const std::string target = path + ".gz";
  auto source = platform::OpenForReading(path);
  if (!source.ok()) return source.error();
  FileCloser source_closer(source.value());

  auto created = platform::CreateFile(target);
  if (!created.ok()) return created.error();
  // A second descriptor on the same file survives gzclose, so the data can be synced.
  FileCloser sync_handle(::dup(created.value()));
  gzFile gz = gzdopen(created.value(), "wb");
  // On success gzclose also closes the descriptor; on failure it still belongs to this function.
  if (gz == nullptr) {
    (void)platform::CloseFile(created.value(), target);
    return Error("gzip " + target + ": cannot start compression");
  }

  std::vector<char> buffer(kChunk);
  for (;;) {
    ssize_t n = ::read(source.value(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before gzclose, which may change errno.
      Error error("read " + path + ": " + std::strerror(errno));
      gzclose(gz);
      return error;
    }
    if (n == 0) break;
    if (gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      Error error(GzipErrorText(gz, target));
      gzclose(gz);
      return error;
    }
  }
  // gzclose writes the remaining data and the trailer, so the copy is complete only if it
  // succeeds.
  if (int code = gzclose(gz); code != Z_OK) {
    return Error("gzip " + target + ": " + (code == Z_ERRNO ? std::strerror(errno) : "cannot complete"));
  }
  platform::FileHandle synced = sync_handle.Release();
  if (synced != platform::kNoFile) {
    Error sync_error = platform::SyncFile(synced, target);
    (void)platform::CloseFile(synced, target);
    if (sync_error) return sync_error;
  }
  if (Error error = platform::CloseFile(source_closer.Release(), path)) return error;
  return platform::RemoveFile(path);
}

}  // namespace vantor::logging
