// The batch span processor: finished spans wait in a bounded queue and are exported in
// batches from a thread of its own, so a request never waits on a collector.
//
// A span that finds the queue full is dropped. A batch holds at most `max_batch` spans
// and goes out once that many are waiting; every `interval` the spans waiting go out as
// well, however few; each export has `export_timeout`. A failed export is reported and
// its batch lost; the next batch is tried as usual.
//
// The export thread takes spans from the queue whenever `handoff` of them are waiting
// (and for a full batch, the timer or a flush), adds each to the exporter's batch, which
// encodes it, and clears its record at once; the batch is posted when it is full. So a
// record is away from the event loop only while a handful of spans gather, and the
// records in circulation are few and stay in the cache, however large the batches.
// Records move by pointer: a queued span hands back, in exchange, a record cleared
// earlier with its storage, so queueing a span allocates nothing once records are warm.
// Cleared records come back last-in-first-out: the one cleared last, still in the
// cache, is the next one filled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "lib/tracing/exporter.h"

namespace vantor::tracing {

struct BatchOptions {
  std::size_t max_queue = 2048;
  std::size_t max_batch = 512;
  std::chrono::milliseconds interval{5000};
  std::chrono::milliseconds export_timeout{30000};
  // Queued spans that wake the export thread to encode them (at most max_batch and
  // max_queue); the event loops wake it no more often than that.
  std::size_t handoff = 64;
};

class BatchSpanProcessor final {
 public:
  // Starts the export thread, which keeps the interval on `clock` (it must outlive the
  // processor). `report_error` receives the text of every failed export; it runs on the
  // export thread.
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, Resource resource, BatchOptions options,
                     std::function<void(std::string_view)> report_error, const Clock& clock);
  // Stops the export thread; spans still queued or in the batch not yet sent are dropped.
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues a finished span: on return `record` is null or a cleared record of an earlier
  // export (the one cleared last). Returns false, and leaves `record` as it was, when the
  // queue is full and the span is dropped. Never blocks beyond a short lock.
  bool OnEnd(std::unique_ptr<SpanRecord>& record) noexcept;

  // Exports what is queued now, on the export thread, and waits until that is done.
  // For tests.
  void Flush();

  // Spans dropped so far because the queue was full.
  std::uint64_t Dropped() const noexcept;

 private:
  void Run();
  // Adds records to the exporter's batch and clears them.
  void AddToBatch(std::unique_ptr<SpanRecord>* records, std::size_t count);
  void SendBatch();
  void ReportError(std::string_view text) noexcept;

  const std::unique_ptr<SpanExporter> exporter_;
  const Resource resource_;
  const BatchOptions options_;
  const std::function<void(std::string_view)> report_error_;
  const Clock& clock_;
  const std::size_t handoff_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;                   // the export thread: spans to take, a flush or stop
  std::condition_variable flushed_;                // Flush callers
  std::vector<std::unique_ptr<SpanRecord>> ring_;  // max_queue slots, guarded by mutex_
  // Cleared records waiting to be handed back, the last cleared at the back; guarded by
  // mutex_. Never more than a queue of them.
  std::vector<std::unique_ptr<SpanRecord>> exported_;
  std::size_t head_ = 0;  // the oldest queued record
  std::size_t size_ = 0;  // queued records
  std::uint64_t dropped_ = 0;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  bool stop_ = false;
  std::size_t batched_ = 0;  // spans in the exporter's open batch; the export thread's own
  std::thread thread_;
};

}  // namespace vantor::tracing
