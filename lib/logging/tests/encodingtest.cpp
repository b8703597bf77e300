// Byte-exact entries in both encodings, for every category and context-logger variant.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <source_location>
#include <vector>

#include "lib/logging/logging.h"
#include "lib/logging/tests/capture.h"

namespace vantor::logging {
namespace {

using testing::CapturedFile;
using testing::UnixTime;
using testing::ZoneGuard;

// 2022-05-06 02:11:12.345 UTC, written in a zone eight hours east of UTC.
constexpr std::int64_t kMoment = 1651803072;
// The zone shifts 02:11:12 UTC by eight hours to 10:11:12. The .345 is not part of kMoment: the
// tests pass it as the second argument of UnixTime.
constexpr std::string_view kStamp = "2022-05-06T10:11:12.345+08:00";

// Fills the ids with ascending bytes, so that a swapped, dropped or reordered byte changes the
// text. Trace byte 0 becomes 01 and byte 15 becomes 10 in hexadecimal; the span bytes run from a1
// to a8. kTrace and kSpan hold the same values as text and must change together with these loops.
SpanContext TestSpan() {
  SpanContext span;
  for (std::size_t i = 0; i < span.trace_id.size(); ++i) span.trace_id[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < span.span_id.size(); ++i) span.span_id[i] = static_cast<std::uint8_t>(0xa1 + i);
  return span;
}
constexpr std::string_view kTrace = "0102030405060708090a0b0c0d0e0f10";
constexpr std::string_view kSpan = "a1a2a3a4a5a6a7a8";

// A console-mode facility on in-memory streams with a fixed clock.
class Console {
 public:
  // POSIX zone strings count hours west of UTC as positive, so "CST-8" lies eight hours east of
  // it, which matches the +08:00 in kStamp.
  explicit Console(std::string encoding) : zone_("CST-8"), facility_(Options()) {
    LogSettings settings;
    settings.Mode = "console";
    settings.Encoding = std::move(encoding);
    settings.Level = "info";
    // The result of SetUp tests true when it holds an error. A constructor cannot use the ASSERT
    // macros, since they return from the function, so a failure is recorded here and the test goes
    // on.
    EXPECT_FALSE(facility_.SetUp(settings));
  }
  LogFacility& facility() { return facility_; }
  std::string Out() const { return out_.Read(); }
  std::string Err() const { return err_.Read(); }

 private:
  FacilityOptions Options() {
    FacilityOptions options;
    options.stdout_fd = out_.fd();
    options.stderr_fd = err_.fd();
    options.clock = &clock_;
    return options;
  }

  // The order of these members matters. They are built from top to bottom, and Options() reads
  // out_ and err_ and takes the address of clock_, so facility_ has to come last. It is then also
  // destroyed first, while the streams and the clock still exist.
  ZoneGuard zone_;
  ManualClock clock_{UnixTime(kMoment, 345)};
  CapturedFile out_;
  CapturedFile err_;
  LogFacility facility_;
};

// Builds a string from views piece by piece, because std::string has no operator+ for a
// string_view before C++26.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// One call and the whole text it must leave on each stream. An empty want_out or want_err is
// therefore a check too: nothing may have been written there.
struct Case {
  const char* name;
  std::function<void(LogFacility&, const Context&, const Context&)> write;  // facility, no span, with span
  std::string want_out;
  std::string want_err;
};

// Gives each case its own Console, so the streams hold the output of that case alone and can be
// compared in full. The case name in the message tells which row of the table failed.
void RunCases(const std::string& encoding, const std::vector<Case>& cases) {
  const Context plain;
  const Context traced = Context().WithSpan(TestSpan());
  for (const Case& c : cases) {
    Console console(encoding);
    c.write(console.facility(), plain, traced);
    EXPECT_EQ(console.Out(), c.want_out) << encoding << ": " << c.name;
    EXPECT_EQ(console.Err(), c.want_err) << encoding << ": " << c.name;
  }
}

// The prefix that Error and Errorf put before the message: the file's base name, a colon, the line
// and a space, so Position(12) gives "encodingtest.cpp:12 ".
std::string Position(std::uint32_t line) { return "encodingtest.cpp:" + std::to_string(line) + " "; }

TEST(Encoding, JsonEntries) {
  // Stops right after "level": so that each case adds its own level and the rest of the object.
  // The ids text below closes the object itself, so a case that appends it must leave out the
  // brace.
  const std::string head = Join({R"({"@timestamp":")", kStamp, R"(","level":)"});
  const std::string ids = Join({R"(,"trace":")", kTrace, R"(","span":")", kSpan, R"("})"});
  RunCases(
      "json",
      {
          {"plain info, HTML characters escaped",
           [](LogFacility& f, const Context&, const Context&) {
             // The line feed at the end of the message belongs to the content and shows up
             // escaped. The raw line feed that ends the entry is a separate one.
             f.WriteMessage(Category::kInfo, "a <b> & \"c\"\n");
           },
           head + R"("info","content":"a \u003cb\u003e \u0026 \"c\"\n"})"
                  "\n",
           ""},
          {"stat goes to the info stream",
           [](LogFacility& f, const Context&, const Context&) { f.WriteMessage(Category::kStat, "cpu: 12"); },
           head + R"("stat","content":"cpu: 12"})"
                  "\n",
           ""},
          {"context info without duration or span has three keys",
           [](LogFacility& f, const Context& ctx, const Context&) {
             // With nothing to show, the JSON form leaves out the duration, trace and span keys.
             // The plain form keeps empty columns for them instead.
             ContextLogger(ctx, f).Infof("id=%d", 7);
           },
           head + R"("info","content":"id=7"})"
                  "\n",
           ""},
          {"slow with duration, trace and span",
           [](LogFacility& f, const Context&, const Context& ctx) {
             // 1523700 microseconds are 1523.7 milliseconds. The empty want_out shows that slow
             // entries go to the error stream.
             ContextLogger(ctx, f).WithDuration(std::chrono::microseconds(1523700)).Slow("slow call");
           },
           "", head + R"("slow","duration":"1523.7ms","content":"slow call")" + ids + "\n"},
          {"value variants write the value's JSON form",
           [](LogFacility& f, const Context& ctx, const Context&) {
             ContextLogger logger(ctx, f);
             // A std::map iterates in key order, which keeps the expected JSON stable. The
             // escaping of < applies to keys inside the value as well.
             logger.Infov(std::map<std::string, int>{{"a", 1}, {"b<", 2}});
             logger.Infov(std::vector<double>{1.5, 2});
             logger.Infov(std::string("x"));
             // Errorv writes the bare value, without the caller position that Error and Errorf
             // add, so this expected text needs no Position().
             logger.Errorv(vantor::Error("bad"));
           },
           head +
               R"("info","content":{"a":1,"b\u003c":2}})"
               "\n" +
               head +
               R"("info","content":[1.5,2]})"
               "\n" +
               head +
               R"("info","content":"x"})"
               "\n",
           head + R"("error","content":"bad"})"
                  "\n"},
      });
}

