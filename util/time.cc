/*
 * Turns instants into calendar fields and text, and back. An instant is a count of seconds from
 * 0001-01-01T00:00:00Z plus nanoseconds in 0 to 999999999; a zone offset travels with it but
 * changes how it is shown, not which instant it is. Parsing checks the text, then passes the
 * fields through FromCivil to FromInternal, where the nanoseconds are brought into range.
 * Formatting goes the other way through ToCivil. Both directions rest on the pair DaysFromCivil
 * and CivilFromDays, which undo each other.
 */
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include <quarndb/util/time.h>

namespace quarndb::util {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr int64_t kDaysYear1ToEpoch = kUnixToInternal / kSecondsPerDay;

// Rounds down where C++ division truncates toward zero, so times before an epoch fall on the right
// day: FloorDiv(-1, 86400) is -1, while -1 / 86400 is 0. `b` must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Wrapping arithmetic without undefined behaviour.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm), months 1..12.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years run from March here, which puts the leap day last; January and February count with the
  // year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  // Day of the March-based year, from 0. Five months from March have 153 days, so 1 April (mp 1)
  // gives (153 + 2) / 5 + 1 - 1 = 31.
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, 719468 the days from 0000-03-01 to 1970-01-01. For
  // 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term keeps day 146096, the final day
  // of a 400-year cycle, in year 399 instead of spilling into year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp 10 and 11 are January and February, which belong to the next civil year; the next line adds
  // that year back.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, as it indexes the table directly.
int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `s[pos]`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Written only once all digits have passed, so a failed call leaves `out` as it was.
  out = v;
  return true;
}

// Pads but never cuts: 7 at width 2 gives 07, and a five-digit year stays whole. `v` must not be
// negative, or the zeros would land before the minus sign.
void AppendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Error::New("cannot parse time \"" + std::string(text) + "\": " + std::string(reason));
}

}  // namespace

// Takes any `nsec` and carries whole seconds into `sec`: an `nsec` of -1 becomes one second less
// and 999999999. Compare needs this single form for each instant. Overflow of the seconds wraps.
Time Time::FromInternal(int64_t sec, int64_t nsec, int32_t offset_sec) {
  Time t;
  if (nsec < 0 || nsec >= kSecond) {
    sec = WrapAdd(sec, FloorDiv(nsec, kSecond));
    nsec -= FloorDiv(nsec, kSecond) * kSecond;
  }
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_sec;
  return t;
}

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset_sec) {
  return FromInternal(WrapAdd(sec, kUnixToInternal), nsec, offset_sec);
}

Time Time::FromCivil(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec,
                     int32_t offset_sec) {
  // Normalise the month first so the day count works on 1..12.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 13 becomes January of the next year, and month 0 December of the year before. Days and
  // clock fields need no such step, since they are added as plain counts: day 0 is the last day of
  // the previous month.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  const int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1) + kDaysYear1ToEpoch;
  const int64_t local = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{min} * 60 + sec;
  // The fields are local clock time, so the offset is subtracted to reach the instant: 02:00 at
  // +02:00 is 00:00 UTC.
  return FromInternal(local - offset_sec, nsec, offset_sec);
}

// The offset in force at this moment, which can differ from the one in force on another date under
// daylight saving. Falls back to 0 when the lookup fails.
int32_t Time::LocalOffset() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return FromUnix(FloorDiv(ns, kSecond), ns - FloorDiv(ns, kSecond) * kSecond, LocalOffset());
}

