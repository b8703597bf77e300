// The etcd client against a real etcd: reads and watches of a prefix, TLS with the
// member checking the client's certificate, an account, and the member going away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/base/manualclock.h"
#include "lib/discovery/etcdclient.h"
#include "lib/testsupport/etcdserver.h"

namespace vantor::discovery {
namespace {

using namespace std::chrono_literals;
using testsupport::EtcdServer;
using testsupport::TempDir;

// Keeps what a watch reports, for the test thread to wait on.
class WatchLog final : public EtcdWatchHandler {
 public:
  // Events are kept as text in order of arrival, "put key=value" or "delete key", so a test can
  // compare the whole list at once. The created notice is counted apart and adds no event.
  void OnResponse(const EtcdWatchResponse& response) override {
    std::lock_guard lock(mutex_);
    if (response.created) ++created_;
    for (const auto& event : response.events)
      events_.push_back(std::string(event.type == EtcdEvent::Type::kPut ? "put " : "delete ") + event.kv.key +
                        (event.type == EtcdEvent::Type::kPut ? "=" + event.kv.value : ""));
    changed_.notify_all();
  }
  // A clean end is stored as "ok" because an empty closed_ means that the watch is still open.
  void OnClosed(const rpcclient::CallStatus& status) override {
    std::lock_guard lock(mutex_);
    closed_ = status.ok() ? "ok" : EtcdErrorText(status);
    changed_.notify_all();
  }
  // Counts the events since the log was made, not since the call, so events that came earlier
  // satisfy it at once. Returns false on a time-out.
  bool WaitFor(std::size_t events, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= events; });
  }
  bool WaitCreated() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return created_ > 0; });
  }
  bool WaitClosed(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !closed_.empty(); });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string Closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int created_ = 0;
  std::vector<std::string> events_;
  std::string closed_;
};

// Sorted, so that comparisons do not depend on the order of the reply.
std::vector<std::string> Keys(const EtcdRange& range) {
  std::vector<std::string> keys;
  for (const auto& kv : range.kvs) keys.push_back(kv.key + "=" + kv.value);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The keys "svc", "svcx/a" and "svd/a" sit just outside the prefix: "svc" sorts before "svc/", and
// the other two sort after its range end, "svc0".
TEST(EtcdClient, ReadsAndWatchesOnlyTheKeysUnderThePrefix) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  for (const char* put : {"put svc/a 10.0.0.1:1", "put svc/b 10.0.0.2:1", "put svc 10.0.0.9:1",
                          "put svcx/a 10.0.0.8:1", "put svd/a 10.0.0.7:1"})
    ASSERT_NE(etcd->Ctl(put).find("OK"), std::string::npos);

  EtcdClientOptions options;
  options.hosts = {etcd->Address()};
  auto client = EtcdClient::Create(RealClock(), options);
  ASSERT_TRUE(client) << client.error().message();
  auto range = client.value()->RangePrefix("svc/", 3s);
  ASSERT_TRUE(range) << range.error().message();
  EXPECT_EQ(Keys(range.value()), (std::vector<std::string>{"svc/a=10.0.0.1:1", "svc/b=10.0.0.2:1"}));

  // A change between the read and the watch is caught by starting after the read.
  ASSERT_NE(etcd->Ctl("put svc/c 10.0.0.3:1").find("OK"), std::string::npos);
  auto log = std::make_shared<WatchLog>();
  // svc/c was put after the read and before this call, so it has to be reported first although it
  // is older than the watch.
  auto watch = client.value()->WatchPrefix("svc/", range.value().revision + 1, log);
  ASSERT_TRUE(log->WaitCreated());
  // Outside the prefix. If it were reported, it would take the second place in the list and the
  // comparison below would fail.
  etcd->Ctl("put svcx/b 10.0.0.8:2");
  etcd->Ctl("del svc/a");
  etcd->Ctl("put svc/b 10.0.0.4:1");
  ASSERT_TRUE(log->WaitFor(3));
  EXPECT_EQ(log->Events(),
            (std::vector<std::string>{"put svc/c=10.0.0.3:1", "delete svc/a", "put svc/b=10.0.0.4:1"}));
}

