// Time formatting by layout in reference-time notation.
//
// A layout is the reference moment, Mon Jan 2 15:04:05.000000000 2006 in a zone seven
// hours west of UTC ("MST", -0700), written the way every timestamp is to look. Each
// element of the reference moment stands for that element of the time written:
//
//   2006 year, 06 two-digit year
//   January / Jan month name, 01 two-digit month, 1 month
//   Monday / Mon weekday name
//   02 two-digit day, _2 day padded with a blank, 2 day; 002 / __2 day of the year
//   15 hour (24-hour clock), 03 / 3 hour (12-hour clock), PM / pm the half of the day
//   04 / 4 minute, 05 / 5 second
//   .000 / ,000 fraction of the second with that many digits (any width);
//   .999 / ,999 the same without trailing zeros (nothing at all when zero)
//   Z07:00 Z0700 Z07 Z07:00:00 Z070000  offset, "Z" when the zone is UTC
//   -07:00 -0700 -07 -07:00:00 -070000  offset, always as a number
//   MST zone abbreviation
//
// Every other character is copied. A layout is compiled once into a list of elements,
// so writing a timestamp parses nothing and allocates nothing beyond `out`'s growth.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantor {

// The layout of RFC 3339 with exactly three fraction digits: 2022-05-06T10:11:12.345+08:00.
inline constexpr std::string_view kRfc3339MilliLayout = "2006-01-02T15:04:05.000Z07:00";

// One moment broken into the elements a layout can show.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 4;             // 0 = Sunday
  int year_day = 1;            // 1..366
  int offset_seconds = 0;      // east of UTC
  std::string_view zone_name;  // abbreviation; may be empty
};

// The moment `unix_seconds` + `nanosecond` seen in a zone `offset_seconds` east of UTC.
CivilTime CivilFromUnix(std::int64_t unix_seconds, int nanosecond, int offset_seconds,
                        std::string_view zone_name = {});

// The local zone in effect at a moment.
struct LocalZone {
  int offset_seconds = 0;
  std::string_view zone_name;  // valid until the calling thread's next LocalZoneAt call
};

// The local zone at `unix_seconds`. Each thread caches the answer for the quarter hour
// that holds the moment (zone changes happen on quarter hours), so a time-zone look-up
// runs only when the quarter hour changes.
LocalZone LocalZoneAt(std::int64_t unix_seconds);

// Re-reads the TZ environment variable and makes every thread look the zone up again.
void ResetLocalZone();

// `t` as local civil time.
CivilTime LocalCivilTime(std::chrono::system_clock::time_point t);

class TimeLayout final {
 public:
  // Compiles `layout`; any text is a valid layout.
  explicit TimeLayout(std::string_view layout = kRfc3339MilliLayout);

  // Appends `t` as the layout shows it.
  void Append(std::string& out, const CivilTime& t) const;
  // Appends the moment `t` in local time. Each thread keeps the text of the last whole
  // second it wrote with this layout, so a later moment in the same second only has its
  // fraction digits written (every log entry takes this path).
  void AppendLocal(std::string& out, std::chrono::system_clock::time_point t) const;
  // Appends the moment `t` in UTC (zone name "UTC").
  void AppendUtc(std::string& out, std::chrono::system_clock::time_point t) const;

  std::string FormatLocal(std::chrono::system_clock::time_point t) const;
  std::string FormatUtc(std::chrono::system_clock::time_point t) const;

  const std::string& Layout() const noexcept { return layout_; }

  enum class Kind : std::uint8_t;

 private:
  struct Element {
    Kind kind;
    char separator;       // fraction: '.' or ','
    std::uint16_t size;   // fraction digits, or literal length
    std::uint32_t start;  // literal: offset into layout_
  };

  // Where the fraction digits of a fixed-width fraction element are in the text.
  struct FractionSlot {
    std::uint32_t at;
    std::uint16_t digits;
  };
  static constexpr std::size_t kMaxCachedFractions = 4;

  // Append, noting the fixed-width fraction elements in `slots` when it is not null.
  void AppendNoting(std::string& out, const CivilTime& t, std::vector<FractionSlot>* slots) const;

  std::string layout_;
  std::vector<Element> elements_;
  // Set at construction: this layout's number (for the per-thread cache) and whether its
  // text for one second differs from another moment of that second only in fixed-width
  // fraction digits (not so with trimmed fractions, whose width varies).
  std::uint64_t serial_ = 0;
  bool per_second_text_ = true;
};

}  // namespace vantor
