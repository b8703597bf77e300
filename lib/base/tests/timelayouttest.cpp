/*
 * Checks the text TimeLayout produces for given moments, in UTC and in zones chosen through TZ.
 * Moment() supplies a shared instant, and ZoneGuard switches the zone for one scope and puts it
 * back. The reuse test compares AppendLocal, which may copy remembered text, with Append, which
 * formats from the fields each time. TZ belongs to the whole process, so tests that set it must
 * not run side by side in one process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "lib/base/timelayout.h"

namespace vantor {
namespace {

using std::chrono::system_clock;

// 2022-05-06 02:11:12.345678901 UTC, a Friday, day 126 of the year.
system_clock::time_point Moment() {
  // The cast is needed where system_clock ticks more coarsely than a nanosecond, as that
  // conversion is not implicit.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(1651803072) + std::chrono::nanoseconds(345678901)));
}

// Sets TZ for the test and restores the previous value afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Without this, offsets cached under the previous TZ would go on being used.
    ResetLocalZone();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    ResetLocalZone();
  }

 private:
  // Empty when TZ was not set, in which case the destructor removes the variable instead of
  // writing a value.
  std::optional<std::string> old_;
};

TEST(TimeLayout, ElementsInUtc) {
  struct Case {
    std::string_view layout;
    std::string_view want;
  };
  // Fractions are cut, not rounded: .99 of .345678901 gives .34. Beyond nine digits a zero-style
  // fraction is filled up with zeros, so eleven digits give .34567890100.
  const Case cases[] = {
      {kRfc3339MilliLayout, "2022-05-06T02:11:12.345Z"},
      {"2006-01-02 15:04:05", "2022-05-06 02:11:12"},
      {"Mon Jan _2 15:04:05 MST 2006", "Fri May  6 02:11:12 UTC 2022"},
      {"Monday, 02-January-06", "Friday, 06-May-22"},
      {"1/2/06 3:4:5 PM pm", "5/6/22 2:11:12 AM am"},
      {"03:04 PM", "02:11 AM"},
      {".000 .000000 .000000000 ,000 .0", ".345 .345678 .345678901 ,345 .3"},
      {".999 .99 ,999999999", ".345 .34 ,345678901"},
      {"15:04:05.00000000000", "02:11:12.34567890100"},
      {"Z07:00 Z0700 Z07 -07:00 -0700 -07 -07:00:00", "Z Z Z +00:00 +0000 +00 +00:00:00"},
      {"002 __2", "126 126"},
      {"_2006", "_2022"},
      {"Janet Mont 1.5", "Janet Mont 5.12"},  // "Jan"/"Mon" followed by a lower-case letter stay literal
      {"no elements here: xyz", "no elements here: xyz"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeLayout(c.layout).FormatUtc(Moment()), c.want) << c.layout;
}

TEST(TimeLayout, TrimmedFractionVanishesWhenZero) {
  auto whole = system_clock::time_point(std::chrono::seconds(1651803072));
  EXPECT_EQ(TimeLayout("15:04:05.999").FormatUtc(whole), "02:11:12");
  EXPECT_EQ(TimeLayout("15:04:05.000").FormatUtc(whole), "02:11:12.000");
}

TEST(TimeLayout, LocalZones) {
  struct Case {
    const char* tz;
    std::string_view layout;
    std::string_view want;
  };
  // The offset in a POSIX TZ string counts westward: "CST-8" is eight hours ahead of UTC, and
  // "<-0330>3:30" is three and a half hours behind.
  const Case cases[] = {
      {"UTC0", kRfc3339MilliLayout, "2022-05-06T02:11:12.345Z"},
      {"CST-8", kRfc3339MilliLayout, "2022-05-06T10:11:12.345+08:00"},
      {"CST-8", "Z0700 -07 MST 3PM", "+0800 +08 CST 10AM"},
      {"<-0330>3:30", kRfc3339MilliLayout, "2022-05-05T22:41:12.345-03:30"},
      {"EST5EDT,M3.2.0,M11.1.0", "2006-01-02 15:04:05 MST -07:00", "2022-05-05 22:11:12 EDT -04:00"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(TimeLayout(c.layout).FormatLocal(Moment()), c.want) << c.tz << " " << c.layout;
  }
}

// Local time is written from a per-thread text of the last whole second; every moment
// must still come out exactly as a full formatting would write it, whichever layout,
// second or zone came before.
TEST(TimeLayout, LocalTextOfTheSecondIsReusedOnlyWhereItStillHolds) {
  ZoneGuard zone("CST-8");
  const TimeLayout milli(kRfc3339MilliLayout);
  // Fractions of three, twelve and one digits, so several places of differing length must be
  // filled in, one of them longer than a nanosecond count.
  const TimeLayout many("05.000 .000000000000 .0 15:04 MST");
  // The length of a trimmed fraction varies with the moment, so this layout takes the path without
  // remembered text.
  const TimeLayout trimmed("15:04:05.999");
  const system_clock::time_point base = Moment();
  // The first three steps stay within one second, since .345678901 plus .654 is .999678901. The
  // fifth carries over: 12.345678901 plus 1.999999999 is 14.345678900.
  const std::chrono::nanoseconds steps[] = {std::chrono::nanoseconds(0),
                                            std::chrono::nanoseconds(1),
                                            std::chrono::milliseconds(654),
                                            std::chrono::seconds(1),
                                            std::chrono::seconds(1) + std::chrono::nanoseconds(999999999),
                                            std::chrono::hours(24)};
  // The first layout comes round again at the end, to show that text left by another is not taken
  // for its own.
  for (const TimeLayout* layout : {&milli, &many, &trimmed, &milli}) {
    for (auto step : steps) {
      const auto at = base + std::chrono::duration_cast<system_clock::duration>(step);
      // Text already in the string shifts the places where fraction digits are written.
      std::string cached = "prefix ";
      layout->AppendLocal(cached, at);
      std::string full = "prefix ";
      layout->Append(full, LocalCivilTime(at));
      EXPECT_EQ(cached, full) << layout->Layout() << " +" << step.count() << "ns";
    }
  }
  EXPECT_EQ(milli.FormatLocal(base), "2022-05-06T10:11:12.345+08:00");
  {
    ZoneGuard other("<-0330>3:30");  // the same second again, in another zone
    EXPECT_EQ(milli.FormatLocal(base), "2022-05-05T22:41:12.345-03:30");
  }
  // A layout made where an earlier one was is a different layout.
  for (std::string_view text : {"2006 .000", "01 .0"}) {
    // Each layout is destroyed at the end of its pass, so the next may get the same address;
    // telling layouts apart by address would then return the wrong text.
    auto layout = std::make_unique<TimeLayout>(text);
    EXPECT_EQ(layout->FormatLocal(base), text == "2006 .000" ? "2022 .345" : "05 .3");
  }
}

TEST(TimeLayout, LocalOffsetFollowsDaylightSavingChange) {
  ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
  TimeLayout layout("2006-01-02 15:04 -07:00");
  // 2022-11-06 05:59 UTC is 01:59 EDT; a minute later it is 01:00 EST.
  auto before = system_clock::time_point(std::chrono::seconds(1667714340));
  EXPECT_EQ(layout.FormatLocal(before), "2022-11-06 01:59 -04:00");
  EXPECT_EQ(layout.FormatLocal(before + std::chrono::minutes(1)), "2022-11-06 01:00 -05:00");
}

TEST(TimeLayout, CivilDatesAcrossCenturies) {
  struct Case {
    std::int64_t seconds;
    std::string_view want;
  };
  // -1 must fall on the day before the epoch. 2000 is a leap year and 2100 is not, so 29 February
  // and 1 March are both day 60.
  const Case cases[] = {
      {0, "1970-01-01 Thu 001"},
      {-1, "1969-12-31 Wed 365"},
      {951782400, "2000-02-29 Tue 060"},
      {4107542400, "2100-03-01 Mon 060"},
      {253402300799, "9999-12-31 Fri 365"},
  };
  TimeLayout layout("2006-01-02 Mon 002");
  for (const auto& c : cases) {
    std::string out;
    // Goes through CivilFromUnix because 64-bit nanoseconds since 1970 end in the year 2262, well
    // before the last case.
    layout.Append(out, CivilFromUnix(c.seconds, 0, 0));
    EXPECT_EQ(out, c.want) << c.seconds;
  }
}

}  // namespace
}  // namespace vantor