TEST(EtcdClient, ReadsTenThousandKeysAndAWatchCarriesThemAll) {
  // Each transaction below holds 1000 puts, more than etcd allows by default, so the limit is
  // raised to match.
  auto etcd = EtcdServer::Start(std::nullopt, {"--max-txn-ops", "1000"});
  ASSERT_TRUE(etcd);
  EtcdClientOptions options;
  options.hosts = {etcd->Address()};
  auto client = EtcdClient::Create(RealClock(), options);
  ASSERT_TRUE(client) << client.error().message();
  auto log = std::make_shared<WatchLog>();
  auto watch = client.value()->WatchPrefix("big/", 0, log);
  // The watch has to stand before the first put, or the count below could miss events.
  ASSERT_TRUE(log->WaitCreated());
  // Ten thousand puts arrive over one stream, far past its first window.
  TempDir dir;
  for (int batch = 0; batch < 10; ++batch) {
    std::string ops;
    for (int i = batch * 1000; i < (batch + 1) * 1000; ++i)
      ops += "put big/" + std::to_string(i) + " 10.1." + std::to_string(i / 250) + "." +
             std::to_string(i % 250) + ":80\n";
    // etcdctl reads compares, success requests and failure requests, each section closed by an
    // empty line. The leading newline leaves the compares empty, so the transaction always takes
    // the success branch with the puts.
    etcd->Ctl("txn < " + dir.WriteFile("txn", "\n" + ops + "\n\n"));
  }
  ASSERT_TRUE(log->WaitFor(10000, 60s)) << log->Events().size();
  auto range = client.value()->RangePrefix("big/", 3s);
  ASSERT_TRUE(range) << range.error().message();
  // The same keys must also fit into the reply to a single read.
  EXPECT_EQ(range.value().kvs.size(), 10000u);
}

TEST(EtcdClient, CreatingFailsWithTheClientsErrors) {
  // Without any host, creation fails before there is anything to dial.
  EtcdClientOptions none;
  auto empty = EtcdClient::Create(RealClock(), none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), kNoEndpointsText);

  EtcdClientOptions closed;
  // Nothing is expected to listen on this port. The error wanted is that of the deadline, not of a
  // refused connection, and the short dial_timeout keeps the wait brief.
  closed.hosts = {"127.0.0.1:1"};
  closed.dial_timeout = 300ms;
  auto unreachable = EtcdClient::Create(RealClock(), closed);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "context deadline exceeded");
}

TEST(EtcdClient, LogsInWithTheAccountAndIsRefusedWithoutIt) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  // The order matters: etcd needs a root user before authentication can be enabled, and the role
  // must exist before it is given rights or granted. Enabling comes last, because the commands
  // after it need an account, as the put below shows.
  for (const char* step :
       {"user add root:rootpw", "role add readers", "role grant-permission readers read --prefix svc/",
        "user add reader:readerpw", "user grant-role reader readers", "auth enable"})
    etcd->Ctl(step);
  etcd->Ctl("put svc/a 10.0.0.1:1", "root:rootpw");

  // When create_error is set the case ends at creation, so its read_error is not looked at.
  struct Case {
    const char* name;
    std::optional<EtcdAccount> account;
    const char* create_error;  // empty: created
    const char* read_error;    // empty: the key is read
  };
  // A wrong password already fails while the client is being created, as it logs in there. Without
  // an account there is no login, and the refusal comes with the first read.
  const Case cases[] = {
      {"reader", EtcdAccount{"reader", "readerpw"}, "", ""},
      {"wrong password", EtcdAccount{"reader", "nope"},
       "etcdserver: authentication failed, invalid user ID or password", ""},
      {"no account", std::nullopt, "", "etcdserver: user name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EtcdClientOptions options;
    options.hosts = {etcd->Address()};
    options.account = c.account;
    auto client = EtcdClient::Create(RealClock(), options);
    if (*c.create_error != '\0') {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), c.create_error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().message();
    auto range = client.value()->RangePrefix("svc/", 3s);
    if (*c.read_error != '\0') {
      ASSERT_FALSE(range);
      EXPECT_EQ(range.error().message(), c.read_error);
    } else {
      ASSERT_TRUE(range) << range.error().message();
      EXPECT_EQ(Keys(range.value()), std::vector<std::string>{"svc/a=10.0.0.1:1"});
    }
  }
}

