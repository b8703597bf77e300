/*
 * Takes log entries from callers through a bounded queue and writes them from one background
 * thread, which also rotates the file when rotation_ asks for it. Write and Run share queue_,
 * closed_ and thread_state_ under mutex_; Run swaps the queue into its own batch, so file work
 * happens with that lock free. WriteBatch splits a batch where a rotation falls, WriteOut hands
 * the runs to the kernel, and Rotate changes files and leaves compression and clean-up to a
 * detached thread. Close joins the writer thread before it touches file_.
 */
#include "lib/logging/rotatingfilewriter.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "lib/base/durationtext.h"
#include "lib/base/print.h"
#include "lib/logging/gzipfile.h"

namespace vantor::logging {

// Counts the detached post-rotation threads still running. It is held by shared_ptr because such a
// thread may still be releasing the mutex when a waiter goes on to destroy the writer.
struct RotatingFileWriter::PostRotationCount {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

namespace {

// Queue length at which a collecting writer thread is woken to write.
constexpr std::size_t kCollectThreshold = RotatingFileWriter::kQueueCapacity / 2;

std::string ParentDirectory(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `name`, or when a file of that name (or its compressed form) is already there, the
// first of name.1, name.2, ... that is free: a rotation never replaces a rotated file.
std::string FreeBackupName(const std::string& name) {
  // With x and x.1.gz present, x is taken and x.1 counts as taken through its compressed form, so
  // the result is x.2.
  auto taken = [](const std::string& candidate) {
    return platform::FileExists(candidate) || platform::FileExists(candidate + ".gz");
  };
  if (!taken(name)) return name;
  for (int n = 1;; ++n) {
    std::string candidate = name + "." + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

void Compress(const std::string& path, WriterReports& reports, const Clock& clock) {
  reports.ReportInfo(Sprintf("compressing log file: %s", path));
  const auto start = clock.Now();
  if (Error error = GzipFile(path)) {
    reports.ReportError(Sprintf("compress error: %s", error.message()), std::source_location::current());
    return;
  }
  reports.ReportInfo(Sprintf("compressed log file: %s, took %s", path, DurationText(clock.Now() - start)));
}

}  // namespace

Result<std::unique_ptr<RotatingFileWriter>> RotatingFileWriter::Create(DailyRotation rotation, bool compress,
                                                                       WriterReports& reports) {
  const std::string& path = rotation.FileName();
  platform::FileHandle file = platform::kNoFile;
  if (!platform::FileExists(path)) {
    if (Error error = platform::MakeDirectories(ParentDirectory(path))) return error;
    auto created = platform::CreateFile(path);
    if (!created.ok()) return created.error();
    file = created.value();
  } else {
    auto opened = platform::OpenForAppend(path);
    if (!opened.ok()) return opened.error();
    file = opened.value();
  }
  return std::unique_ptr<RotatingFileWriter>(
      new RotatingFileWriter(std::move(rotation), compress, reports, file));
}

RotatingFileWriter::RotatingFileWriter(DailyRotation rotation, bool compress, WriterReports& reports,
                                       platform::FileHandle file)
    : file_name_(rotation.FileName()),
      rotation_(std::move(rotation)),
      compress_(compress),
      reports_(reports),
      file_(file),
      backup_name_(rotation_.BackupFileName()),
      post_rotation_(std::make_shared<PostRotationCount>()) {
  // Run reserves the same capacity for its batch, so the two vectors trade places without either
  // growing under the lock. The thread starts last, once the members it uses are set.
  queue_.reserve(kQueueCapacity);
  thread_ = std::thread([this] { Run(); });
}

RotatingFileWriter::~RotatingFileWriter() {
  (void)Close();
  // Post-rotation threads hold a plain pointer to the reports object, which is only promised to
  // outlive the writer, so they must finish first.
  WaitForPostRotation();
}

vantor::Error RotatingFileWriter::Write(std::string& entry) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [this] { return closed_ || queue_.size() < kQueueCapacity; });
  if (closed_) {
    lock.unlock();
    std::string_view text(entry);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    reports_.ReportDiagnostic(text);
    return vantor::Error("error: log file closed");
  }
  queue_.push_back(std::move(entry));
  entry.clear();
  // A sleeping thread needs a signal for the first entry, a collecting one only when the queue
  // reaches 50 of 100. Setting the state to kWriting here keeps later callers from signalling
  // again before the thread has run.
  const bool wake = thread_state_ == ThreadState::kSleeping ||
                    (thread_state_ == ThreadState::kCollecting && queue_.size() == kCollectThreshold);
  if (wake) thread_state_ = ThreadState::kWriting;
  lock.unlock();
  if (wake) not_empty_.notify_one();
  return {};
}

void RotatingFileWriter::Run() {
  std::vector<std::string> batch;
  batch.reserve(kQueueCapacity);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty() && !closed_) {
        thread_state_ = ThreadState::kSleeping;
        not_empty_.wait(lock, [this] { return !queue_.empty() || closed_; });
      }
      if (queue_.empty()) return;  // closed and drained
      // Entries are coming: collect more of them before writing.
      if (queue_.size() < kCollectThreshold && !closed_) {
        thread_state_ = ThreadState::kCollecting;
        not_empty_.wait_for(lock, kCollectFor,
                            [this] { return queue_.size() >= kCollectThreshold || closed_; });
      }
      thread_state_ = ThreadState::kWriting;
      batch.swap(queue_);
    }
    not_full_.notify_all();
    WriteBatch(batch);
    batch.clear();
  }
}

