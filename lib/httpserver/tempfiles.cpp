/*
 * Packs each file operation as a job that carries its own handle, path and data, and hands it to
 * the blocking worker, so a job never reaches back into a TempFile that may have moved or gone. A
 * TempFile owns a file exactly while worker_ is set, so moves and Reset change the worker, handle
 * and path together. The directory's path sits in a shared block that queued jobs keep alive after
 * the TempFiles object is gone.
 */
#include "lib/httpserver/tempfiles.h"

#include <mutex>

namespace vantor::httpserver {

TempFile::TempFile(TempFile&& other) noexcept
    : worker_(std::exchange(other.worker_, nullptr)),
      handle_(std::exchange(other.handle_, platform::kNoFile)),
      path_(std::move(other.path_)) {
  // A moved-from string may hold any value, while Path() promises an empty one when there is no
  // file.
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file owned so far must be queued for removal before its handle and path are overwritten,
    // or nothing would remove it.
    Reset();
    worker_ = std::exchange(other.worker_, nullptr);
    handle_ = std::exchange(other.handle_, platform::kNoFile);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

asio::awaitable<Error> TempFile::Append(std::string data) {
  if (worker_ == nullptr) co_return Error("temporary file: no file");
  // Named, not a temporary: GCC 12 mishandles lambda temporaries inside co_await.
  auto write = [handle = handle_, path = path_, data = std::move(data)] {
    return platform::WriteFile(handle, data, path);
  };
  co_return co_await worker_->Run<Error>(std::move(write));
}

void TempFile::Reset() noexcept {
  if (worker_ == nullptr) return;
  // Close and remove share one job, so the two run in this order.
  worker_->Post([handle = handle_, path = std::move(path_)] {
    (void)platform::CloseFile(handle, path);
    (void)platform::RemoveFile(path);
  });
  worker_ = nullptr;
  handle_ = platform::kNoFile;
  path_.clear();
}

struct TempFiles::Shared {
  std::string parent;
  mutable std::mutex mutex;
  std::string directory;  // made on the worker; read by Directory()
};

TempFiles::TempFiles(BlockingWorker& worker, std::string parent)
    : worker_(worker), shared_(std::make_shared<Shared>()) {
  shared_->parent = parent.empty() ? platform::TemporaryDirectory() : std::move(parent);
}

TempFiles::~TempFiles() {
  worker_.Post([shared = shared_] {
    std::lock_guard lock(shared->mutex);
    if (!shared->directory.empty()) (void)platform::RemoveDirectory(shared->directory);
  });
}

asio::awaitable<Result<TempFile>> TempFiles::Create(std::string_view prefix) {
  // The file's owner is made on the worker, so the file is removed even when the
  // awaiting task goes away before it takes the result.
  auto create = [shared = shared_, worker = &worker_, prefix = std::string(prefix)]() -> Result<TempFile> {
    std::lock_guard lock(shared->mutex);
    // After a failure the path stays empty, so the next Create tries again to make the directory.
    if (shared->directory.empty()) {
      auto dir = platform::MakePrivateDirectory(shared->parent, "vantor-");
      if (!dir) return Error("temporary file: " + dir.error().message());
      shared->directory = std::move(dir.value());
    }
    auto file = platform::CreatePrivateFile(shared->directory, prefix);
    if (!file) return Error("temporary file: " + file.error().message());
    return TempFile(*worker, std::move(file.value()));
  };
  co_return co_await worker_.Run<Result<TempFile>>(std::move(create));
}

std::string TempFiles::Directory() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->directory;
}

}  // namespace vantor::httpserver
