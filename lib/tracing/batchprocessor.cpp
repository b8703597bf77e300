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
      handoff_(std::clamp<std::size_t>(
          options.handoff, 1, std::max<std::size_t>(std::min(options.max_batch, options.max_queue), 1))),
      ring_(std::max<std::size_t>(options.max_queue, 1)) {
  // Records only come in through OnEnd, and a new one only when none is waiting here, so
  // the queue and the spans taken from it at once bound how many there are: handing them
  // back never allocates.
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
  bool wake = false;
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
    // Once per handoff: the export thread takes everything queued when it wakes.
    wake = size_ == handoff_;
  }
  if (wake) wake_.notify_one();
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
  std::vector<std::unique_ptr<SpanRecord>> taken(max_batch);
  auto next_export = clock_.Now() + options_.interval;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto woken = [&] {
      return stop_ || size_ >= handoff_ || batched_ + size_ >= max_batch || flush_requested_ != flush_done_;
    };
    while (!woken() && clock_.Now() < next_export) clock_.WaitUntil(lock, wake_, next_export);
    if (stop_) break;
    const std::uint64_t flush_ticket = flush_requested_;
    const bool flushing = flush_ticket != flush_done_;
    const bool drain = flushing || clock_.Now() >= next_export;
    // Everything queued is added to the batch, which goes out whenever it is full. The
    // timer and a flush also send the last, smaller batch; otherwise it waits to be
    // filled, so a steady stream of spans goes out in full batches rather than in many
    // small posts.
    while (!stop_ && size_ > 0) {
      const std::size_t count = std::min(size_, max_batch - batched_);
      for (std::size_t i = 0; i < count; ++i) taken[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      head_ = (head_ + count) % ring_.size();
      size_ -= count;
      lock.unlock();
      AddToBatch(taken.data(), count);
      if (batched_ == max_batch) SendBatch();
      lock.lock();
      // Within the reserved room. The record cleared last goes back first.
      for (std::size_t i = 0; i < count; ++i) exported_.push_back(std::move(taken[i]));
    }
    if (drain && batched_ > 0 && !stop_) {
      lock.unlock();
      SendBatch();
      lock.lock();
    }
    if (drain) next_export = clock_.Now() + options_.interval;
    if (flushing) {
      flush_done_ = flush_ticket;
      flushed_.notify_all();
    }
  }
}

void BatchSpanProcessor::AddToBatch(std::unique_ptr<SpanRecord>* records, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    SpanRecord& record = *records[i];
    try {
      exporter_->Add(record, resource_);
      ++batched_;
    } catch (const std::exception& e) {
      ReportError(e.what());
    } catch (...) {
      ReportError("the exporter failed");
    }
    record.Clear();
  }
}

void BatchSpanProcessor::SendBatch() {
  batched_ = 0;
  std::string failure;
  try {
    Error error = exporter_->Send(resource_, options_.export_timeout);
    if (error) failure = error.message();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the exporter failed";
  }
  if (!failure.empty()) ReportError(failure);
}

void BatchSpanProcessor::ReportError(std::string_view text) noexcept {
  if (!report_error_) return;
  try {
    report_error_(text);
  } catch (...) {
  }
}

}  // namespace vantor::tracing
