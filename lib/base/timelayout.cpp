/*
 * Turns a layout written as a sample date into a list of elements once, then formats moments from
 * that list. A moment is split into seconds and nanoseconds, shifted by the zone's offset and
 * broken into calendar fields, which AppendNoting writes element by element. Local formatting
 * keeps two caches per thread: the zone's offset and name for a quarter hour, and the text of one
 * whole second, in which just the fraction digits are replaced. Both are checked against a global
 * generation number, so ResetLocalZone has to be called after TZ changes.
 */
#include "lib/base/timelayout.h"

#include <atomic>
#include <cstring>
#include <ctime>

namespace vantor {

// What an element writes; beside each stands the sample text that selects it. The Iso kinds write
// "Z" for a zero offset, where the Num kinds write a signed number.
enum class TimeLayout::Kind : std::uint8_t {
  kLiteral,
  kLongMonth,          // January
  kMonth,              // Jan
  kNumMonth,           // 1
  kZeroMonth,          // 01
  kLongWeekDay,        // Monday
  kWeekDay,            // Mon
  kDay,                // 2
  kUnderDay,           // _2
  kZeroDay,            // 02
  kUnderYearDay,       // __2
  kZeroYearDay,        // 002
  kHour,               // 15
  kHour12,             // 3
  kZeroHour12,         // 03
  kMinute,             // 4
  kZeroMinute,         // 04
  kSecond,             // 5
  kZeroSecond,         // 05
  kLongYear,           // 2006
  kYear,               // 06
  kUpperPM,            // PM
  kLowerPM,            // pm
  kZoneName,           // MST
  kIsoTz,              // Z0700
  kIsoSecondsTz,       // Z070000
  kIsoShortTz,         // Z07
  kIsoColonTz,         // Z07:00
  kIsoColonSecondsTz,  // Z07:00:00
  kNumTz,              // -0700
  kNumSecondsTz,       // -070000
  kNumShortTz,         // -07
  kNumColonTz,         // -07:00
  kNumColonSecondsTz,  // -07:00:00
  kFraction,           // .000
  kTrimmedFraction,    // .999
};

namespace {

using Kind = TimeLayout::Kind;

// Indexed by month minus one. Short names are the first three letters of these.
constexpr const char* kLongMonthNames[] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};
// Indexed by weekday, with Sunday as 0.
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};

struct Match {
  Kind kind = Kind::kLiteral;
  std::size_t length = 0;  // 0: no element starts here
  int digits = 0;          // fraction digits
};

// The size is tested first, so a prefix running past the end of the text is a plain mismatch.
bool StartsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.size() >= at + prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

// False at the end of the text, so a layout ending in "Jan" still has a month there.
bool LowerAt(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] >= 'a' && text[at] <= 'z';
}