TEST(EtcdClient, SpeaksTlsWithAClientCertificate) {
  TempDir certs;
  // An empty result means that the certificates could not be made, and the cases below would have
  // no files to use.
  ASSERT_FALSE(testsupport::MakeSignedCertificates(certs).ca.empty());
  const std::string dir = certs.Path() + "/";
  auto etcd = EtcdServer::Start(
      testsupport::EtcdTlsFiles{dir + "server.pem", dir + "server-key.pem", dir + "ca.pem"});
  ASSERT_TRUE(etcd);
  etcd->Ctl("put svc/a 10.0.0.1:1");
  // A CA file without certificates still loads, as the check of `tls` below expects; what it
  // changes is that no server certificate can be verified against it.
  const std::string empty_ca = certs.WriteFile("empty.pem", "");

  struct Case {
    const char* name;
    rpcclient::TlsFiles files;
    bool reads;
  };
  // The last field turns verification off. The second and third cases differ in that field alone,
  // so they show that it decides whether the server is accepted.
  const Case cases[] = {
      {"verified", {dir + "client.pem", dir + "client-key.pem", dir + "ca.pem", false}, true},
      {"no trusted CA, skip-verify", {dir + "client.pem", dir + "client-key.pem", empty_ca, true}, true},
      {"no trusted CA", {dir + "client.pem", dir + "client-key.pem", empty_ca, false}, false},
      {"no client certificate", {"", "", dir + "ca.pem", false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = rpcclient::MakeClientTlsContext(c.files);
    ASSERT_TRUE(tls) << tls.error().message();
    EtcdClientOptions options;
    options.hosts = {"https://" + etcd->Address()};
    options.tls = tls.value();
    // Keeps the cases that cannot connect from waiting long.
    options.dial_timeout = 1s;
    auto client = EtcdClient::Create(RealClock(), options);
    if (!c.reads) {
      // Creation or the read may be what fails: under TLS 1.3 the client can finish its handshake
      // before the server has judged its certificate. The && keeps value() from being called on a
      // client that was not created.
      EXPECT_FALSE(client && client.value()->RangePrefix("svc/", 1s));
      continue;
    }
    ASSERT_TRUE(client) << client.error().message();
    auto range = client.value()->RangePrefix("svc/", 3s);
    ASSERT_TRUE(range) << range.error().message();
    EXPECT_EQ(Keys(range.value()), std::vector<std::string>{"svc/a=10.0.0.1:1"});
  }
}

TEST(EtcdClient, TlsFilesThatCannotBeUsedFailWithTheirError) {
  TempDir certs;
  ASSERT_FALSE(testsupport::MakeSignedCertificates(certs).ca.empty());
  const std::string dir = certs.Path() + "/";
  // The file exists and can be read but holds no PEM block; the error is still expected to start
  // with "open ".
  const std::string garbage = certs.WriteFile("garbage.pem", "not a certificate\n");
  struct Case {
    rpcclient::TlsFiles files;
    const char* starts;
  };
  // The third case pairs the client's certificate with the server's key. Both files are valid, so
  // only comparing the two can find the fault.
  const Case cases[] = {
      {{dir + "missing.pem", dir + "client-key.pem", dir + "ca.pem"}, "open "},
      {{garbage, dir + "client-key.pem", dir + "ca.pem"}, "open "},
      {{dir + "client.pem", dir + "server-key.pem", dir + "ca.pem"}, "tls: private key does not match"},
      {{dir + "client.pem", dir + "client-key.pem", dir + "missing-ca.pem"}, "open "},
  };
  for (const auto& c : cases) {
    auto tls = rpcclient::MakeClientTlsContext(c.files);
    ASSERT_FALSE(tls) << c.files.cert_file;
    // Only the start is compared, as the texts go on with details that the table does not list.
    EXPECT_TRUE(tls.error().message().starts_with(c.starts)) << tls.error().message();
  }
}

TEST(EtcdClient, AWatchEndsWhenTheMemberDiesAndTheConnectionComesBack) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  // These three are declared before the client because its callback refers to them: locals are
  // destroyed in reverse order, so they outlive it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<rpcclient::ChannelState> states;
  EtcdClientOptions options;
  options.hosts = {etcd->Address()};
  // Short times, so that a dead connection is noticed within about a second even if the socket
  // reports nothing.
  options.keepalive_time = 500ms;
  options.keepalive_timeout = 500ms;
  auto client =
      EtcdClient::Create(RealClock(), options, [&](rpcclient::ChannelState state, const std::string&) {
        std::lock_guard lock(mutex);
        states.push_back(state);
        changed.notify_all();
      });
  ASSERT_TRUE(client) << client.error().message();
  auto log = std::make_shared<WatchLog>();
  auto watch = client.value()->WatchPrefix("svc/", 0, log);
  ASSERT_TRUE(log->WaitCreated());

  etcd->Kill();
  ASSERT_TRUE(log->WaitClosed());
  // The member was killed, so the watch must carry an error and not a clean end.
  EXPECT_NE(log->Closed(), "ok");
  ASSERT_TRUE(etcd->Restart());
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 20s, [&] {
    // The first kReady belongs to the connection made at creation, so the second one shows that it
    // came back. The predicate also sees states recorded before the wait began.
    return std::count(states.begin(), states.end(), rpcclient::ChannelState::kReady) >= 2;
  }));
  EXPECT_NE(std::find(states.begin(), states.end(), rpcclient::ChannelState::kTransientFailure),
            states.end());
  // The callback takes the same mutex, so holding it during the read could block the client just
  // as it reports a state.
  lock.unlock();
  auto range = client.value()->RangePrefix("svc/", 3s);
  EXPECT_TRUE(range) << range.error().message();
}

