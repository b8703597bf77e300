// One unary call to the demo Vantor service on loopback: through every stage of the
// gateway's RPC client (tracing and metrics seams, call log, breaker, time-out, balancer,
// hand-off to the caller's executor), next to the same call made directly with grpc++.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "demo/demoservice.h"
#include "lib/rpcclient/grpcruntime.h"
#include "rpc/vantor/vantor.h"

namespace {

namespace asio = boost::asio;
using vantor::Context;

// CPU time of the whole process (client, gRPC threads and the in-process demo service).
double ProcessCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Reports the process CPU time per call as the counter "cpu_us/call".
class CpuPerCall {
 public:
  explicit CpuPerCall(benchmark::State& state, int calls_per_iteration = 1)
      : state_(state), calls_(calls_per_iteration), start_(ProcessCpuMicros()) {}
  // Reports from the destructor, when the benchmark loop is over and the iteration count is final.
  // With 16 calls per iteration, 100 iterations divide the CPU time by 1600; no iterations report
  // nothing.
  ~CpuPerCall() {
    const double calls = static_cast<double>(state_.iterations()) * calls_;
    if (calls > 0) state_.counters["cpu_us/call"] = (ProcessCpuMicros() - start_) / calls;
  }

 private:
  benchmark::State& state_;
  int calls_;
  double start_;
};

// Waits for one completion signalled from another thread.
class Latch {
 public:
  void Signal() {
    std::lock_guard lock(mutex_);
    done_ = true;
    // Notified under the lock, so the waiter cannot leave Wait and destroy the latch while the
    // condition variable is still in use.
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    // The flag covers a Signal that comes before the wait as well as a spurious wake-up.
    cv_.wait(lock, [this] { return done_; });
    // Arms the latch for the next call; this works because the callers start a call only after the
    // previous Wait has returned.
    done_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct Fixture {
  // The server starts first: it listens on port 0, and the address with the port it was given goes
  // to both the client and the bare channel, so both reach the same service.
  Fixture() {
    // As in the gateway.
    vantor::rpcclient::DisableLockOrderTracking();
    vantor::demo::DemoOptions options;
    options.listen = "127.0.0.1:0";
    server = std::move(vantor::demo::DemoServer::Start(options)).value();
    vantor::rpcclient::RpcClientSettings settings;
    settings.Endpoints = {server->Address()};
    settings.Timeout = 2000;
    client = std::make_unique<vantor::rpc::defaultVantor>(
        std::move(vantor::rpcclient::RpcClient::Build(settings)).value());
    channel = grpc::CreateChannel(server->Address(), grpc::InsecureChannelCredentials());
    stub = Vantor::NewStub(channel);
    request.set_appid("10000");
  }
  std::unique_ptr<vantor::demo::DemoServer> server;
  std::unique_ptr<vantor::rpc::defaultVantor> client;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Vantor::Stub> stub;
  ClassifyReq request;
};

// Never destroyed, so the benchmarks share one server, client and channel, and no teardown of them
// runs at exit.
Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void BM_BareGrpcCall(benchmark::State& state) {
  Fixture& f = Shared();
  Latch latch;
  CpuPerCall cpu(state);
  for (auto _ : state) {
    // A ClientContext serves a single call, so each iteration needs a new one.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    ClassifyResp reply;
    grpc::Status status;
    // The callback writes to this frame from a gRPC thread. Wait keeps context, reply and status
    // alive until it has signalled, and the latch's mutex makes the status visible here.
    f.stub->async()->GetBaseGoodsStandClassify(&context, &f.request, &reply, [&](grpc::Status s) {
      status = std::move(s);
      latch.Signal();
    });
    latch.Wait();
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
}
BENCHMARK(BM_BareGrpcCall)->UseRealTime();

void BM_ClientStagesCallback(benchmark::State& state) {
  Fixture& f = Shared();
  Latch latch;
  CpuPerCall cpu(state);
  for (auto _ : state) {
    bool ok = false;
    f.client->GetBaseGoodsStandClassify(Context(), f.request, [&](vantor::rpc::ClassifyResult result) {
      ok = result.ok();
      latch.Signal();
    });
    latch.Wait();
    if (!ok) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_ClientStagesCallback)->UseRealTime();

// A coroutine on an event loop awaits each call; the completion resumes it on the loop.
void BM_ClientStagesAwaited(benchmark::State& state) {
  Fixture& f = Shared();
  asio::io_context io;
  bool failed = false;
  CpuPerCall cpu(state);
  // Nothing runs until io.run(), which then drives the whole benchmark loop on this thread and
  // returns when the coroutine ends; so the captured locals outlive it and failed needs no lock.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto result = co_await f.client->GetBaseGoodsStandClassify(Context(), f.request);
          if (!result.ok()) failed = true;
        }
      },
      asio::detached);
  io.run();
  if (failed) state.SkipWithError("call failed");
}
BENCHMARK(BM_ClientStagesAwaited)->UseRealTime();

// Throughput with 16 calls in flight: bare callbacks against awaited calls on one loop.
constexpr int kInFlight = 16;

void BM_BareGrpcConcurrent(benchmark::State& state) {
  Fixture& f = Shared();
  CpuPerCall cpu(state, kInFlight);
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable cv;
    int pending = kInFlight;
    struct Call {
      grpc::ClientContext context;
      ClassifyResp reply;
    };
    // gRPC holds pointers to context and reply while later calls are added, so each Call has its
    // own heap block that stays put when the vector grows.
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < kInFlight; ++i) {
      calls.push_back(std::make_unique<Call>());
      f.stub->async()->GetBaseGoodsStandClassify(&calls.back()->context, &f.request, &calls.back()->reply,
                                                 [&](grpc::Status) {
                                                   std::lock_guard lock(mutex);
                                                   // Callbacks may run on several gRPC threads, so the
                                                   // count drops under the mutex; the last one, going
                                                   // from 1 to 0, wakes the waiter.
                                                   if (--pending == 0) cv.notify_one();
                                                 });
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return pending == 0; });
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_BareGrpcConcurrent)->UseRealTime();

void BM_ClientStagesConcurrent(benchmark::State& state) {
  Fixture& f = Shared();
  asio::io_context io;
  CpuPerCall cpu(state, kInFlight);
  for (auto _ : state) {
    // A plain int is enough: the coroutines start and resume on the one thread inside io.run().
    int pending = kInFlight;
    for (int i = 0; i < kInFlight; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto result = co_await f.client->GetBaseGoodsStandClassify(Context(), f.request);
            (void)result;
            --pending;
          },
          asio::detached);
    }
    io.run();
    // run() leaves the loop stopped; it must be restarted before the next 16 coroutines can run.
    io.restart();
    if (pending != 0) state.SkipWithError("calls left over");
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_ClientStagesConcurrent)->UseRealTime();

}  // namespace
