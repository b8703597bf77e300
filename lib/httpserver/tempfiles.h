// Temporary files for the parts of request bodies that are too large to hold in memory.
//
// Each file belongs to one owner object, which removes it when it goes, whichever way
// the request ends (success, a parse error, the client going away, a time-out). Files
// are made in a directory of their own that only this user may enter, each readable
// and writable by this user only. Creating, writing and removing run on a blocking
// worker, so an event-loop thread never waits for the disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/blockingworker.h"
#include "lib/base/error.h"
#include "lib/base/platform.h"

namespace vantor::httpserver {

namespace asio = boost::asio;

// One temporary file and its owner: closed and removed when the object is destroyed or
// reset. Move-only.
class TempFile final {
 public:
  TempFile() noexcept = default;
  ~TempFile() { Reset(); }
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // True when the object owns a file.
  explicit operator bool() const noexcept { return worker_ != nullptr; }
  // The file's path (empty when there is none).
  const std::string& Path() const noexcept { return path_; }

  // Appends `data` to the file and resumes when it is written. Appends of one file must
  // not overlap.
  asio::awaitable<Error> Append(std::string data);

  // Closes and removes the file now (queued on the worker); the object owns none after.
  void Reset() noexcept;

 private:
  friend class TempFiles;
  TempFile(BlockingWorker& worker, platform::NewFile file) noexcept
      : worker_(&worker), handle_(file.handle), path_(std::move(file.path)) {}

  BlockingWorker* worker_ = nullptr;
  platform::FileHandle handle_ = platform::kNoFile;
  std::string path_;
};

// Makes temporary files in a private directory (mode 0700) made on first use.
class TempFiles final {
 public:
  // The directory goes under `parent`, or under the system's temporary directory when
  // `parent` is empty. `worker` runs every file operation; it must outlive this object
  // and every file made through it.
  explicit TempFiles(BlockingWorker& worker, std::string parent = {});
  // Removes the private directory once the files' removals queued before have run.
  ~TempFiles();
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

  // A new, empty file (mode 0600) whose name starts with `prefix`.
  asio::awaitable<Result<TempFile>> Create(std::string_view prefix);

  // The private directory; empty until the first file was made. For tests.
  std::string Directory() const;

 private:
  struct Shared;
  BlockingWorker& worker_;
  std::shared_ptr<Shared> shared_;  // touched on the worker only, but for Directory()
};

}  // namespace vantor::httpserver