bool DigitAt(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

// The element that starts at `at`, if any.
Match ElementAt(std::string_view layout, std::size_t at) {
  // The caller guarantees that at is inside the layout. Where one element begins another, the
  // longer is tried first; otherwise "2006" would be read as the day "2", and "-0700" as "-07"
  // with "00" left over.
  switch (layout[at]) {
    case 'J':
      if (StartsWith(layout, at, "January")) return {Kind::kLongMonth, 7};
      if (StartsWith(layout, at, "Jan") && !LowerAt(layout, at + 3)) return {Kind::kMonth, 3};
      break;
    case 'M':
      if (StartsWith(layout, at, "Monday")) return {Kind::kLongWeekDay, 6};
      if (StartsWith(layout, at, "Mon") && !LowerAt(layout, at + 3)) return {Kind::kWeekDay, 3};
      if (StartsWith(layout, at, "MST")) return {Kind::kZoneName, 3};
      break;
    case '0':
      // The second digit minus '1' indexes the table: "05" gives index 4, the zero-padded second,
      // and "06" the two-digit year.
      if (at + 1 < layout.size() && layout[at + 1] >= '1' && layout[at + 1] <= '6') {
        static constexpr Kind kTwoDigit[] = {Kind::kZeroMonth,  Kind::kZeroDay,    Kind::kZeroHour12,
                                             Kind::kZeroMinute, Kind::kZeroSecond, Kind::kYear};
        return {kTwoDigit[layout[at + 1] - '1'], 2};
      }
      if (StartsWith(layout, at, "002")) return {Kind::kZeroYearDay, 3};
      break;
    case '1':
      if (StartsWith(layout, at, "15")) return {Kind::kHour, 2};
      return {Kind::kNumMonth, 1};
    case '2':
      if (StartsWith(layout, at, "2006")) return {Kind::kLongYear, 4};
      return {Kind::kDay, 1};
    case '_':
      // "_2006" is a literal "_" followed by the year.
      if (StartsWith(layout, at, "_2") && !StartsWith(layout, at, "_2006")) return {Kind::kUnderDay, 2};
      // The test above fails at the first underscore of "__2", whose next character is not '2', so
      // the year day is still found here.
      if (StartsWith(layout, at, "__2")) return {Kind::kUnderYearDay, 3};
      break;
    case '3':
      return {Kind::kHour12, 1};
    case '4':
      return {Kind::kMinute, 1};
    case '5':
      return {Kind::kSecond, 1};
    case 'P':
      if (StartsWith(layout, at, "PM")) return {Kind::kUpperPM, 2};
      break;
    case 'p':
      if (StartsWith(layout, at, "pm")) return {Kind::kLowerPM, 2};
      break;
    case '-':
      if (StartsWith(layout, at, "-070000")) return {Kind::kNumSecondsTz, 7};
      if (StartsWith(layout, at, "-07:00:00")) return {Kind::kNumColonSecondsTz, 9};
      if (StartsWith(layout, at, "-0700")) return {Kind::kNumTz, 5};
      if (StartsWith(layout, at, "-07:00")) return {Kind::kNumColonTz, 6};
      if (StartsWith(layout, at, "-07")) return {Kind::kNumShortTz, 3};
      break;
    case 'Z':
      if (StartsWith(layout, at, "Z070000")) return {Kind::kIsoSecondsTz, 7};
      if (StartsWith(layout, at, "Z07:00:00")) return {Kind::kIsoColonSecondsTz, 9};
      if (StartsWith(layout, at, "Z0700")) return {Kind::kIsoTz, 5};
      if (StartsWith(layout, at, "Z07:00")) return {Kind::kIsoColonTz, 6};
      if (StartsWith(layout, at, "Z07")) return {Kind::kIsoShortTz, 3};
      break;
    case '.':
    case ',':
      if (at + 1 < layout.size() && (layout[at + 1] == '0' || layout[at + 1] == '9')) {
        char digit = layout[at + 1];
        std::size_t end = at + 1;
        while (end < layout.size() && layout[end] == digit) ++end;
        // The run must be of one digit and not be followed by another: ".000" matches with length
        // 4 and 3 digits, while no fraction starts at the point of ".0001".
        if (!DigitAt(layout, end)) {
          return {digit == '0' ? Kind::kFraction : Kind::kTrimmedFraction, end - at,
                  static_cast<int>(end - at - 1)};
        }
      }
      break;
    default:
      break;
  }
  return {};
}

// Digits are produced from the right, at least one even for 0, then padded with zeros. The width
// is a minimum: 7 with width 3 gives "007", and 12345 with width 4 stays whole. The buffer has
// room for the 20 digits of the largest value, and width must not exceed its 24.
void AppendDigits(std::string& out, std::uint64_t value, int width) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (end - p < width) *--p = '0';
  out.append(p, static_cast<std::size_t>(end - p));
}

// Writes the last two decimal digits of a value that must not be negative; hundreds are dropped.
void AppendTwo(std::string& out, int value) {
  char buf[2] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
  out.append(buf, 2);
}

void AppendSpacePadded(std::string& out, int value, int width) {
  std::string digits;
  AppendDigits(digits, static_cast<std::uint64_t>(value), 1);
  for (int n = static_cast<int>(digits.size()); n < width; ++n) out.push_back(' ');
  out.append(digits);
}

