#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/manualclock.h"
#include "lib/tracing/batchprocessor.h"

namespace vantor::tracing {
namespace {

using namespace std::chrono_literals;

// An exporter that keeps the names of the spans of every batch, and can be held back,
// made to fail or to throw.
class RecordingExporter final : public SpanExporter {
 public:
  void Add(const SpanRecord& span, const Resource& resource) override {
    {
      std::unique_lock lock(mutex_);
      ++added_;
      exported_.notify_all();
      released_.wait(lock, [&] { return !hold_adding_; });
    }
    SpanExporter::Add(span, resource);
  }
  Error Export(SpanBatch spans, const Resource& resource, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !hold_; });
    std::vector<std::string> names;
    for (const auto& span : spans) names.push_back(span->name);
    batches_.push_back(std::move(names));
    service_ = std::string(resource.ServiceName());
    timeout_ = timeout;
    exported_.notify_all();
    if (throw_) throw std::runtime_error("the collector's reply could not be read");
    return fail_ ? Error("collector down") : Error();
  }

  void Hold(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_ = hold;
    }
    released_.notify_all();
  }
  // Makes Add wait (in the export thread) until released.
  void HoldAdding(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_adding_ = hold;
    }
    released_.notify_all();
  }
  void Fail(bool fail, bool throw_too = false) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
    throw_ = throw_too;
  }
  std::vector<std::vector<std::string>> WaitForBatches(std::size_t count,
                                                       std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    exported_.wait_for(lock, timeout, [&] { return batches_.size() >= count; });
    return batches_;
  }
  // Waits until Add has been called `count` times in all.
  bool WaitForAdded(std::size_t count) {
    std::unique_lock lock(mutex_);
    return exported_.wait_for(lock, 5s, [&] { return added_ >= count; });
  }
  std::string Service() {
    std::lock_guard lock(mutex_);
    return service_;
  }
  std::chrono::milliseconds Timeout() {
    std::lock_guard lock(mutex_);
    return timeout_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable exported_;
  bool hold_ = false;
  bool hold_adding_ = false;
  bool fail_ = false;
  bool throw_ = false;
  std::size_t added_ = 0;
  std::vector<std::vector<std::string>> batches_;
  std::string service_;
  std::chrono::milliseconds timeout_{};
};

struct Fixture {
  explicit Fixture(BatchOptions options) {
    auto owned = std::make_unique<RecordingExporter>();
    exporter = owned.get();
    Resource resource;
    resource.attributes = {{"service.name", "svc"}};
    processor = std::make_unique<BatchSpanProcessor>(
        std::move(owned), std::move(resource), options,
        [this](std::string_view text) {
          std::lock_guard lock(mutex);
          errors.emplace_back(text);
        },
        clock);
  }
  void End(const std::string& name) {
    auto record = std::make_unique<SpanRecord>();
    record->name = name;
    processor->OnEnd(record);
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mutex);
    return errors;
  }

  ManualClock clock;
  RecordingExporter* exporter;
  std::unique_ptr<BatchSpanProcessor> processor;
  std::mutex mutex;
  std::vector<std::string> errors;
};

BatchOptions Options(std::size_t queue, std::size_t batch, std::chrono::milliseconds interval,
                     std::size_t handoff = 64) {
  BatchOptions options;
  options.max_queue = queue;
  options.max_batch = batch;
  options.interval = interval;
  options.handoff = handoff;
  return options;
}

TEST(BatchSpanProcessor, FullBatchesGoOutAtOnceAndTheRestWaitsForTheTimerOrAFlush) {
  Fixture f(Options(16, 3, 1h));
  for (int i = 0; i < 7; ++i) f.End("s" + std::to_string(i));
  f.exporter->WaitForBatches(2);
  // The seventh waits for two more to fill a batch: sent after the full ones, it would be
  // a batch of its own, and a stream of spans would go out in many small posts.
  f.End("s7");
  f.End("s8");
  f.End("s9");
  f.processor->Flush();
  EXPECT_EQ(f.exporter->WaitForBatches(4),
            (std::vector<std::vector<std::string>>{
                {"s0", "s1", "s2"}, {"s3", "s4", "s5"}, {"s6", "s7", "s8"}, {"s9"}}));
  EXPECT_EQ(f.exporter->Service(), "svc");
  EXPECT_EQ(f.exporter->Timeout(), 30s) << "each export has 30 seconds";
}

TEST(BatchSpanProcessor, FewerSpansGoOutWhenTheIntervalHasPassed) {
  Fixture f(Options(16, 512, 5s));
  f.End("only");
  // The export thread may begin its first wait only after the first move of the clock;
  // then the second one is due.
  int moves = 0;
  std::vector<std::vector<std::string>> batches;
  while (batches.empty() && moves < 3) {
    f.clock.Advance(5s);
    ++moves;
    batches = f.exporter->WaitForBatches(1, 2s);
  }
  EXPECT_LE(moves, 2);
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"only"}}));
}

