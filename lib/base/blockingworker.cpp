/*
 * Runs posted jobs in order on a single thread: Post appends under mutex_ and wakes Loop, which
 * takes from the front. The destructor sets stopping_ and joins, and Loop returns only once the
 * queue is empty.
 */
#include "lib/base/blockingworker.h"

#include <pthread.h>

namespace vantor {

BlockingWorker::BlockingWorker(std::string name) {
  thread_ = std::thread([this] { Loop(); });
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

BlockingWorker::~BlockingWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BlockingWorker::Post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BlockingWorker::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing is left to run
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked while the job runs, so the job itself or another thread can Post without blocking
    // on mutex_.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace vantor
