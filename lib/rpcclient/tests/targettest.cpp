/*
 * Pins down the text forms the client relies on: how settings become a target string, how a target
 * splits into its parts, which service name is taken from it and how a call status reads. Tables
 * pair each input with its expected result, and their rows do not depend on one another. The
 * address draw is random, so its test checks properties of the result, such as size and
 * distinctness, instead of fixed values.
 */
#include <gtest/gtest.h>

#include <set>

#include "lib/rpcclient/resolver.h"
#include "lib/rpcclient/status.h"
#include "lib/rpcclient/target.h"

namespace vantor::rpcclient {
namespace {

TEST(TargetTest, BuildTargetChoosesEndpointsThenTargetThenEtcd) {
  // Fills all three sources at once, so that only the precedence decides the result.
  RpcClientSettings endpoints;
  endpoints.Endpoints = {"10.0.0.1:8080", "10.0.0.2:8080"};
  endpoints.Target = "dns:///ignored:1";
  endpoints.Etcd.Hosts = {"e:2379"};
  endpoints.Etcd.Key = "ignored";

  RpcClientSettings target;
  target.Target = "discov://h1:2379/vantor.rpc";
  target.Etcd.Hosts = {"e:2379"};

  RpcClientSettings etcd;
  etcd.Etcd.Hosts = {"h1:2379", "h2:2379"};
  etcd.Etcd.Key = "vantor.rpc";

  // Hosts without a key report the key, while entirely empty settings report the hosts: the hosts
  // are checked first.
  RpcClientSettings no_key;
  no_key.Etcd.Hosts = {"h1:2379"};

  const struct {
    // A reference avoids copying the settings; the temporary in the last row lives as long as the
    // array, because it is bound in the array's own initialiser.
    const RpcClientSettings& settings;
    const char* want;  // target, or the error text
    bool ok;
  } cases[] = {
      {endpoints, "direct:///10.0.0.1:8080,10.0.0.2:8080", true},
      {target, "discov://h1:2379/vantor.rpc", true},
      {etcd, "discov://h1:2379,h2:2379/vantor.rpc", true},
      {no_key, "empty etcd key", false},
      {RpcClientSettings{}, "empty etcd hosts", false},
  };
  for (const auto& c : cases) {
    auto built = BuildTarget(c.settings);
    // Must stop the test on a mismatch, because the next line reads value() or error() by what the
    // row expects.
    ASSERT_EQ(built.ok(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? built.value() : built.error().message(), c.want);
  }
  // Follows the same precedence: a filled etcd section does not count while endpoints or a target
  // are set.
  EXPECT_FALSE(UsesEtcdSection(endpoints));
  EXPECT_FALSE(UsesEtcdSection(target));
  EXPECT_TRUE(UsesEtcdSection(etcd));
}

TEST(TargetTest, ParseTargetSplitsSchemeAuthorityEndpoint) {
  const struct {
    const char* in;
    const char* scheme;
    const char* authority;
    const char* endpoint;
  } cases[] = {
      {"direct:///a:1,b:2", "direct", "", "a:1,b:2"},
      {"discov://h1,h2/key/sub", "discov", "h1,h2", "key/sub"},
      {"k8s://ns/svc:8080", "k8s", "ns", "svc:8080"},
      {"k8s://ns", "k8s", "ns", ""},
      {"127.0.0.1:8080", "", "", "127.0.0.1:8080"},
      {"://x", "", "", "://x"},
  };
  for (const auto& c : cases) {
    const ParsedTarget parsed = ParseTarget(c.in);
    EXPECT_EQ(parsed.scheme, c.scheme) << c.in;
    EXPECT_EQ(parsed.authority, c.authority) << c.in;
    EXPECT_EQ(parsed.endpoint, c.endpoint) << c.in;
  }
}

TEST(TargetTest, DialServiceNameTakesLastElementOnlyForDeadlineFailures) {
  EXPECT_EQ(DialServiceName("direct:///127.0.0.1:8080", true), "127.0.0.1:8080");
  EXPECT_EQ(DialServiceName("direct:///127.0.0.1:8080", false), "direct:///127.0.0.1:8080");
  EXPECT_EQ(DialServiceName("discov://h1/vantor.rpc", true), "vantor.rpc");
  EXPECT_EQ(DialServiceName("direct:///", true), "direct:///");
  EXPECT_EQ(DialServiceName("/svc", true), "/svc");
  EXPECT_EQ(DialServiceName("127.0.0.1:8080", true), "127.0.0.1:8080");
}

TEST(TargetTest, DrawAddressesKeepsAtMostThirtyTwoDistinctOnes) {
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("10.0.0." + std::to_string(i) + ":80");
  const auto drawn = DrawAddresses(forty);
  ASSERT_EQ(drawn.size(), kMaxAddresses);
  // A set drops repeats, so an unchanged size proves that no address was drawn twice.
  const std::set<std::string> distinct(drawn.begin(), drawn.end());
  EXPECT_EQ(distinct.size(), kMaxAddresses);
  for (const auto& address : distinct) EXPECT_NE(std::find(forty.begin(), forty.end(), address), forty.end());

  // Draws differ between calls (40 choose 32 outcomes; equal twice in a row is negligible).
  bool differs = false;
  for (int i = 0; i < 5 && !differs; ++i) differs = DrawAddresses(forty) != drawn;
  EXPECT_TRUE(differs);

  const std::vector<std::string> few = {"a:1", "b:2"};
  // A list below the limit comes back whole and in its given order.
  EXPECT_EQ(DrawAddresses(few), few);
}

// Numbers outside the named codes, here 17 and -1, are written as Code(n), and an empty message
// still leaves "desc = ". A plain status is its bare message, without the prefix.
TEST(StatusTest, TextNamesTheCode) {
  const struct {
    CallStatus status;
    const char* want;
  } cases[] = {
      {CallStatus::Ok(), ""},
      {CallStatus::WithCode(Code::kUnavailable, "no backend"),
       "rpc error: code = Unavailable desc = no backend"},
      {CallStatus::WithCode(Code::kDeadlineExceeded, "context deadline exceeded"),
       "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
      {CallStatus::WithCode(Code::kCanceled, "context canceled"),
       "rpc error: code = Canceled desc = context canceled"},
      {CallStatus::WithCode(16, "who"), "rpc error: code = Unauthenticated desc = who"},
      {CallStatus::WithCode(17, "x"), "rpc error: code = Code(17) desc = x"},
      {CallStatus::WithCode(-1, ""), "rpc error: code = Code(-1) desc = "},
      {CallStatus::Plain("circuit breaker is open"), "circuit breaker is open"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.Text(), c.want);
  // A plain error still carries a code: 2, which is Unknown in gRPC.
  EXPECT_EQ(CallStatus::Plain("x").code(), 2);

  std::set<int> failures;
  // Runs one past 16, the last code gRPC defines, to cover an unknown one as well.
  for (int code = 0; code <= 17; ++code)
    if (IsBackendFailure(code)) failures.insert(code);
  // DeadlineExceeded, Internal, Unavailable and DataLoss; the other codes, Unknown among them, do
  // not count against the backend.
  EXPECT_EQ(failures, (std::set<int>{4, 13, 14, 15}));
}

}  // namespace
}  // namespace vantor::rpcclient