TEST(BatchSpanProcessor, AFullQueueDropsSpansWithoutWaiting) {
  Fixture f(Options(4, 2, 1h));
  f.exporter->Hold(true);
  f.End("a");
  f.End("b");  // a full batch: the export thread takes both and waits in the exporter
  f.exporter->WaitForBatches(0, 0ms);
  for (int i = 0; i < 100 && f.processor->Dropped() == 0; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f.End("x" + std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "queueing never waits on the exporter";
  }
  // Four queued at most besides the two in the exporter.
  EXPECT_GE(f.processor->Dropped(), 1u);
  f.exporter->Hold(false);
  f.processor->Flush();
  std::size_t exported = 0;
  for (const auto& batch : f.exporter->WaitForBatches(1)) exported += batch.size();
  EXPECT_LE(exported, 6u);
  EXPECT_GE(exported, 4u);
}

TEST(BatchSpanProcessor, FailedExportsAreReportedAndLaterBatchesStillGo) {
  Fixture f(Options(16, 1, 1h));
  f.exporter->Fail(true);
  f.End("lost");
  f.exporter->WaitForBatches(1);
  f.exporter->Fail(true, /*throw_too=*/true);
  f.End("thrown");
  f.exporter->WaitForBatches(2);
  f.exporter->Fail(false);
  f.End("kept");
  auto batches = f.exporter->WaitForBatches(3);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2], (std::vector<std::string>{"kept"}));
  f.processor->Flush();
  EXPECT_EQ(f.Errors(),
            (std::vector<std::string>{"collector down", "the collector's reply could not be read"}));
}

TEST(BatchSpanProcessor, TheStorageOfExportedRecordsComesRoundAgain) {
  Fixture f(Options(4, 512, 1h));
  std::unique_ptr<SpanRecord> record;
  int warm = 0;  // rounds in which the record handed back already had room for the text
  for (int round = 0; round < 12; ++round) {
    if (!record) record = std::make_unique<SpanRecord>();
    record->text.assign(200, 'v');
    EXPECT_TRUE(f.processor->OnEnd(record));
    if (record) {
      EXPECT_TRUE(record->text.empty()) << "what comes back is cleared";
      if (record->text.capacity() >= 200) ++warm;
    }
    f.processor->Flush();
  }
  // Once every slot has been used, each span gets back the storage of an earlier one.
  EXPECT_GE(warm, 6);
}

TEST(BatchSpanProcessor, RecordsComeBackOnceTheirSpansAreAddedLongBeforeTheBatchIsSent) {
  // A handful of queued spans wakes the export thread, which adds them to the open batch
  // and hands their records back; the batch itself waits until it is full.
  Fixture f(Options(16, 6, 1h, /*handoff=*/2));
  std::vector<SpanRecord*> records;
  const auto end = [&](int i) {
    auto record = std::make_unique<SpanRecord>();
    records.push_back(record.get());
    record->name = "s" + std::to_string(i);
    EXPECT_TRUE(f.processor->OnEnd(record));
    return std::unique_ptr<SpanRecord>(std::move(record));
  };
  end(0);
  end(1);
  ASSERT_TRUE(f.exporter->WaitForAdded(2));
  // The export thread is held in adding s2, so only s0 and s1 can have come back.
  f.exporter->HoldAdding(true);
  std::vector<SpanRecord*> handed_back;
  std::vector<std::unique_ptr<SpanRecord>> kept;
  for (int i = 2; i < 6; ++i) {
    kept.push_back(end(i));
    if (i == 3) {
      ASSERT_TRUE(f.exporter->WaitForAdded(3));
    }
    if (kept.back()) {
      EXPECT_TRUE(kept.back()->name.empty()) << "what comes back is cleared";
      handed_back.push_back(kept.back().get());
    }
  }
  EXPECT_EQ(handed_back, (std::vector<SpanRecord*>{records[1], records[0]})) << "the last cleared first";
  EXPECT_TRUE(f.exporter->WaitForBatches(1, 0ms).empty()) << "the batch is not full";
  f.exporter->HoldAdding(false);
  EXPECT_EQ(f.exporter->WaitForBatches(1),
            (std::vector<std::vector<std::string>>{{"s0", "s1", "s2", "s3", "s4", "s5"}}));
}

TEST(BatchSpanProcessor, TheRecordClearedLastIsHandedBackFirst) {
  // The records of a batch come back in the reverse order of their export, so the next
  // span is written into the memory the export thread touched last; a record is handed
  // back once only.
  Fixture f(Options(8, 512, 1h));
  std::vector<SpanRecord*> queued;
  for (int i = 0; i < 3; ++i) {
    auto record = std::make_unique<SpanRecord>();
    queued.push_back(record.get());
    ASSERT_TRUE(f.processor->OnEnd(record));
    EXPECT_EQ(record, nullptr) << "nothing exported yet";
  }
  f.processor->Flush();
  std::vector<SpanRecord*> handed_back;
  for (int i = 0; i < 4; ++i) {
    auto record = std::make_unique<SpanRecord>();
    ASSERT_TRUE(f.processor->OnEnd(record));
    handed_back.push_back(record.release());
  }
  EXPECT_EQ(handed_back, (std::vector<SpanRecord*>{queued[2], queued[1], queued[0], nullptr}));
  for (SpanRecord* record : handed_back) delete record;
}

TEST(SpanRecord, ClearKeepsOrdinaryStorageButNotThatOfHugeHeaders) {
  SpanRecord record;
  record.AddString("http.user_agent", std::string(300, 'a'));
  record.Clear();
  EXPECT_TRUE(record.text.empty());
  EXPECT_GE(record.text.capacity(), 300u);
  record.AddString("http.user_agent", std::string(60 * 1024, 'a'));
  record.Clear();
  EXPECT_LE(record.text.capacity(), SpanRecord::kKeptTextBytes);
}

}  // namespace
}  // namespace vantor::tracing