// Offset as sign, hours and, as the element asks, minutes and seconds.
void AppendOffset(std::string& out, int offset, bool colon, bool minutes, bool seconds) {
  // The sign is taken off first, so that the divisions work on a positive number: -12600 gives
  // '-', then 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, written as "-03:30".
  out.push_back(offset < 0 ? '-' : '+');
  int magnitude = offset < 0 ? -offset : offset;
  AppendTwo(out, magnitude / 3600);
  if (minutes) {
    if (colon) out.push_back(':');
    AppendTwo(out, magnitude / 60 % 60);
  }
  if (seconds) {
    if (colon) out.push_back(':');
    AppendTwo(out, magnitude % 60);
  }
}

// The nine digits of a nanosecond count (0..999999999), leading zeros included.
void NanosecondDigits(int nanosecond, char (&buf)[9]) {
  int value = nanosecond;
  // Runs over all nine places even once the value has reached 0, which supplies the leading zeros:
  // 1000000 gives "001000000".
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Cuts without rounding: 345678901 with two digits gives "34". Trimming removes trailing zeros,
// and the separator too when no digit is left. Digits asked for beyond the ninth are zeros, added
// only when not trimming.
void AppendFraction(std::string& out, char separator, int nanosecond, int digits, bool trim) {
  char buf[9];
  NanosecondDigits(nanosecond, buf);
  int used = digits < 9 ? digits : 9;
  if (trim) {
    while (used > 0 && buf[used - 1] == '0') --used;
    if (used == 0) return;
  }
  out.push_back(separator);
  out.append(buf, static_cast<std::size_t>(used));
  if (!trim && digits > 9) out.append(static_cast<std::size_t>(digits - 9), '0');
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years as well, so that yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With months numbered from March as 0, (153 * m + 2) / 5 is the count of days before month m:
  // 0, 31, 61, 92 and so on.
  const unsigned doy =
      (153 * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of the 400 years, 146096, becomes
  // 146096 - 100 + 4 - 1 = 145999 and so year 399; plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Turns the March-based year back into a calendar year: January and February belong to the next
  // one.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

// Rounds toward minus infinity, where the built-in division rounds toward zero: -1 by 86400 gives
// -1, not 0. Times before 1970 depend on this.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Bumped by ResetLocalZone so that every thread's cache goes stale.
std::atomic<std::uint64_t> zone_generation{1};

// One thread's last lookup. Its generation starts at 0 and the global one at 1, so a fresh cache
// does not match and is filled on first use.
struct ZoneCache {
  std::uint64_t generation = 0;
  std::int64_t quarter = 0;
  int offset_seconds = 0;
  char name[16] = {};
};

}  // namespace

CivilTime CivilFromUnix(std::int64_t unix_seconds, int nanosecond, int offset_seconds,
                        std::string_view zone_name) {
  CivilTime t;
  // Adding the offset first lets the rest compute local fields as though they were UTC.
  const std::int64_t local = unix_seconds + offset_seconds;
  const std::int64_t days = FloorDiv(local, 86400);
  // Within 0 to 86399 even before 1970, since the day was rounded down: -1 gives day -1 and second
  // 86399.
  const auto second_of_day = static_cast<int>(local - days * 86400);
  CivilFromDays(days, t.year, t.month, t.day);
  t.hour = second_of_day / 3600;
  t.minute = second_of_day / 60 % 60;
  t.second = second_of_day % 60;
  t.nanosecond = nanosecond;
  // Adding 7 and reducing again keeps days before 1970 within 0 to 6: day -5 gives -1, then 6, a
  // Saturday.
  t.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  t.year_day = static_cast<int>(days - DaysFromCivil(t.year, 1, 1)) + 1;
  t.offset_seconds = offset_seconds;
  t.zone_name = zone_name;
  return t;
}

LocalZone LocalZoneAt(std::int64_t unix_seconds) {
  thread_local ZoneCache cache;
  // The offset is looked up at the start of a 900-second quarter and used for all of it, which
  // relies on zones changing at quarter-hour boundaries. Second 1651803072 falls in the quarter
  // starting at 1651802400.
  const std::int64_t quarter = FloorDiv(unix_seconds, 900);
  // Read before the lookup: if a reset comes in between, the result is stored under the old number
  // and the next call looks it up again.
  const std::uint64_t generation = zone_generation.load(std::memory_order_acquire);
  if (cache.generation != generation || cache.quarter != quarter) {
    std::time_t at = static_cast<std::time_t>(quarter * 900);
    std::tm local{};
    if (localtime_r(&at, &local) != nullptr) {
      cache.offset_seconds = static_cast<int>(local.tm_gmtoff);
      std::size_t n = local.tm_zone != nullptr ? std::strlen(local.tm_zone) : 0;
      // A name of more than 15 characters is cut, to leave room for the terminator.
      if (n >= sizeof cache.name) n = sizeof cache.name - 1;
      std::memcpy(cache.name, local.tm_zone, n);
      cache.name[n] = '\0';
    } else {
      // localtime_r fails when the year does not fit its result. UTC then stands in and is cached
      // like any other answer.
      cache.offset_seconds = 0;
      std::memcpy(cache.name, "UTC", 4);
    }
    cache.generation = generation;
    cache.quarter = quarter;
  }
  // The view points into this thread's cache, so a later refill on the same thread changes the
  // text beneath it.
  return {cache.offset_seconds, std::string_view(cache.name)};
}

void ResetLocalZone() {
  // The zone is loaded before the number is raised. In the other order a thread could see the new
  // number, read the old zone and keep it as current.
  tzset();
  zone_generation.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

void SplitTimePoint(std::chrono::system_clock::time_point t, std::int64_t& seconds, int& nanosecond) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounding down keeps the nanoseconds within 0 to 999999999: one nanosecond before 1970 is
  // second -1 with 999999999.
  seconds = FloorDiv(since, 1000000000);
  nanosecond = static_cast<int>(since - seconds * 1000000000);
}

}  // namespace

CivilTime LocalCivilTime(std::chrono::system_clock::time_point t) {
  std::int64_t seconds = 0;
  int nanosecond = 0;
  SplitTimePoint(t, seconds, nanosecond);
  LocalZone zone = LocalZoneAt(seconds);
  return CivilFromUnix(seconds, nanosecond, zone.offset_seconds, zone.zone_name);
}

// Scans from left to right. Positions where no element starts join a pending literal run, which is
// flushed when an element begins or the layout ends: "2006-01" becomes year, literal "-", month.
// Literals are kept as offset and length into layout_, not as copies.
TimeLayout::TimeLayout(std::string_view layout) : layout_(layout) {
  std::size_t literal_start = 0;
  // A literal run becomes one element (split in the rare case it exceeds 16 bits).
  auto flush_literal = [&](std::size_t end) {
    for (std::size_t start = literal_start; start < end;) {
      std::size_t len = end - start < 0xFFFF ? end - start : 0xFFFF;
      elements_.push_back(
          {Kind::kLiteral, '\0', static_cast<std::uint16_t>(len), static_cast<std::uint32_t>(start)});
      start += len;
    }
  };
  std::size_t i = 0;
  while (i < layout_.size()) {
    Match m = ElementAt(layout_, i);
    if (m.length == 0) {
      ++i;
      continue;
    }
    // The pending literal must go in ahead of the element, to keep the order of the layout.
    flush_literal(i);
    // For a fraction, the character is the '.' or ',' to write and the size is its digit count;
    // other kinds have size 0.
    Element e{m.kind, layout_[i], static_cast<std::uint16_t>(m.digits), 0};
    elements_.push_back(e);
    i += m.length;
    literal_start = i;
  }
  flush_literal(i);

  static std::atomic<std::uint64_t> next_serial{1};
  // Identifies this layout in the per-thread text cache, where an address could be used again by a
  // later layout. Counting starts at 1, so the 0 of an unused cache matches none. Relaxed order is
  // enough because the numbers need only differ.
  serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
  std::size_t fractions = 0;
  for (const Element& e : elements_) {
    // Its length changes with the nanoseconds, so digits could not be replaced in place within a
    // remembered text.
    if (e.kind == Kind::kTrimmedFraction) per_second_text_ = false;
    if (e.kind == Kind::kFraction) ++fractions;
  }
  if (fractions > kMaxCachedFractions) per_second_text_ = false;
}

void TimeLayout::Append(std::string& out, const CivilTime& t) const { AppendNoting(out, t, nullptr); }

// Writes the elements in order. When slots is given, it also notes where the digits of each
// untrimmed fraction begin, counted from the start of out, so the caller should pass an empty
// string if the positions are to be reused elsewhere.
void TimeLayout::AppendNoting(std::string& out, const CivilTime& t, std::vector<FractionSlot>* slots) const {
  for (const Element& e : elements_) {
    switch (e.kind) {
      case Kind::kLiteral:
        out.append(layout_, e.start, e.size);
        break;
      case Kind::kLongMonth:
        out.append(kLongMonthNames[t.month - 1]);
        break;
      case Kind::kMonth:
        out.append(kLongMonthNames[t.month - 1], 3);
        break;
      case Kind::kNumMonth:
        AppendDigits(out, static_cast<std::uint64_t>(t.month), 1);
        break;
      case Kind::kZeroMonth:
        AppendTwo(out, t.month);
        break;
      case Kind::kLongWeekDay:
        out.append(kLongDayNames[t.weekday]);
        break;
      case Kind::kWeekDay:
        out.append(kLongDayNames[t.weekday], 3);
        break;
      case Kind::kDay:
        AppendDigits(out, static_cast<std::uint64_t>(t.day), 1);
        break;
      case Kind::kUnderDay:
        AppendSpacePadded(out, t.day, 2);
        break;
      case Kind::kZeroDay:
        AppendTwo(out, t.day);
        break;
      case Kind::kUnderYearDay:
        AppendSpacePadded(out, t.year_day, 3);
        break;
      case Kind::kZeroYearDay:
        AppendDigits(out, static_cast<std::uint64_t>(t.year_day), 3);
        break;
      case Kind::kHour:
        AppendTwo(out, t.hour);
        break;
      case Kind::kHour12:
        // Hours 0 and 12 are both written as 12, and 13 as 1.
        AppendDigits(out, static_cast<std::uint64_t>(t.hour % 12 == 0 ? 12 : t.hour % 12), 1);
        break;
      case Kind::kZeroHour12:
        AppendTwo(out, t.hour % 12 == 0 ? 12 : t.hour % 12);
        break;
      case Kind::kMinute:
        AppendDigits(out, static_cast<std::uint64_t>(t.minute), 1);
        break;
      case Kind::kZeroMinute:
        AppendTwo(out, t.minute);
        break;
      case Kind::kSecond:
        AppendDigits(out, static_cast<std::uint64_t>(t.second), 1);
        break;
      case Kind::kZeroSecond:
        AppendTwo(out, t.second);
        break;
      case Kind::kLongYear:
        if (t.year < 0) out.push_back('-');
        // The sign is written apart from the digits, so the padding to four places covers the
        // digits alone: -5 gives "-0005".
        AppendDigits(out, static_cast<std::uint64_t>(t.year < 0 ? -t.year : t.year), 4);
        break;
      case Kind::kYear: {
        // The remainder of a negative year is negative, hence the sign change before writing.
        std::int64_t y = t.year % 100;
        AppendTwo(out, static_cast<int>(y < 0 ? -y : y));
        break;
      }
      case Kind::kUpperPM:
        out.append(t.hour >= 12 ? "PM" : "AM");
        break;
      case Kind::kLowerPM:
        out.append(t.hour >= 12 ? "pm" : "am");
        break;
      case Kind::kZoneName:
        // Without a name, the offset stands in for it, in the form "+0800".
        if (!t.zone_name.empty()) {
          out.append(t.zone_name);
        } else {
          AppendOffset(out, t.offset_seconds, false, true, false);
        }
        break;
      case Kind::kIsoTz:
      case Kind::kIsoSecondsTz:
      case Kind::kIsoShortTz:
      case Kind::kIsoColonTz:
      case Kind::kIsoColonSecondsTz:
        // Any offset other than zero falls through to the numeric forms below.
        if (t.offset_seconds == 0) {
          out.push_back('Z');
          break;
        }
        [[fallthrough]];
      case Kind::kNumTz:
      case Kind::kNumSecondsTz:
      case Kind::kNumShortTz:
      case Kind::kNumColonTz:
      case Kind::kNumColonSecondsTz: {
        const bool colon = e.kind == Kind::kIsoColonTz || e.kind == Kind::kIsoColonSecondsTz ||
                           e.kind == Kind::kNumColonTz || e.kind == Kind::kNumColonSecondsTz;
        const bool short_form = e.kind == Kind::kIsoShortTz || e.kind == Kind::kNumShortTz;
        const bool seconds = e.kind == Kind::kIsoSecondsTz || e.kind == Kind::kIsoColonSecondsTz ||
                             e.kind == Kind::kNumSecondsTz || e.kind == Kind::kNumColonSecondsTz;
        AppendOffset(out, t.offset_seconds, colon, !short_form, seconds);
        break;
      }
      case Kind::kFraction:
      case Kind::kTrimmedFraction:
        // Must come before the fraction is written: the digits begin one place past the current
        // end, after the separator.
        if (slots != nullptr && e.kind == Kind::kFraction)
          slots->push_back({static_cast<std::uint32_t>(out.size() + 1), e.size});
        AppendFraction(out, e.separator, t.nanosecond, e.size, e.kind == Kind::kTrimmedFraction);
        break;
    }
  }
}

// Repeated calls within one second copy the remembered text and overwrite its fraction digits,
// which avoids both the zone lookup and the calendar arithmetic.
void TimeLayout::AppendLocal(std::string& out, std::chrono::system_clock::time_point t) const {
  if (!per_second_text_) {
    Append(out, LocalCivilTime(t));
    return;
  }
  // The text of one whole second, written with zero fraction digits.
  struct SecondText {
    std::uint64_t layout = 0;
    std::uint64_t zone_generation = 0;
    std::int64_t second = 0;
    std::string text;
    std::vector<FractionSlot> fractions;
  };
  // One entry per thread, shared by all layouts; two layouts used in turn replace each other's
  // text.
  thread_local SecondText cached;
  std::int64_t seconds = 0;
  int nanosecond = 0;
  SplitTimePoint(t, seconds, nanosecond);
  // Taken before the zone is looked up, so a reset in between leaves the entry marked as old.
  const std::uint64_t generation = zone_generation.load(std::memory_order_acquire);
  if (cached.layout != serial_ || cached.zone_generation != generation || cached.second != seconds ||
      cached.text.empty()) {
    const LocalZone zone = LocalZoneAt(seconds);
    cached.text.clear();
    cached.fractions.clear();
    // Formats with nanosecond 0, so fractions hold zeros as placeholders. The text was cleared
    // first, so the noted positions count from its start.
    AppendNoting(cached.text, CivilFromUnix(seconds, 0, zone.offset_seconds, zone.zone_name),
                 &cached.fractions);
    cached.layout = serial_;
    cached.zone_generation = generation;
    cached.second = seconds;
  }
  // The noted positions are relative to the cached text, so they are shifted by what out already
  // held.
  const std::size_t base = out.size();
  out.append(cached.text);
  if (cached.fractions.empty()) return;
  char digits[9];
  NanosecondDigits(nanosecond, digits);
  for (const FractionSlot& slot : cached.fractions) {
    // Digits past the ninth are zeros already. As many characters go in as come out, so later
    // positions stay valid: in "02:11:12.000" the slot is at 9 and its three digits become "345".
    const std::size_t used = slot.digits < 9 ? slot.digits : 9;
    out.replace(base + slot.at, used, digits, used);
  }
}

void TimeLayout::AppendUtc(std::string& out, std::chrono::system_clock::time_point t) const {
  std::int64_t seconds = 0;
  int nanosecond = 0;
  SplitTimePoint(t, seconds, nanosecond);
  // Offset and name are fixed here, so neither the local zone nor a cache is consulted.
  Append(out, CivilFromUnix(seconds, nanosecond, 0, "UTC"));
}

std::string TimeLayout::FormatLocal(std::chrono::system_clock::time_point t) const {
  std::string out;
  AppendLocal(out, t);
  return out;
}

std::string TimeLayout::FormatUtc(std::chrono::system_clock::time_point t) const {
  std::string out;
  AppendUtc(out, t);
  return out;
}

}  // namespace vantor