void RotatingFileWriter::WriteBatch(std::vector<std::string>& batch) {
  // Entries go out in runs; each entry checks the date when it is taken, so an entry
  // queued before midnight and written after it lands in the new file.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // With a rotation falling on index 3 of 5 entries, 0 to 2 go to the old file and 3 and 4 to
    // the new one. MarkRotated is left out after a failure, so a later entry can try again.
    if (!rotation_.ShallRotate()) continue;
    WriteOut(batch.data() + run_start, i - run_start);
    run_start = i;
    if (Error error = Rotate()) {
      reports_.ReportDiagnostic(error.message());
    } else {
      rotation_.MarkRotated();
    }
  }
  WriteOut(batch.data() + run_start, batch.size() - run_start);
}

void RotatingFileWriter::WriteOut(const std::string* first, std::size_t count) {
  if (file_ == platform::kNoFile) return;  // no open file after a failed rotation: entries are dropped
  constexpr std::size_t kMaxVectors = 64;
  iovec vectors[kMaxVectors];
  while (count > 0) {
    std::size_t n = std::min(count, kMaxVectors);
    std::size_t total = 0;
    for (std::size_t k = 0; k < n; ++k) {
      vectors[k].iov_base = const_cast<char*>(first[k].data());
      vectors[k].iov_len = first[k].size();
      total += first[k].size();
    }
    iovec* vec = vectors;
    std::size_t left = n;
    while (total > 0) {
      ssize_t written = ::writev(file_, vec, static_cast<int>(left));
      if (written < 0) {
        if (errno == EINTR) continue;
        return;  // a failed file write is not reported; the entries are lost
      }
      auto done = static_cast<std::size_t>(written);
      total -= done;
      // writev may write less than asked. With entries of 10 and 20 bytes and 15 written, the
      // first is stepped over and the second resumes 5 bytes in with 15 left.
      while (left > 0 && done >= vec->iov_len) {
        done -= vec->iov_len;
        ++vec;
        --left;
      }
      if (left > 0) {
        vec->iov_base = static_cast<char*>(vec->iov_base) + done;
        vec->iov_len -= done;
      }
    }
    first += n;
    count -= n;
  }
}

vantor::Error RotatingFileWriter::Rotate() {
  if (file_ != platform::kNoFile) {
    // file_ is emptied before the close, so a failure here or further down leaves kNoFile and the
    // handle is not closed twice.
    platform::FileHandle file = std::exchange(file_, platform::kNoFile);
    if (Error error = platform::CloseFile(file, file_name_)) return error;
  }
  if (platform::FileExists(file_name_) && !backup_name_.empty()) {
    std::string target = FreeBackupName(backup_name_);
    if (Error error = platform::RenameFile(file_name_, target)) return error;
    StartPostRotation(target);
  }
  // Refreshed only now, because the rename above needed the earlier name. If creating the file
  // then fails after a rename, the next attempt finds no file to move and goes straight to
  // creating one.
  backup_name_ = rotation_.BackupFileName();
  auto created = platform::CreateFile(file_name_);
  if (!created.ok()) return created.error();
  file_ = created.value();
  return {};
}

void RotatingFileWriter::StartPostRotation(const std::string& rotated_file) {
  {
    std::lock_guard lock(post_rotation_->mutex);
    // Counted before the thread starts, so a wait that begins right afterwards already includes
    // it.
    ++post_rotation_->running;
  }
  // The thread gets its own copies and no `this`, so rotation_ can change in the writer thread
  // meanwhile.
  std::thread([count = post_rotation_, rotated_file, compress = compress_, rotation = rotation_,
               reports = &reports_] {
    // An exception leaving the thread function would terminate the process, and a failed
    // compression must not skip the clean-up or the count below.
    try {
      if (compress) Compress(rotated_file, *reports, rotation.Time());
    } catch (const std::exception& fault) {
      reports->ReportStack(fault.what());
    } catch (...) {
      reports->ReportStack("unknown fault while compressing " + rotated_file);
    }
    try {
      rotation.RemoveOutdatedFiles(*reports);
    } catch (...) {
      // Clean-up is retried after the next rotation.
    }
    std::lock_guard lock(count->mutex);
    if (--count->running == 0) count->idle.notify_all();
  }).detach();
}

void RotatingFileWriter::WaitForPostRotation() {
  std::unique_lock lock(post_rotation_->mutex);
  post_rotation_->idle.wait(lock, [this] { return post_rotation_->running == 0; });
}

vantor::Error RotatingFileWriter::Close() {
  // A second call returns success at once, even while the first is still draining the queue.
  if (close_started_.exchange(true)) return {};
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_, so a thread that has just tested its wait condition cannot miss the change
    // and sleep on.
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (file_ == platform::kNoFile) return {};
  platform::FileHandle file = std::exchange(file_, platform::kNoFile);
  // The file is closed even when the sync fails, and the sync error is then the one returned.
  Error sync_error = platform::SyncFile(file, file_name_);
  Error close_error = platform::CloseFile(file, file_name_);
  return sync_error ? sync_error : close_error;
}

}  // namespace vantor::logging
