// Cost of one access-style log entry: encoding alone, the whole path to a console writer
// on /dev/null, and the whole path to a log file from one and several threads. The
// "allocs" counter is heap allocations per entry on the logging thread; the file runs
// also check afterwards that every entry reached the file whole.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "lib/logging/encoder.h"
#include "lib/logging/logging.h"

namespace {

std::atomic<std::int64_t> allocations{0};

}  // namespace

// Replaced global allocation functions count every allocation; the pair is consistent
// (malloc/free) although the compiler cannot see that across the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vantor::logging {
namespace {

constexpr std::string_view kPath = "/vantor/getBaseGoodsStandClassify";
constexpr std::string_view kClient = "127.0.0.1:54321";
constexpr std::string_view kAgent = "Mozilla/5.0 (X11; Linux x86_64) curl/7.88.1";

Context TracedContext() {
  SpanContext span;
  for (std::size_t i = 0; i < span.trace_id.size(); ++i)
    span.trace_id[i] = static_cast<std::uint8_t>(0x10 + i);
  for (std::size_t i = 0; i < span.span_id.size(); ++i) span.span_id[i] = static_cast<std::uint8_t>(0x20 + i);
  return Context().WithSpan(span);
}

void WriteAccessEntry(LogFacility& facility, const Context& ctx) {
  ContextLogger(ctx, facility)
      .WithDuration(std::chrono::microseconds(1234))
      .Infof("[HTTP] %d - %s %s - %s - %s", 200, "POST", kPath, kClient, kAgent);
}

void ReportAllocations(benchmark::State& state, std::int64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

// Formatting the content, the timestamp and the JSON entry into a fresh string.
void BM_EncodeAccessEntryJson(benchmark::State& state) {
  LogFacility facility;
  const Context ctx = TracedContext();
  std::string content;
  std::string timestamp;
  const std::int64_t before = allocations.load();
  for (auto _ : state) {
    content.clear();
    AppendSprintf(content, "[HTTP] %d - %s %s - %s - %s", 200, "POST", kPath, kClient, kAgent);
    timestamp.clear();
    facility.AppendTimestamp(timestamp);
    EntryFields fields;
    fields.timestamp = timestamp;
    fields.level = "info";
    fields.with_context = true;
    fields.duration = "1.2ms";
    fields.span = &ctx.Span();
    std::string entry;
    entry.reserve(EstimateEntrySize(fields, content.size()));
    EncodeJsonEntry(entry, fields, content);
    benchmark::DoNotOptimize(entry.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_EncodeAccessEntryJson);

// The whole path of a ContextLogger entry to a console writer on /dev/null.
void BM_ContextLoggerToDevNull(benchmark::State& state) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FacilityOptions options;
  options.stdout_fd = null_fd;
  options.stderr_fd = null_fd;
  LogFacility facility(options);
  LogSettings settings;
  settings.Mode = "console";
  settings.Level = "info";
  (void)facility.SetUp(settings);
  const Context ctx = TracedContext();
  WriteAccessEntry(facility, ctx);  // warm the per-thread buffers
  const std::int64_t before = allocations.load();
  for (auto _ : state) WriteAccessEntry(facility, ctx);
  ReportAllocations(state, before);
  ::close(null_fd);
}
BENCHMARK(BM_ContextLoggerToDevNull);

// One file facility per run, shared by the run's threads.
LogFacility* file_facility = nullptr;
std::filesystem::path file_directory;
std::atomic<std::int64_t> file_entries{0};

void SetUpFileFacility(const benchmark::State&) {
  file_directory = std::filesystem::temp_directory_path() / ("vantor-logbench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(file_directory);
  file_facility = new LogFacility();
  LogSettings settings;
  settings.Mode = "file";
  settings.Path = file_directory.string();
  settings.Level = "info";
  if (vantor::Error error = file_facility->SetUp(settings)) {
    std::fprintf(stderr, "log file set-up failed: %s\n", error.message().c_str());
    std::abort();
  }
  file_entries = 0;
}

void TearDownFileFacility(const benchmark::State&) {
  (void)file_facility->Close();
  std::ifstream in(file_directory / "access.log");
  std::int64_t whole = 0, broken = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(R"({"@timestamp":")") && line.ends_with(R"("})")) {
      ++whole;
    } else {
      ++broken;
    }
  }
  if (whole != file_entries.load() || broken != 0) {
    std::fprintf(stderr, "LOST OR BROKEN ENTRIES: written %lld, whole %lld, broken %lld\n",
                 static_cast<long long>(file_entries.load()), static_cast<long long>(whole),
                 static_cast<long long>(broken));
    std::abort();
  }
  delete file_facility;
  file_facility = nullptr;
  std::filesystem::remove_all(file_directory);
}

// The whole path to a log file; the file writer's thread writes behind the callers.
void BM_ContextLoggerToFile(benchmark::State& state) {
  const Context ctx = TracedContext();
  const std::int64_t before = allocations.load();
  for (auto _ : state) WriteAccessEntry(*file_facility, ctx);
  file_entries.fetch_add(state.iterations());
  if (state.thread_index() == 0) ReportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContextLoggerToFile)
    ->Setup(SetUpFileFacility)
    ->Teardown(TearDownFileFacility)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
}  // namespace vantor::logging
