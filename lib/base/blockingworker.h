// A thread of its own for work that may block (file writes, file removal), so that an
// event-loop thread hands such work over instead of waiting for the disk.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "lib/base/inlinefunction.h"

namespace vantor {

// Runs jobs one after another, in the order posted, on one thread that the worker
// starts and owns. Destruction runs the jobs still queued, then joins the thread, so a
// job posted before (a file removal, say) is never lost. Post is safe from any thread.
class BlockingWorker final {
 public:
  using Job = InlineFunction<void(), 64>;

  // `name` names the thread for the system's tools (at most 15 bytes are used).
  explicit BlockingWorker(std::string name);
  ~BlockingWorker();
  BlockingWorker(const BlockingWorker&) = delete;
  BlockingWorker& operator=(const BlockingWorker&) = delete;

  void Post(Job job);

  // Runs `work` (returning R) on the worker and resumes the awaiting coroutine on its own
  // executor with the result; that executor counts as busy meanwhile, so its loop does
  // not run out of work. The loop must outlive the worker.
  template <typename R, typename Work>
  boost::asio::awaitable<R> Run(Work work) {
    auto initiate = [this](auto handler, Work work) {
      auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
      Post([work = std::move(work), handler = std::move(handler), executor]() mutable {
        R result = work();
        boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
          std::move(handler)(std::move(result));
        });
      });
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        initiate, boost::asio::use_awaitable, std::move(work));
  }

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vantor
