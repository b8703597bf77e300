// The writer of one log file: a bounded queue, one background thread that alone touches
// the file, daily rotation to date-stamped names, compression and clean-up after each
// rotation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/platform.h"
#include "lib/logging/dailyrotation.h"
#include "lib/logging/writer.h"

namespace vantor::logging {

class RotatingFileWriter final : public Writer {
 public:
  // Entries the queue holds; a writer that finds it full waits for room.
  static constexpr std::size_t kQueueCapacity = 100;
  // While entries keep coming, the writer thread collects them for up to this long (or
  // until half the queue is used) before writing, so that callers seldom need to wake it
  // and one system call writes many entries. When idle it sleeps until the next entry.
  static constexpr std::chrono::milliseconds kCollectFor{1};

  // Opens `rotation.FileName()` for appending, or creates it empty (with its missing
  // directories) when it does not exist, and starts the writer thread. `compress` gzips
  // rotated files. `reports` receives the entries and diagnostic lines of the writer's
  // background work and must outlive it. Fails with the error that prevented opening.
  static Result<std::unique_ptr<RotatingFileWriter>> Create(DailyRotation rotation, bool compress,
                                                            WriterReports& reports);

  // Closes the writer and waits for its post-rotation work.
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Queues the entry (taking its contents), waiting while the queue is full. After Close
  // the entry is not queued: its text goes to the diagnostic output and the result is
  // "error: log file closed". Entries reach the file in queue order.
  vantor::Error Write(std::string& entry) override;

  // Runs once: stops taking entries, lets the thread write what is queued, then flushes
  // the file to stable storage and closes it. Returns the first failure.
  vantor::Error Close() override;

  // Waits until the compression and clean-up started by rotations so far have finished.
  void WaitForPostRotation();

  const std::string& FileName() const noexcept { return file_name_; }

 private:
  struct PostRotationCount;

  RotatingFileWriter(DailyRotation rotation, bool compress, WriterReports& reports,
                     platform::FileHandle file);
  void Run();
  void WriteBatch(std::vector<std::string>& batch);
  void WriteOut(const std::string* first, std::size_t count);
  vantor::Error Rotate();
  void StartPostRotation(const std::string& rotated_file);

  const std::string file_name_;
  DailyRotation rotation_;  // writer thread only
  const bool compress_;
  WriterReports& reports_;
  platform::FileHandle file_;  // writer thread only until Close has joined it
  std::string backup_name_;    // writer thread only

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<std::string> queue_;
  bool closed_ = false;
  // What the writer thread is doing, so callers wake it only when needed.
  enum class ThreadState : std::uint8_t { kWriting, kCollecting, kSleeping };
  ThreadState thread_state_ = ThreadState::kWriting;
  std::atomic<bool> close_started_{false};

  std::shared_ptr<PostRotationCount> post_rotation_;
  std::thread thread_;
};

}  // namespace vantor::logging
