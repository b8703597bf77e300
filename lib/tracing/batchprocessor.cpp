#include "lib/tracing/batchprocessor.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace vantor::tracing {

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, Resource resource,
                                       BatchOptions options,
                                       std::function<void(std::string_view)> report_error, const Clock& clock)
    : exporter_(std::move(exporter)),
      resource_(std::move(resource)),
      options_(options),
      report_error_(std::move(report_error)),
      clock_(clock),
      ring_(std::max<std::size_t>(options.max_queue, 1)) {
  // Records only come in through OnEnd, and a new one only when none is waiting here, so
  // the queue and a batch in export bound how many there are: handing them back never
  // allocates.
  exported_.reserve(ring_.size() + std::max<std::size_t>(options.max_batch, 1));
  thread_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  flushed_.notify_all();
  thread_.join();
}

bool BatchSpanProcessor::OnEnd(std::unique_ptr<SpanRecord>& record) noexcept {
  bool batch_ready = false;
  {
    std::lock_guard lock(mutex_);
    if (size_ == ring_.size()) {
      ++dropped_;
      return false;
    }
    ring_[(head_ + size_) % ring_.size()] = std::move(record);
    ++size_;
    if (!exported_.empty()) {
      record = std::move(exported_.back());
      exported_.pop_back();
    }
    batch_ready = size_ == options_.max_batch;
  }
  if (batch_ready) wake_.notify_one();
  return true;
}

void BatchSpanProcessor::Flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++flush_requested_;
  wake_.notify_one();
  flushed_.wait(lock, [&] { return flush_done_ >= ticket || stop_; });
}

std::uint64_t BatchSpanProcessor::Dropped() const noexcept {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BatchSpanProcessor::Run() {
  const std::size_t max_batch = std::max<std::size_t>(options_.max_batch, 1);
  std::vector<std::unique_ptr<SpanRecord>> batch(max_batch);
  auto next_export = clock_.Now() + options_.interval;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto woken = [&] { return stop_ || size_ >= max_batch || flush_requested_ != flush_done_; };
    while (!woken() && clock_.Now() < next_export) clock_.WaitUntil(lock, wake_, next_export);
    if (stop_) break;
    const std::uint64_t flush_ticket = flush_requested_;
    const bool flushing = flush_ticket != flush_done_;
    const bool drain = flushing || clock_.Now() >= next_export;
    // Full batches go out at once; the timer and a flush also take the spans queued when
    // they came, in a smaller batch if need be. Spans that arrive meanwhile wait for a
    // full batch or the next timer, so a steady stream of spans goes out in full batches
    // rather than in many small posts.
    std::size_t owed = drain ? size_ : 0;
    while (!stop_) {
      const std::size_t count = std::min(size_, max_batch);
      if (count == 0 || (count < max_batch && owed == 0)) break;
      for (std::size_t i = 0; i < count; ++i) batch[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      head_ = (head_ + count) % ring_.size();
      size_ -= count;
      owed -= std::min(owed, count);
      lock.unlock();
      ExportBatch(batch, count);
      lock.lock();
      // Within the reserved room. The record cleared last goes back first.
      for (std::size_t i = 0; i < count; ++i) exported_.push_back(std::move(batch[i]));
    }
    if (drain) next_export = clock_.Now() + options_.interval;
    if (flushing) {
      flush_done_ = flush_ticket;
      flushed_.notify_all();
    }
  }
}

void BatchSpanProcessor::ExportBatch(std::vector<std::unique_ptr<SpanRecord>>& batch, std::size_t count) {
  std::string failure;
  try {
    Error error = exporter_->Export(SpanBatch(batch.data(), count), resource_, options_.export_timeout);
    if (error) failure = error.message();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the exporter failed";
  }
  for (std::size_t i = 0; i < count; ++i) batch[i]->Clear();
  if (!failure.empty() && report_error_) {
    try {
      report_error_(failure);
    } catch (...) {
    }
  }
}

}  // namespace vantor::tracing