// Moves `clock` by `span` and waits until the client's loop has armed as many timers as
// were pending before (the one that fell due armed again, or its successor).
void AdvanceAndSettle(ManualClock& clock, std::chrono::nanoseconds span) {
  const std::size_t pending = clock.PendingTimers();
  clock.Advance(span);
  // Measured in real time, since the manual clock stands still here. If a timer is not armed
  // again, the helper gives up after 10 s and returns without failing the test.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (clock.PendingTimers() < pending && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
}

TEST(EtcdClient, AFrozenMemberIsFoundByItsUnansweredPings) {
  auto etcd = EtcdServer::Start();
  ASSERT_TRUE(etcd);
  ManualClock clock;
  EtcdClientOptions options;
  options.hosts = {etcd->Address()};
  auto client = EtcdClient::Create(clock, options);
  ASSERT_TRUE(client) << client.error().message();
  auto log = std::make_shared<WatchLog>();
  auto watch = client.value()->WatchPrefix("svc/", 0, log);
  ASSERT_TRUE(log->WaitCreated());
  etcd->Freeze();
  // The ping goes out after 5 s and is not answered within the next 5 s. The clock moves a
  // second at a time, each step waiting for the client's loop to arm its timers again, so
  // a timer armed late on a busy machine still falls due on a later step.
  bool closed = false;
  int seconds = 0;
  while (seconds < 30 && !closed) {
    AdvanceAndSettle(clock, 1s);
    ++seconds;
    // Before the tenth second no close is due, so 1 ms is enough to catch one that comes too
    // early. From then on each step allows 500 ms of real time for the close to arrive.
    closed = log->WaitClosed(seconds < 10 ? 1ms : 500ms);
  }
  // Comes before the assertion, which would leave the test at once and the member frozen.
  etcd->Thaw();
  ASSERT_TRUE(closed);
  // Two spans of 5 s must pass on the clock, so an earlier close would have another cause than the
  // missing answer.
  EXPECT_GE(seconds, 10) << "closed before the ping could have gone unanswered";
  EXPECT_NE(log->Closed().find("keepalive ping not acknowledged within 5000ms"), std::string::npos)
      << log->Closed();
}

