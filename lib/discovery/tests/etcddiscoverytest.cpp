// The address set of an etcd prefix: the table's rules alone, then the "discov" resolver
// against a real etcd through puts, deletes, forty instances and a restart of the member.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base/manualclock.h"
#include "lib/discovery/etcddiscovery.h"
#include "lib/testsupport/etcdserver.h"
#include "lib/testsupport/logcapture.h"

namespace vantor::discovery {
namespace {

using namespace std::chrono_literals;
using testsupport::EtcdServer;

// Checks how the key/value pairs under an etcd prefix become the address list that a connection
// receives. One table test drives the subscription by itself. Several others start a real member
// or cluster, write keys through its control command and look at what the resolver hands to a
// recording sink. In those tests the sink is declared before the discovery object and the
// resolver, so it outlives both while updates may still arrive. Where a retry delay matters, a
// manual clock replaces the real one and the test moves time on once the resolver is waiting.
// Captured log text shows which failures were met on the way.
std::vector<std::string> Sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

// Each step builds on the state left by the one before, so the order of the table matters. The
// expected values must be written in sorted order, because just the actual ones are sorted before
// the comparison.
TEST(Subscription, KeepsOneAddressPerDistinctValue) {
  struct Step {
    const char* op;  // "put", "del" or "replace"
    std::vector<EtcdKeyValue> kvs;
    std::vector<std::string> values;
  };
  // The replace step puts h4:1 under both s/c and s/d. Deleting s/c therefore leaves h4:1 in the
  // set, and it goes when s/d is deleted too, leaving h5:1 from s/e.
  const Step steps[] = {
      {"put", {{"s/a", "h1:1"}}, {"h1:1"}},
      {"put", {{"s/b", "h1:1"}}, {"h1:1"}},
      {"del", {{"s/a", ""}}, {"h1:1"}},      // s/b still holds it
      {"put", {{"s/b", "h2:1"}}, {"h2:1"}},  // a changed value leaves the old one
      {"put", {{"s/c", "h3:1"}}, {"h2:1", "h3:1"}},
      {"replace", {{"s/c", "h4:1"}, {"s/d", "h4:1"}, {"s/e", "h5:1"}}, {"h4:1", "h5:1"}},
      {"del", {{"s/c", ""}}, {"h4:1", "h5:1"}},
      {"del", {{"s/d", ""}}, {"h5:1"}},
      {"replace", {}, {}},
  };
  Subscription subscription;
  int told = 0;
  // The listener counts calls and takes no values, so a step that leaves the set unchanged still
  // shows up in the count.
  subscription.AddListener([&] { ++told; });
  for (const auto& step : steps) {
    const std::string op = step.op;
    if (op == "put") subscription.Put(step.kvs[0].key, step.kvs[0].value);
    if (op == "del") subscription.Delete(step.kvs[0].key);
    if (op == "replace") subscription.Replace(step.kvs);
    EXPECT_EQ(Sorted(subscription.Values()), step.values)
        << op << " " << (step.kvs.empty() ? "" : step.kvs[0].key);
  }
  // Nine steps must give nine calls. That includes the second put of h1:1 and the delete of s/a,
  // after which the distinct values are the same as before.
  EXPECT_EQ(told, static_cast<int>(std::size(steps)));
}

// The connection's side of a resolver: every list it was given.
class RecordingSink final : public rpcclient::AddressSink {
 public:
  // The list is recorded before the result is decided, so an empty list is both stored and
  // refused. Sorted works on its own copy, which leaves the argument intact for the emptiness
  // test.
  Error UpdateAddresses(std::vector<std::string> addresses) override {
    std::lock_guard lock(mutex_);
    lists_.push_back(Sorted(addresses));
    changed_.notify_all();
    return addresses.empty() ? Error("empty address list") : Error();
  }
  // Waits until the latest list is `expected`.
  bool WaitFor(const std::vector<std::string>& expected, std::chrono::milliseconds timeout = 15s) {
    // The condition is tested before the first sleep, so a list that came earlier satisfies the
    // wait at once. Only the latest list counts: one that matched but was followed by another
    // before this thread looked is missed. The test for an empty record keeps "nothing delivered
    // yet" apart from a delivered empty list when the expected list is empty.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return !lists_.empty() && lists_.back() == Sorted(expected); });
  }
  // Returns a copy, so the caller can walk the lists without the lock while updates go on.
  std::vector<std::vector<std::string>> Lists() {
    std::lock_guard lock(mutex_);
    return lists_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> lists_;
};

// The member's address takes the host part of the target and the key becomes the path, which the
// resolver then treats as a prefix.
rpcclient::ParsedTarget DiscovTarget(const EtcdServer& etcd, const std::string& key) {
  return rpcclient::ParseTarget("discov://" + etcd.Address() + "/" + key);
}

TEST(EtcdDiscovery, FollowsTheKeysUnderThePrefixOnly) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  // Two keys share h1:1, while the bare key svc and the sibling svcx/a lie just outside the
  // prefix. A match on the text "svc" without the slash would let h9:1 and h8:1 in.
  for (const char* put :
       {"put svc/a h1:1", "put svc/b h1:1", "put svc h9:1", "put svcx/a h8:1", "put svc/c h2:1"})
    etcd->Ctl(put);
  RecordingSink sink;
  std::string build_error;
  bool followed = false, emptied = false;
  // The outcome is carried out of the lambda in variables, because a fatal assertion inside it
  // would leave the lambda alone and the test would run on.
  std::string logs = testsupport::CaptureLogs([&] {
    EtcdDiscovery discovery(RealClock());
    auto resolver = discovery.Resolvers()(DiscovTarget(*etcd, "svc"), sink);
    if (!resolver) {
      build_error = resolver.error().message();
      return;
    }
    // This foreign key is written after the resolver was built, so it tests the prefix of the
    // watch, where the earlier keys tested that of the first read.
    etcd->Ctl("put svcx/b h7:1");
    etcd->Ctl("del svc/a");
    etcd->Ctl("put svc/c h3:1");
    // svc/a is gone by now, but svc/b still holds h1:1, so that address has to stay next to the
    // new h3:1.
    followed = sink.WaitFor({"h1:1", "h3:1"});
    etcd->Ctl("del svc/b");
    etcd->Ctl("del svc/c");
    emptied = sink.WaitFor({});
  });
  ASSERT_EQ(build_error, "") << logs;
  ASSERT_FALSE(sink.Lists().empty());
  // The first list comes from the initial read: svc/a and svc/b collapse into one h1:1, and svc/c
  // still has its old value h2:1.
  EXPECT_EQ(sink.Lists().front(), (std::vector<std::string>{"h1:1", "h2:1"}));
  EXPECT_TRUE(followed) << logs;
  EXPECT_TRUE(emptied) << logs;
  for (const auto& list : sink.Lists())
    for (const auto& address : list) EXPECT_TRUE(address != "h9:1" && address != "h8:1" && address != "h7:1");
  // The connection's refusal of the empty list is logged.
  EXPECT_NE(logs.find("empty address list"), std::string::npos) << logs;
}

TEST(EtcdDiscovery, FortyInstancesGiveAFreshDrawOfThirtyTwoAfterEveryChange) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  for (int i = 0; i < 40; ++i)
    etcd->Ctl("put fleet/" + std::to_string(i) + " 10.0.0." + std::to_string(i) + ":80");
  RecordingSink sink;
  EtcdDiscovery discovery(RealClock());
  auto resolver = discovery.Resolvers()(DiscovTarget(*etcd, "fleet"), sink);
  ASSERT_TRUE(resolver) << resolver.error().message();
  for (int i = 40; i < 50; ++i)
    etcd->Ctl("put fleet/" + std::to_string(i) + " 10.0.0." + std::to_string(i) + ":80");
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // One list comes from the first read and one from each of the ten puts, which makes 11. The loop
  // ends at the deadline as well, and the exact count is then asserted on a single snapshot.
  while (sink.Lists().size() < 11 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const auto lists = sink.Lists();
  ASSERT_EQ(lists.size(), 11u);
  // The recorded lists are sorted, so two draws of the same 32 addresses in another order count as
  // one here.
  std::set<std::vector<std::string>> distinct(lists.begin(), lists.end());
  for (const auto& list : lists) EXPECT_EQ(list.size(), 32u);
  EXPECT_GT(distinct.size(), 5u);  // draws of 32 from 40..50 repeat with negligible odds
}

TEST(EtcdDiscovery, ReadsAgainAfterTheMemberRestartsAndLogsTheWatchEnd) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  etcd->Ctl("put svc/a h1:1");
  etcd->Ctl("put svc/b h2:1");
  RecordingSink sink;
  std::string build_error;
  bool restarted = false, followed = false;
  std::string logs = testsupport::CaptureLogs([&] {
    EtcdDiscoveryOptions options;
    // This test runs on the real clock, so the shorter retry delay is time it really spends
    // waiting.
    options.read_retry = 200ms;
    EtcdDiscovery discovery(RealClock(), nullptr, options);
    auto resolver = discovery.Resolvers()(DiscovTarget(*etcd, "svc"), sink);
    if (!resolver) {
      build_error = resolver.error().message();
      return;
    }
    // Killing the member breaks the open watch. The keys change only after the restart, so the new
    // values can reach the sink only if the resolver recovers by itself.
    etcd->Kill();
    restarted = etcd->Restart();
    if (!restarted) return;
    etcd->Ctl("del svc/a");
    etcd->Ctl("put svc/b h3:1");
    etcd->Ctl("put svc/c h4:1");
    // h1:1 must be missing as well, so the delete of svc/a has to be noticed and not just the two
    // puts.
    followed = sink.WaitFor({"h3:1", "h4:1"});
  });
  ASSERT_EQ(build_error, "") << logs;
  ASSERT_TRUE(restarted) << logs;
  EXPECT_TRUE(followed) << logs;
  EXPECT_NE(logs.find("etcd monitor chan error: rpc error: code = Unavailable"), std::string::npos) << logs;
}

TEST(EtcdDiscovery, TheFirstReadIsRetriedEverySecondWithAnErrorLineUntilItSucceeds) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  // The order matters: etcd wants a root user before authentication can be enabled. The role
  // readers has no permission yet, so the reader can log in but its reads are refused.
  for (const char* step : {"user add root:rootpw", "role add readers", "user add reader:readerpw",
                           "user grant-role reader readers", "auth enable"})
    etcd->Ctl(step);
  // With authentication on, the control command has to log in too, hence the root credentials from
  // here on.
  etcd->Ctl("put svc/a h1:1", "root:rootpw");
  const std::string denied = "etcdserver: permission denied";
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find(denied); at != std::string::npos; at = text.find(denied, at + 1)) ++n;
    return n;
  };
  ManualClock clock;
  RecordingSink sink;
  testsupport::CapturedOutput output;
  // Log lines are written by the resolving thread in real time, so this polls against the steady
  // clock and not the manual one.
  auto lines = [&](std::size_t n) {  // waits for the n-th error line (a bound, not a timing)
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (count(output.Text()) < n && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    return count(output.Text()) >= n;
  };
  // Results of the steps are collected and checked at the end. A fatal assertion before the join
  // would destroy a joinable std::thread, which terminates the process.
  bool built = false;
  bool steps = true;
  std::size_t lines_before_a_second = 0;
  {
    EtcdDiscovery discovery(clock);
    discovery.RegisterAccount({etcd->Address()}, "reader", "readerpw");
    // The reader may read the prefix only after two refused reads.
    std::thread resolve(
        [&] { built = static_cast<bool>(discovery.Resolvers()(DiscovTarget(*etcd, "svc"), sink)); });
    // The error line alone does not show that the retry wait has begun. Advancing before the
    // resolver waits could leave the step out of its delay.
    steps = lines(1) && clock.AwaitBlockingWait();
    clock.Advance(999ms);
    steps = steps && clock.AwaitBlockingWait();
    lines_before_a_second = count(output.Text());
    clock.Advance(1ms);
    steps = steps && lines(2) && clock.AwaitBlockingWait();
    // The permission is granted while the resolver waits after its second refusal, so the third
    // read, one second later, is the first that can succeed.
    etcd->Ctl("role grant-permission readers read --prefix svc/", "root:rootpw");
    clock.Advance(1s);
    resolve.join();
  }
  const std::string logs = output.Finish();
  EXPECT_TRUE(steps);
  EXPECT_TRUE(built);
  EXPECT_EQ(lines_before_a_second, 1u);
  EXPECT_EQ(count(logs), 2u) << logs;
  ASSERT_FALSE(sink.Lists().empty());
  EXPECT_EQ(sink.Lists().front(), std::vector<std::string>{"h1:1"});
}

