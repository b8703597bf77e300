// A fixed set of event loops, each run by a thread of its own once started. The server
// serves its connections on them and the RPC client keeps its backend connections on
// them, so that a request and its backend call run on one thread without a hand-off.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor {

class EventLoops final {
 public:
  // `count` loops (at least one); none runs before Start.
  explicit EventLoops(std::size_t count);
  // Stops the loops and joins their threads.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t Size() const noexcept { return loops_.size(); }
  boost::asio::io_context& At(std::size_t index) noexcept { return *loops_[index]; }
  // The loops in turn, for spreading connections over them. Any thread.
  boost::asio::io_context& Next() noexcept;

  // Runs every loop on a thread of its own until Stop; each loop is kept running while
  // idle. Does nothing when already started.
  void Start();
  // True between Start and Stop.
  bool Started() const noexcept { return started_.load(std::memory_order_acquire); }
  // Stops every loop and joins the threads (except a calling loop thread, which is
  // joined by the destructor). Any thread; later calls do nothing more.
  void Stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<bool> started_{false};
};

}  // namespace vantor