TEST(Encoding, JsonErrorEntriesCarryTheCallerPosition) {
  Console console("json");
  Context ctx;
  // Anchor for the expected positions: the Error call must stay one line below it and the Errorf
  // call two lines below, or the sums with here.line() no longer match.
  const auto here = std::source_location::current();
  ContextLogger(ctx, console.facility()).Error("a", "b", 1, 2, vantor::Error("x"));
  ContextLogger(ctx, console.facility()).Errorf("failed: %q", "boom");
  const std::string head = Join({R"({"@timestamp":")", kStamp, R"(","level":"error","content":")"});
  // Operands get a space between them when neither one is a string: "a", "b" and 1 run together as
  // ab1, then come 2 and the error's message x, each after a space.
  EXPECT_EQ(console.Err(), head + Position(here.line() + 1) + "ab1 2 x\"}\n" + head +
                               Position(here.line() + 2) +
                               R"(failed: \"boom\""})"
                               "\n");
}

TEST(Encoding, PlainEntries) {
  const std::string stamp(kStamp);
  // In the plain form trace and span are two neighbouring columns, so a tab joins them.
  const std::string ids = Join({kTrace, "\t", kSpan});
  RunCases(
      "plain",
      {
          {"plain info has three columns",
           [](LogFacility& f, const Context&, const Context&) {
             // Plain text has no HTML escaping, so the angle brackets come out as they went in.
             f.WriteMessage(Category::kInfo, "hello <x>");
           },
           stamp + "\tinfo\thello <x>\n", ""},
          {"a trailing line feed is not doubled",
           [](LogFacility& f, const Context&, const Context&) { f.WriteMessage(Category::kStat, "line\n"); },
           stamp + "\tstat\tline\n", ""},
          {"context entry without duration or span keeps six columns",
           [](LogFacility& f, const Context& ctx, const Context&) { ContextLogger(ctx, f).Info("a", "b"); },
           stamp + "\tinfo\t\t\t\tab\n", ""},
          {"slow with duration, trace and span",
           [](LogFacility& f, const Context&, const Context& ctx) {
             // 400 microseconds are 0.4 milliseconds, and the expected entry fills all six
             // columns: time, level, duration, trace, span and content.
             ContextLogger(ctx, f).WithDuration(std::chrono::microseconds(400)).Slowf("took %s", "long");
           },
           "", stamp + "\tslow\t0.4ms\t" + ids + "\ttook long\n"},
          {"value variants: text as is, errors by message, other values as JSON",
           [](LogFacility& f, const Context& ctx, const Context&) {
             ContextLogger logger(ctx, f);
             logger.Infov(std::string("x<y"));
             logger.Infov(std::map<std::string, int>{{"a", 1}});
             logger.Slowv(vantor::Error("bad"));
           },
           stamp + "\tinfo\t\t\t\tx<y\n" + stamp + "\tinfo\t\t\t\t{\"a\":1}\n",
           stamp + "\tslow\t\t\t\tbad\n"},
      });
}