// The member the subscription uses loses its leader: it ends the watch, which asks for
// one, and refuses new watches until the cluster has one again. Meanwhile the prefix
// changes and the history is compacted, so the next watch from where the last one stood
// is refused as compacted, and the prefix is read again in full: nothing is lost.
TEST(EtcdDiscovery, AWatchFromACompactedRevisionReadsThePrefixAgain) {
  auto cluster = EtcdServer::StartCluster(3);
  ASSERT_EQ(cluster.size(), 3u);
  EtcdServer& member = *cluster[2];
  member.Ctl("put svc/a h1:1");
  member.Ctl("put svc/b h2:1");
  ManualClock clock;
  RecordingSink sink;
  testsupport::CapturedOutput output;
  bool converged = false;
  {
    EtcdDiscovery discovery(clock);
    auto resolver = discovery.Resolvers()(DiscovTarget(member, "svc"), sink);
    ASSERT_TRUE(resolver) << resolver.error().message();
    // Two of three members down leaves no majority, so the remaining one loses its leader.
    // Restarting a single member later gives two of three, enough to elect one and accept writes.
    cluster[0]->Kill();
    cluster[1]->Kill();
    // The end of the watch is awaited before the restart. Otherwise the cluster could recover with
    // the watch intact, and the compaction would not be met.
    const bool watch_ended = output.WaitFor("etcdserver: no leader", 30s);
    ASSERT_TRUE(cluster[0]->Restart());
    member.Ctl("del svc/a");
    member.Ctl("put svc/b h3:1");
    member.Ctl("put svc/c h4:1");
    const std::string status = member.Ctl("get svc/c -w json");
    // The opening quote in the pattern keeps create_revision and mod_revision from matching. The
    // pattern is 11 characters long, and stoll stops at the first character that is not a digit,
    // so a revision of 7 followed by a comma gives 7.
    const auto at = status.find("\"revision\":");
    ASSERT_NE(at, std::string::npos) << status;
    const std::string revision = std::to_string(std::stoll(status.substr(at + 11)));
    ASSERT_NE(member.Ctl("compact " + revision).find("compacted revision"), std::string::npos);
    // The refused watches wait a second of the clock before the next try.
    for (int i = 0; watch_ended && i < 10 && !converged; ++i) {
      clock.AwaitBlockingWait();
      clock.Advance(1s);
      converged = sink.WaitFor({"h3:1", "h4:1"}, 2s);
    }
  }
  const std::string logs = output.Finish();
  EXPECT_TRUE(converged) << logs;
  EXPECT_NE(logs.find("etcd monitor chan error: etcdserver: mvcc: required revision has been compacted"),
            std::string::npos)
      << logs;
}