// The client is given one member of three; the member refresh puts the cluster's
// advertised client URLs in its place, and the client moves to a member that is left when
// the one it used dies.
TEST(EtcdClient, FollowsTheAdvertisedMembersAndFailsOverWhenOneDies) {
  auto cluster = EtcdServer::StartCluster(3);
  ASSERT_EQ(cluster.size(), 3u);
  // Written through a member that the client is not told about.
  ASSERT_NE(cluster[1]->Ctl("put svc/a 10.0.0.1:1").find("OK"), std::string::npos);
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<rpcclient::ChannelState> states;
  EtcdClientOptions options;
  options.hosts = {cluster[0]->Address()};
  auto client = EtcdClient::Create(clock, options, [&](rpcclient::ChannelState state, const std::string&) {
    std::lock_guard lock(mutex);
    states.push_back(state);
    changed.notify_all();
  });
  ASSERT_TRUE(client) << client.error().message();

  // The advertised URLs carry a scheme and the host given above does not, so the two lists differ
  // even in the entry for the first member.
  std::vector<std::string> advertised;
  for (const auto& member : cluster) advertised.push_back("http://" + member->Address());
  std::sort(advertised.begin(), advertised.end());
  // Sorted like `advertised`, because the order in which the client lists its hosts does not
  // matter here.
  auto hosts = [&] {
    auto now = client.value()->Hosts();
    std::sort(now.begin(), now.end());
    return now;
  };
  // The refresh timer is armed on the client's loop just after it is made.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       clock.PendingTimers() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  // One second short of the minute: the client must still have exactly the host it was given.
  AdvanceAndSettle(clock, 59s);
  EXPECT_EQ(client.value()->Hosts(), options.hosts);
  // The refresh is due a minute after the start; the member list's answer comes in real time.
  for (int second = 0; second < 61 && hosts() != advertised; ++second) {
    // The first step brings the clock to 60 s and gets up to 10 s of real time for the answer. If
    // it was not enough, the later steps wait 200 ms each, and 61 steps take the clock to 120 s.
    AdvanceAndSettle(clock, 1s);
    const auto limit = std::chrono::steady_clock::now() + (second == 0 ? 10s : 200ms);
    while (hosts() != advertised && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(hosts(), advertised);

  cluster[0]->Kill();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] {
      // Only a kReady after the first failure counts; the one from creation comes before it and
      // proves nothing about the failover.
      auto lost = std::find(states.begin(), states.end(), rpcclient::ChannelState::kTransientFailure);
      return lost != states.end() &&
             std::find(lost, states.end(), rpcclient::ChannelState::kReady) != states.end();
    }));
  }
  // A leader may have to be elected first: a put refused meanwhile is tried again.
  bool put = false;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       !put && std::chrono::steady_clock::now() < until;)
    put = cluster[2]->Ctl("put svc/b 10.0.0.2:1").find("OK") != std::string::npos;
  ASSERT_TRUE(put);
  auto range = client.value()->RangePrefix("svc/", 10s);
  ASSERT_TRUE(range) << range.error().message();
  // svc/b was written after the first member died, so reading it shows that the client now talks
  // to one that is left.
  EXPECT_EQ(Keys(range.value()), (std::vector<std::string>{"svc/a=10.0.0.1:1", "svc/b=10.0.0.2:1"}));
}

TEST(EtcdClient, PrefixRangeEnds) {
  // The end of a prefix range is the prefix with its last byte raised by one: '/' is 0x2F and '0'
  // is 0x30.
  EXPECT_EQ(PrefixRangeEnd("svc/"), "svc0");
  // 0xff cannot be raised, so it is dropped and the byte before it is raised instead.
  EXPECT_EQ(PrefixRangeEnd(std::string("a\xff", 2)), "b");
  // With no byte left to raise, the end is a single zero byte, which etcd reads as the end of the
  // key space. The length is given because a plain literal would stop at that byte.
  EXPECT_EQ(PrefixRangeEnd(std::string("\xff", 1)), std::string(1, '\0'));
}

}  // namespace
}  // namespace vantor::discovery