Time Time::NowUTC() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return FromUnix(FloorDiv(ns, kSecond), ns - FloorDiv(ns, kSecond) * kSecond, 0);
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  int year, month, day, hour, min, sec;
  // The shortest valid text is 19 characters up to the seconds plus a Z. This length check comes
  // first because it keeps the fixed indexes, up to text[19], within the text.
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, min) ||
      text[16] != ':' || !Digits(text, 17, 2, sec)) {
    return ParseError(text, "not of the form YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)");
  }
  if (month < 1 || month > 12) return ParseError(text, "month out of range");
  // Must follow the month check, because DaysIn indexes by month.
  if (day < 1 || day > DaysIn(year, month)) return ParseError(text, "day out of range");
  if (hour > 23) return ParseError(text, "hour out of range");
  if (min > 59) return ParseError(text, "minute out of range");
  if (sec > 59) return ParseError(text, "second out of range");
  size_t pos = 19;
  int64_t nsec = 0;
  if (text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = kSecond;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit is worth 100000000 ns, so .5 gives 500000000. After nine digits `scale` is
      // 1, and further digits are consumed but dropped.
      if (scale > 1) {
        scale /= 10;
        nsec += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return ParseError(text, "fraction of the second has no digits");
  }
  if (pos >= text.size()) return ParseError(text, "missing zone");
  int32_t offset = 0;
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om)) {
      return ParseError(text, "zone offset is not of the form +hh:mm or -hh:mm");
    }
    if (oh > 23 || om > 59) return ParseError(text, "zone offset out of range");
    // The sign covers hours and minutes together: -05:30 is -(18000 + 1800) = -19800.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return ParseError(text, "missing zone");
  }
  if (pos != text.size()) return ParseError(text, "extra text after the zone");
  return FromCivil(year, month, day, hour, min, sec, nsec, offset);
}

Time::Civil Time::ToCivil() const {
  // Seconds since year 1 in this zone, as days + seconds of day. Split before adding the
  // offset so instants near the ends of the range do not overflow.
  int64_t days = FloorDiv(sec_, kSecondsPerDay);
  int64_t sod = sec_ % kSecondsPerDay;  // not sec_ - days * 86400, which overflows near INT64_MIN
  if (sod < 0) sod += kSecondsPerDay;
  sod += offset_;
  // The offset can push the time into a neighbouring day: midnight at -3600 gives sod -3600, so
  // one day is taken off and sod becomes 82800, or 23:00.
  days += FloorDiv(sod, kSecondsPerDay);
  sod -= FloorDiv(sod, kSecondsPerDay) * kSecondsPerDay;
  Civil c{};
  CivilFromDays(days - kDaysYear1ToEpoch, c.year, c.month, c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  return c;
}

bool Time::YearInJSONRange() const {
  const int64_t y = ToCivil().year;
  return y >= 0 && y <= 9999;
}

std::string Time::FormatRFC3339() const {
  const Civil c = ToCivil();
  std::string out;
  out.reserve(35);
  if (c.year < 0) {
    // The sign is written apart from the digits so that year -1 comes out as -0001.
    out += '-';
    AppendPadded(out, -c.year, 4);
  } else {
    AppendPadded(out, c.year, 4);
  }
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += 'T';
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
  if (nsec_ != 0) {
    std::string frac;
    // All nine places are written before trailing zeros go, so 1000 ns becomes 000001000 and then
    // 000001. A nonzero value leaves at least one digit.
    AppendPadded(frac, nsec_, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_ / 60;  // whole minutes, as the text form allows
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    AppendPadded(out, off / 60, 2);
    out += ':';
    AppendPadded(out, off % 60, 2);
  }
  return out;
}

Time Time::Add(int64_t d) const {
  int64_t dsec = d / kSecond;
  // The remainder has the sign of `d`, so the sum lies between -999999999 and 1999999998 and one
  // carry or borrow is enough.
  int64_t nsec = nsec_ + d % kSecond;
  if (nsec >= kSecond) {
    ++dsec;
    nsec -= kSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kSecond;
  }
  Time t = *this;
  t.sec_ = WrapAdd(sec_, dsec);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::In(int32_t offset_sec) const {
  Time t = *this;
  t.offset_ = offset_sec;
  return t;
}

int64_t Time::Unix() const { return WrapAdd(sec_, -kUnixToInternal); }

// The offset takes no part, so 10:00Z and 12:00+02:00 compare equal.
int Time::Compare(const Time& o) const {
  if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}

}  // namespace quarndb::util
