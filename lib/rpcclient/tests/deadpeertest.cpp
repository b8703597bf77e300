// A backend host that freezes (its process stopped, as a host that vanished without
// closing its connections): two real demo services, one stopped with SIGSTOP while
// calls keep coming. The client must find out within seconds and send every later call
// to the other one.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/rpcclient/asynccall.h"
#include "lib/rpcclient/client.h"
#include "lib/testsupport/childprocess.h"

namespace vantor::rpcclient {
namespace {

using namespace std::chrono_literals;
using google::protobuf::StringValue;
using testsupport::ChildProcess;

// Port 0 lets the system pick a free port, so two services can run side by side; the test reads
// the real one afterwards. Null means that the process did not start or never reported that it
// listens.
std::unique_ptr<ChildProcess> StartDemo() {
  auto demo = ChildProcess::Start(testsupport::BuildDir() + "/demo/vantor-demo", {"-listen", "127.0.0.1:0"},
                                  testsupport::BuildDir());
  if (demo && !demo->WaitForStdout("listening on")) return nullptr;
  return demo;
}

// One finished call. `started` is read at the top of the loop pass, before the pool is polled, and
// decides on which side of the detection the call counts.
struct Outcome {
  SteadyClock::time_point started;
  SteadyClock::time_point ended;
  bool ok = false;
};

TEST(DeadPeer, AFrozenBackendIsFoundAndLeftOut) {
  auto frozen = StartDemo();
  auto healthy = StartDemo();
  ASSERT_TRUE(frozen && healthy);
  const std::string frozen_address = "127.0.0.1:" + std::to_string(*frozen->WaitForListeningPort());
  const std::string healthy_address = "127.0.0.1:" + std::to_string(*healthy->WaitForListeningPort());

  RpcClientSettings settings;
  settings.Endpoints = {frozen_address, healthy_address};
  settings.Timeout = 2000;
  auto built = RpcClient::Build(settings);
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto client = std::move(built).value();
  ChannelPool& pool = client->Conn().Pool();
  // Waits up to 300 * 10 ms = 3 s. Both backends must be ready first, or the frozen one's absence
  // from the list would prove nothing.
  for (int i = 0; i < 300 && pool.ReadyAddresses().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pool.ReadyAddresses().size(), 2u);

  // A call every 50 ms, for a while before the freeze and until some time after.
  std::mutex mutex;
  // Filled by the call callbacks under `mutex`. Each one stores its outcome before it lowers
  // `pending`, so once `pending` is 0 the list is complete and can be read without the lock.
  std::vector<Outcome> outcomes;
  std::atomic<int> pending{0};
  SteadyClock::time_point frozen_at{};
  SteadyClock::time_point detected_at{};
  const auto start = SteadyClock::now();
  // The freeze comes at about 1 s and may take up to 8 s to be found, which leaves some 3 s, or
  // about 60 calls at 50 ms each, for the more than 50 expected afterwards.
  const auto end = start + 12s;
  bool was_frozen = false;
  while (SteadyClock::now() < end) {
    const auto now = SteadyClock::now();
    if (!was_frozen && now - start >= 1s) {
      ASSERT_EQ(::kill(frozen->Pid(), SIGSTOP), 0);
      frozen_at = SteadyClock::now();
      was_frozen = true;
    }
    const auto ready = pool.ReadyAddresses();
    // A default time point means "not found yet", so only the first absence is recorded. The list
    // is polled once a pass, so the time can be about 50 ms late.
    if (was_frozen && detected_at == SteadyClock::time_point{} &&
        std::find(ready.begin(), ready.end(), frozen_address) == ready.end())
      detected_at = SteadyClock::now();
    StringValue request;
    request.set_value("10000");
    ++pending;
    // `now` belongs to this pass and is copied; the rest is captured by reference and has to
    // outlive the call.
    StartUnaryCall<StringValue>(client->Conn(), Context(), "/Vantor/GetBaseGoodsStandClassify", request,
                                [&, started = now](Result<StringValue> result) {
                                  std::lock_guard lock(mutex);
                                  outcomes.push_back({started, SteadyClock::now(), result.ok()});
                                  --pending;
                                });
    std::this_thread::sleep_for(50ms);
  }
  // Up to 5 s for open calls to end. The backend is still stopped here, so those sent to it must
  // end without its answer.
  for (int i = 0; i < 500 && pending > 0; ++i) std::this_thread::sleep_for(10ms);
  ::kill(frozen->Pid(), SIGCONT);
  ASSERT_EQ(pending.load(), 0);
  ASSERT_NE(detected_at, SteadyClock::time_point{}) << "the frozen backend stayed ready";

  const auto detection = std::chrono::duration_cast<std::chrono::milliseconds>(detected_at - frozen_at);
  int failed_before = 0;
  int failed_after = 0;
  int after = 0;
  for (const Outcome& o : outcomes) {
    // The pass that notices the loss took `started` before `detected_at`, so its own call still
    // counts as before.
    if (o.started >= detected_at) {
      ++after;
      if (!o.ok) ++failed_after;
    } else if (!o.ok) {
      // Reported but not asserted, since calls may still go to the frozen backend until it is
      // found.
      ++failed_before;
    }
  }
  std::printf("frozen backend found after %lld ms; %d calls failed before, %d of %d after\n",
              static_cast<long long>(detection.count()), failed_before, failed_after, after);
  RecordProperty("detection_ms", static_cast<int>(detection.count()));
  RecordProperty("failed_before_detection", failed_before);
  EXPECT_LT(detection, 8s);
  EXPECT_GT(after, 50);
  EXPECT_EQ(failed_after, 0) << "no call goes to the frozen backend once it is found";
}

}  // namespace
}  // namespace vantor::rpcclient