TEST(EtcdDiscovery, SettingsRegisterAnAccountOnlyWithBothPartsAndTlsOnlyWithAllFiles) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  etcd->Ctl("put svc/a h1:1");
  struct Case {
    const char* name;
    rpcclient::EtcdSettings settings;
  };
  // A plaintext member without accounts: each of these must reach it in plaintext
  // without logging in.
  const Case cases[] = {
      {"user without pass", {{etcd->Address()}, "svc", "reader", "", "", "", "", false}},
      {"only the certificate", {{etcd->Address()}, "svc", "", "", "/nonexistent/cert.pem", "", "", false}},
  };
  // A new discovery object for each case keeps the settings registered by one from affecting the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EtcdDiscovery discovery(RealClock());
    ASSERT_FALSE(discovery.RegisterSettings(c.settings));
    // The subscription already holds its values on return, so they can be compared without
    // waiting.
    auto subscription = discovery.Subscribe(c.settings.Hosts, c.settings.Key);
    ASSERT_TRUE(subscription) << subscription.error().message();
    EXPECT_EQ(subscription.value()->Values(), std::vector<std::string>{"h1:1"});
  }
  EtcdDiscovery discovery(RealClock());
  const Error error = discovery.RegisterSettings({{etcd->Address()},
                                                  "svc",
                                                  "",
                                                  "",
                                                  "/nonexistent/cert.pem",
                                                  "/nonexistent/key.pem",
                                                  "/nonexistent/ca.pem",
                                                  false});
  // With all three paths given, the files are really opened, and the certificate is the first to
  // fail. The error comes from registering, before any subscription is made.
  ASSERT_TRUE(error);
  EXPECT_TRUE(error.message().starts_with("open /nonexistent/cert.pem")) << error.message();
}

TEST(EtcdDiscovery, ParsesTargets) {
  // The empty host between the two commas is dropped, and so is the slash at the end of the key.
  const auto parsed = ParseEtcdTarget(rpcclient::ParseTarget("etcd://h1:2379,,h2:2379/svc/"));
  EXPECT_EQ(parsed.hosts, (std::vector<std::string>{"h1:2379", "h2:2379"}));
  EXPECT_EQ(parsed.key, "svc");
  EtcdDiscovery discovery(RealClock());
  RecordingSink sink;
  // A target with a key but no host is refused when the resolver is built.
  auto none = discovery.Resolvers()(rpcclient::ParseTarget("discov:///svc"), sink);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoEndpointsText);
}

}  // namespace
}  // namespace vantor::discovery
