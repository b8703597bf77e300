/*
 * Checks the text conversions of a gRPC call's wire format and the reading of target strings. Each
 * test passes literal inputs and compares the result with a literal value. No server or connection
 * takes part, and the tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "lib/rpcclient/grpcwire.h"
#include "lib/rpcclient/resolver.h"

namespace vantor::rpcclient {
namespace {

using namespace std::chrono_literals;

TEST(GrpcWire, TimeoutTakesTheFinestUnitThatFitsEightDigitsAndRoundsUp) {
  struct Case {
    std::chrono::nanoseconds remaining;
    const char* text;
  } cases[] = {
      {0ns, "1n"},  // a passed deadline still sends a valid value
      {-5ms, "1n"},
      {99'999'999ns, "99999999n"},
      {100'000'000ns, "100000u"},
      {100'000'001ns, "100001u"},  // up, never down
      {2s, "2000000u"},
      {100s, "100000m"},
      {100'000s, "100000S"},
      {200'000'000s, "3333334M"},
      {std::chrono::hours(2'000'000), "2000000H"},
  };
  // 100'000'001ns has nine digits, so the unit moves to microseconds and 100000.001 rounds up to
  // 100001u. 200'000'000s is also too long, and 3333333.3 minutes become 3333334M.
  for (const auto& c : cases) EXPECT_EQ(EncodeTimeout(c.remaining), c.text) << c.remaining.count();
}

TEST(GrpcWire, StatusMessagesAndValues) {
  EXPECT_EQ(PercentDecode("no such %25tree%20here"), "no such %tree here");
  EXPECT_EQ(PercentDecode("caf%C3%A9"), "caf\xC3\xA9");
  // Malformed escapes are kept as they stand, so a bad message still reaches the caller as text.
  EXPECT_EQ(PercentDecode("bad %zz and end %4"), "bad %zz and end %4");
  EXPECT_EQ(PercentDecode("%"), "%");

  EXPECT_EQ(ParseStatusValue("0"), 0);
  EXPECT_EQ(ParseStatusValue("14"), 14);
  // Empty, partly numeric and signed texts give nullopt, which keeps them distinct from status 0,
  // success.
  EXPECT_EQ(ParseStatusValue(""), std::nullopt);
  EXPECT_EQ(ParseStatusValue("1x"), std::nullopt);
  EXPECT_EQ(ParseStatusValue("-1"), std::nullopt);

  EXPECT_EQ(CodeFromHttpStatus(400), 13);
  EXPECT_EQ(CodeFromHttpStatus(401), 16);
  EXPECT_EQ(CodeFromHttpStatus(403), 7);
  EXPECT_EQ(CodeFromHttpStatus(404), 12);
  for (int unavailable : {429, 502, 503, 504}) EXPECT_EQ(CodeFromHttpStatus(unavailable), 14);
  EXPECT_EQ(CodeFromHttpStatus(500), 2);
}

TEST(GrpcWire, BinaryMetadataIsBase64WithoutPadding) {
  EXPECT_TRUE(IsBinaryKey("trace-bin"));
  EXPECT_FALSE(IsBinaryKey("traceparent"));
  EXPECT_EQ(Base64NoPadding(""), "");
  EXPECT_EQ(Base64NoPadding("f"), "Zg");
  EXPECT_EQ(Base64NoPadding("fo"), "Zm8");
  EXPECT_EQ(Base64NoPadding("foo"), "Zm9v");
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after its first byte.
  EXPECT_EQ(Base64NoPadding(std::string("\xff\x00\xfe", 3)), "/wD+");
}

TEST(GrpcWire, StandardTargetsGiveTheirAddresses) {
  using List = std::vector<std::string>;
  EXPECT_EQ(StandardTargetAddresses("127.0.0.1:9000"), List{"127.0.0.1:9000"});
  EXPECT_EQ(StandardTargetAddresses("dns:///backend.local:9000"), List{"backend.local:9000"});
  EXPECT_EQ(StandardTargetAddresses("dns://8.8.8.8/backend.local:9000"), List{"backend.local:9000"});
  EXPECT_EQ(StandardTargetAddresses("dns:backend.local:9000"), List{"backend.local:9000"});
  EXPECT_EQ(StandardTargetAddresses("passthrough:///[::1]:9000"), List{"[::1]:9000"});
  EXPECT_EQ(StandardTargetAddresses("unix:///run/vantor.sock"), List{"unix:///run/vantor.sock"});
  // The empty item between the two commas is skipped.
  EXPECT_EQ(StandardTargetAddresses("ipv4:10.0.0.1:1,,10.0.0.2:2"), (List{"10.0.0.1:1", "10.0.0.2:2"}));
  EXPECT_EQ(StandardTargetAddresses("ipv6:[::1]:1"), List{"[::1]:1"});
}

}  // namespace
}  // namespace vantor::rpcclient
