/*
 * Tests how trace context is read from headers and written back: traceparent, tracestate and
 * baggage on their own, then TraceHeaderReader and InjectTraceHeaders, which handle the three
 * together. The list parsers take one header line per Add and give the merged result from Finish,
 * so limits and repeated keys count across lines. Most tests are tables of input and expected
 * text, run through small helpers. Malformed members are dropped one by one, while a malformed
 * traceparent is refused whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/tracing/propagator.h"

namespace vantor::tracing {
namespace {

constexpr const char* kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kSpanId = "00f067aa0ba902b7";

std::string Traceparent(const SpanContext& span) {
  char text[kTraceparentSize];
  FormatTraceparent(span, text);
  return std::string(text, sizeof text);
}

TEST(Traceparent, ParsesValidValuesAndRefusesTheRest) {
  struct Case {
    std::string value;
    bool valid;
    // Rows that are refused leave this at 0, and it is not looked at for them.
    int flags = 0;
  };
  const std::string ids = std::string(kTraceId) + "-" + kSpanId;
  // The 55 characters of version 00 are 2 + 32 + 16 + 2 digits and three dashes. The refused rows
  // each break one thing, such as the length, a separator, the letter case, a digit that is not
  // hex or an id of zeros.
  const Case cases[] = {
      {"00-" + ids + "-01", true, 1},
      {"00-" + ids + "-00", true, 0},
      {"00-" + ids + "-03", true, 1},  // only the sampled bit is kept
      {" \t00-" + ids + "-01 ", true, 1},
      // Higher versions: read as far as version 00 goes; more only after a "-".
      {"01-" + ids + "-01", true, 1},
      {"cc-" + ids + "-01-what-the-future-holds", true, 1},
      {"cc-" + ids + "-01x", false},
      {"ff-" + ids + "-01", false},
      {"00-" + ids + "-01-extra", false},  // version 00 is exactly 55 characters
      {"00-" + ids + "-0", false},
      {"00-" + ids, false},
      {"", false},
      {"00-" + std::string(kTraceId) + "-" + kSpanId + "-1g", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + std::string(kSpanId) + "-01", false},  // upper case
      {"0A-" + ids + "-01", false},
      {"00-00000000000000000000000000000000-" + std::string(kSpanId) + "-01", false},
      {"00-" + std::string(kTraceId) + "-0000000000000000-01", false},
      {"00_" + ids + "-01", false},
      {"00-" + std::string(kTraceId) + "_" + kSpanId + "-01", false},
      {"00-" + ids + "_01", false},
      {"00-" + std::string(kTraceId).substr(1) + "0-" + kSpanId + "-01x", false},
  };
  for (const Case& c : cases) {
    SpanContext span;
    // A value the parser does not produce, since it keeps just the sampled bit and gives 0 or 1.
    // Finding it again after a refusal shows that the output was not touched.
    span.trace_flags = 0x55;
    EXPECT_EQ(ParseTraceparent(c.value, span), c.valid) << c.value;
    if (c.valid) {
      EXPECT_EQ(span.TraceIdHex(), kTraceId) << c.value;
      EXPECT_EQ(span.SpanIdHex(), kSpanId) << c.value;
      EXPECT_EQ(span.trace_flags, c.flags) << c.value;
      EXPECT_TRUE(span.remote);
      // A header that came in as version 01 or cc goes out as 00, without whatever followed its
      // flags.
      EXPECT_EQ(Traceparent(span), "00-" + ids + (c.flags ? "-01" : "-00")) << "written back as version 00";
    } else {
      EXPECT_EQ(span.trace_flags, 0x55) << "left unchanged: " << c.value;
      EXPECT_FALSE(span.IsValid());
    }
  }
}

std::string Tracestate(const std::vector<std::string>& values) {
  TracestateParser parser;
  for (const std::string& v : values) parser.Add(v);
  return parser.Finish();
}

// Builds a list of numbered members: Members(3) is "k0=v0,k1=v1,k2=v2". The prefix keeps the keys
// of two lists apart.
std::string Members(int count, const std::string& prefix = "k") {
  std::string list;
  for (int i = 0; i < count; ++i)
    list += (i ? "," : "") + prefix + std::to_string(i) + "=v" + std::to_string(i);
  return list;
}

TEST(Tracestate, KeepsValidMembersWithinTheLimits) {
  struct Case {
    std::vector<std::string> values;
    std::string kept;
  };
  const std::string v256(256, 'v');
  // Of a repeated key the first value wins, also across lines. A key may start with a digit when
  // it has a tenant part before "@", but not otherwise. The part after "@" is refused at 15
  // characters, a value at 257, and a value is also refused when empty, holding "=" or not ASCII.
  // The limit of 32 counts across lines: 20 members from the first leave room for 12 from the
  // second.
  const Case cases[] = {
      {{"congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"}, "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"},
      {{" congo=1 ,\t, ,rojo=2"}, "congo=1,rojo=2"},  // blanks and empty members
      {{"tenant1@vendor=x", "0tenant@v_*-/=y"}, "tenant1@vendor=x,0tenant@v_*-/=y"},
      {{"a=1", "b=2"}, "a=1,b=2"},   // several lines form one list
      {{"a=1,a=2,b=3"}, "a=1,b=3"},  // a repeated key is dropped
      {{"a=1", "a=9"}, "a=1"},
      // Malformed members go, the rest stay.
      {{"Upper=1,ok=1,1digit=2,foo =3,x=,y=a=b,side"}, "ok=1"},
      {{"t@=1,@v=2,t@V=3,t@abcdefghijklmno=4,ok@v=5"}, "ok@v=5"},
      {{"k=" + v256}, "k=" + v256},
      {{"k=" + v256 + "v"}, ""},
      {{"k=caf\xc3\xa9"}, ""},
      {{Members(33)}, Members(32)},  // at most 32 members
      {{Members(20, "a"), Members(20, "b")}, Members(20, "a") + "," + Members(12, "b")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tracestate(c.values), c.kept) << c.values[0];
  }
}

TEST(Tracestate, ALongListLosesItsLongMembersFirstThenMembersFromTheEnd) {
  const std::string long_member = "long=" + std::string(250, 'x');
  // 3 short members of 100 characters and one long: 3 * 100 + 255 + 3 > 512.
  auto short_member = [](char key) { return std::string(1, key) + "=" + std::string(98, 'y'); };
  // With the long member the list has 558 characters; without it 300 + 2 commas = 302. The long
  // one goes although it stands second, and the members after it stay.
  EXPECT_EQ(
      Tracestate({short_member('a') + "," + long_member + "," + short_member('b') + "," + short_member('c')}),
      short_member('a') + "," + short_member('b') + "," + short_member('c'));
  // Six short members of 100 characters: the sixth goes.
  std::string six;
  std::string five;
  // Six members make 600 + 5 commas = 605 characters, over the limit; five make 500 + 4 = 504 and
  // fit.
  for (char key = 'a'; key < 'g'; ++key) {
    six += (six.empty() ? "" : ",") + short_member(key);
    if (key < 'f') five += (five.empty() ? "" : ",") + short_member(key);
  }
  EXPECT_EQ(Tracestate({six}), five);
  EXPECT_LE(five.size(), kMaxTracestateSize);
}

// Gives the parser the header lines in order. The result is null when no valid member was found.
std::shared_ptr<const Baggage> ParseBaggage(const std::vector<std::string>& values) {
  BaggageParser parser;
  for (const std::string& v : values) parser.Add(v);
  return parser.Finish();
}

// Null baggage gives an empty text here, so a table row with "" does not tell null from an empty
// list; the check for null is made apart.
std::string BaggageText(const std::vector<std::string>& values) {
  auto baggage = ParseBaggage(values);
  std::string text;
  if (baggage) AppendBaggage(text, *baggage);
  return text;
}

TEST(Baggage, DecodesValuesKeepsPropertiesAndDropsMalformedMembers) {
  // Two header lines form one list. Blanks around keys, values and properties are removed, and
  // properties stay as text that begins with ";".
  auto baggage = ParseBaggage(
      {"userId=alice, serverNode = DF%2028 ;p1 ; p2 = v2 ,isProduction=false", "name=%E2%9C%93%FF,k=a%zz"});
  ASSERT_TRUE(baggage);
  const Baggage expected = {
      {"userId", "alice", ""},
      {"serverNode", "DF 28", ";p1;p2=v2"},
      {"isProduction", "false", ""},
      {"name", "\xe2\x9c\x93\xef\xbf\xbd", ""},  // a byte that is not UTF-8 reads as U+FFFD
      {"k", "a%zz", ""},                         // a "%" that starts no escape stays
  };
  EXPECT_EQ(*baggage, expected);

  struct Case {
    std::vector<std::string> values;
    std::string text;  // as propagated
  };
  // In the long row each member before the last has one fault, such as a blank or quote in the
  // value, no "=", an empty key or an empty property, and is dropped whole. An escaped comma,
  // semicolon, blank or percent sign is decoded and then escaped again on writing, so it cannot be
  // taken for a separator.
  const Case cases[] = {
      {{"a=1,b=2;p=q"}, "a=1,b=2;p=q"},
      {{"a=1", "b=2"}, "a=1,b=2"},
      {{"a=1,a=2,b=3"}, "a=2,b=3"},  // a repeated key takes the later value in its place
      {{"a=x y,b=\"q\",c=x\\y,d,=1,e f=1,g=1;,h=1;p=a b,i=ok"}, "i=ok"},
      {{"sp=%20%2C%3B%25,u=%E2%9C%93"}, "sp=%20%2C%3B%25,u=%E2%9C%93"},
      {{"e="}, "e="},
      {{",,,"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaggageText(c.values), c.text) << c.values[0];
  }
  EXPECT_FALSE(ParseBaggage({"nothing valid"}));
}

TEST(Baggage, KeepsWholeMembersUpToTheLimits) {
  std::string many;
  for (int i = 0; i < 70; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  auto baggage = ParseBaggage({many});
  ASSERT_TRUE(baggage);
  ASSERT_EQ(baggage->size(), kMaxBaggageMembers);
  // Keys run from k0 to k69, so ending at k63 means that the first 64 were kept and the later ones
  // dropped.
  EXPECT_EQ(baggage->back().key, "k63");

  // Members of 2000 bytes: four fit in 8192 bytes with their separators, the fifth not.
  std::string big;
  // A member is 2 + 1 + 1997 = 2000 bytes. Four with three commas take 8003 bytes; a fifth would
  // bring them to 10,004.
  for (int i = 0; i < 6; ++i)
    big += (i ? "," : "") + std::string("k") + std::to_string(i) + "=" + std::string(1997, 'v');
  baggage = ParseBaggage({big});
  ASSERT_TRUE(baggage);
  EXPECT_EQ(baggage->size(), 4u);
  std::string text;
  AppendBaggage(text, *baggage);
  EXPECT_LE(text.size(), kMaxBaggageSize);

  // A value that decodes small but is written large counts as written.
  std::string blanks;
  for (int i = 0; i < 1000; ++i) blanks += "%20";
  // Written out, a member takes 2 + 3000 bytes: two with a comma come to 6005, and a third would
  // make 9008, over 8192. Counted as decoded, the three would take about 3000 bytes and fit.
  baggage = ParseBaggage({"a=" + blanks, "b=" + blanks, "c=" + blanks});
  ASSERT_TRUE(baggage);
  EXPECT_EQ(baggage->size(), 2u);
}

TEST(TraceHeaderReader, ReadsTheHeadersOfACarrierInAnyCase) {
  const std::string parent = std::string("00-") + kTraceId + "-" + kSpanId + "-01";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool valid;
    std::string tracestate;
    std::string baggage;
  };
  // Baggage does not depend on the trace: it is read even when traceparent is garbage, while
  // tracestate is dropped with it. The order of the headers does not matter, as tracestate may
  // come before traceparent.
  const Case cases[] = {
      {{{"Traceparent", parent}, {"Tracestate", "a=1"}, {"Baggage", "k=v"}}, true, "a=1", "k=v"},
      {{{"tracestate", "a=1"}, {"TRACEPARENT", parent}, {"tracestate", "b=2"}}, true, "a=1,b=2", ""},
      // A repeated traceparent is invalid, and so the tracestate beside it is not read.
      {{{"Traceparent", parent}, {"Traceparent", parent}, {"Tracestate", "a=1"}}, false, "", ""},
      {{{"Traceparent", "garbage"}, {"Tracestate", "a=1"}, {"Baggage", "k=v"}}, false, "", "k=v"},
      {{{"Other", "x"}}, false, "", ""},
  };
  for (const Case& c : cases) {
    TraceHeaderReader reader;
    for (const auto& [name, value] : c.headers) reader.Offer(name, value);
    ExtractedContext extracted = reader.Finish();
    EXPECT_EQ(extracted.parent.IsValid(), c.valid) << c.headers[0].second;
    EXPECT_EQ(extracted.parent.trace_state, c.tracestate);
    std::string baggage;
    if (extracted.baggage) AppendBaggage(baggage, *extracted.baggage);
    EXPECT_EQ(baggage, c.baggage);
  }
}

TEST(InjectTraceHeaders, WritesTraceparentTracestateAndBaggageInOrder) {
  SpanContext span;
  ASSERT_TRUE(ParseTraceparent(std::string("00-") + kTraceId + "-" + kSpanId + "-01", span));
  const Baggage baggage = {{"k", "v 1", ";p"}};
  std::vector<std::pair<std::string, std::string>> written;
  // One scratch string serves the three calls. The callback copies each name and value into its
  // own strings, so what it collected stays valid when the scratch is used again.
  std::string scratch;
  auto collect = [&](std::string_view k, std::string_view v) { written.emplace_back(k, v); };

  // Without a trace state or baggage their headers are left out, not written empty.
  InjectTraceHeaders(span, Baggage(), scratch, collect);
  EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{
                         {"traceparent", std::string("00-") + kTraceId + "-" + kSpanId + "-01"}}));

  written.clear();
  span.trace_state = "a=1";
  // Clearing the flags must show as "-00" at the end of traceparent.
  span.trace_flags = 0;
  InjectTraceHeaders(span, baggage, scratch, collect);
  EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{
                         {"traceparent", std::string("00-") + kTraceId + "-" + kSpanId + "-00"},
                         {"tracestate", "a=1"},
                         {"baggage", "k=v%201;p"}}));

  written.clear();
  InjectTraceHeaders(SpanContext(), baggage, scratch, collect);
  EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{{"baggage", "k=v%201;p"}}))
      << "no span: baggage alone";
}

}  // namespace
}  // namespace vantor::tracing