TEST(Encoding, DurationIsSinglePrecisionMillisecondsWithOneDecimal) {
  struct Case {
    std::int64_t nanos;
    std::string_view want;
  };
  // 123456789 ns is 123.456789 ms and rounds to 123.5. 50000 ns looks like an exact half but is
  // not: the float nearest to 0.05 lies slightly above it, so the result is 0.1. The halves
  // further down, such as 0.25, are exact in binary and show the rounding to even.
  const Case cases[] = {
      {0, "0.0ms"},
      {400000, "0.4ms"},
      {1523700000, "1523.7ms"},
      {123456789, "123.5ms"},
      {50000, "0.1ms"},
      // Exact halves round to the even digit.
      {250000, "0.2ms"},
      {750000, "0.8ms"},
      {1250000, "1.2ms"},
      {-1250000, "-1.2ms"},
  };
  Context ctx;
  for (const auto& c : cases) {
    // No facility is passed, because only the text from Duration() is read and nothing is written.
    ContextLogger logger(ctx);
    EXPECT_EQ(logger.WithDuration(std::chrono::nanoseconds(c.nanos)).Duration(), c.want) << c.nanos;
  }
  // The same text as fixed notation with one decimal of the single precision value.
  for (std::int64_t nanos = 1; nanos < 3'000'000'000'000'000'000; nanos = nanos * 3 + 12'347) {
    // The steps go around 50'000 ns, half of the last printed digit, where rounding is most likely
    // to differ. The outer loop cannot overflow: a value below 3e18, tripled and with 12'347
    // added, stays under the 64-bit limit of about 9.22e18.
    for (std::int64_t step : {0, 1, 49'999, 50'000, 50'001}) {
      // The expected value must pass through single precision too. A float keeps about seven
      // digits, so for large durations a calculation in double would give other text.
      const float millis = static_cast<float>(nanos + step) / 1e6f;
      char want[64];
      // Widening a float to double is exact, so to_chars rounds the same value. It writes no
      // terminating zero, which is why r.ptr marks the end of the text below.
      const auto r =
          std::to_chars(want, want + sizeof want, static_cast<double>(millis), std::chars_format::fixed, 1);
      ContextLogger logger(ctx);
      EXPECT_EQ(logger.WithDuration(std::chrono::nanoseconds(nanos + step)).Duration(),
                std::string(want, r.ptr) + "ms")
          << nanos + step;
    }
  }
}

}  // namespace

// A caller with a name stack entries can show: programs export only the names of the
// project's own functions.
[[gnu::noinline]] void WriteStackFromANamedFrame(LogFacility& facility) {
  facility.WriteStack("fault");
  asm volatile("");  // keeps this frame on the stack (no tail call)
}

namespace {

TEST(Encoding, StackEntryHoldsMessageAndTrace) {
  Console console("json");
  WriteStackFromANamedFrame(console.facility());
  const std::string err = console.Err();
  // In this raw string \n and \t are two characters each, the JSON escapes that separate the
  // message from the first frame of the trace.
  const std::string head = Join({R"({"@timestamp":")", kStamp, R"(","level":"error","content":"fault\n\t)"});
  ASSERT_EQ(err.substr(0, head.size()), head);
  EXPECT_NE(err.find("\\tvantor::logging::WriteStackFromANamedFrame("), std::string::npos)
      << "demangled frames of the caller: " << err;
  EXPECT_EQ(err.back(), '\n');
  // The line breaks inside the trace are escaped, so the raw line feed at the end is the one that
  // remains.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one entry, one line";
}

TEST(Encoding, EntriesBeforeSetUpGoToTheFallbackLine) {
  ZoneGuard zone("CST-8");
  CapturedFile out, err;
  FacilityOptions options;
  options.stdout_fd = out.fd();
  options.stderr_fd = err.fd();
  ManualClock clock(UnixTime(kMoment, 345));
  options.clock = &clock;
  LogFacility facility(options);
  // SetUp has not been called. An info entry, which a console facility would send to standard
  // output, goes to standard error here, already with the JSON form and the clock's time.
  facility.WriteMessage(Category::kInfo, "early");
  EXPECT_EQ(out.Read(), "");
  EXPECT_TRUE(testing::IsDiagnosticLine(
      err.Read(), Join({R"({"@timestamp":")", kStamp, R"(","level":"info","content":"early"})", "\n"})))
      << err.Read();
}

TEST(Encoding, ValueWithoutJsonFormGoesToTheFallbackLine) {
  Console console("json");
  // JSON has no number for NaN, so the entry cannot be encoded. The reason is reported on the
  // error stream and standard output gets no partial entry.
  ContextLogger(Context(), console.facility()).Infov(std::nan(""));
  EXPECT_EQ(console.Out(), "");
  EXPECT_TRUE(testing::IsDiagnosticLine(console.Err(), "json: unsupported value: NaN\n")) << console.Err();
}

}  // namespace
}  // namespace vantor::logging
