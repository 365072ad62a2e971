/// @file
/// Points in time: a count of seconds since 0001-01-01T00:00:00Z (signed 64-bit), nanoseconds
/// within that second, and the zone offset the time was read or made in. The zero Time is the
/// start of year 1 in UTC; the latest representable instant is INT64_MAX seconds plus 999999999
/// nanoseconds after it. Times compare as instants, whatever their zones.
///
/// Reading and writing use RFC 3339: 2023-12-18T14:06:05.5Z, 2024-01-01T02:00:00+02:00.
///
/// Thread-safety: a Time is a plain value; const operations may run concurrently.
#ifndef QUARNDB_UTIL_TIME_H_
#define QUARNDB_UTIL_TIME_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <quarndb/util/jsontype.h>
#include <quarndb/util/result.h>

namespace quarndb::util {

/// Seconds from 0001-01-01T00:00:00Z to the Unix epoch 1970-01-01T00:00:00Z.
inline constexpr int64_t kUnixToInternal = 62135596800;

///@{
/// A duration in nanoseconds.
inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000;
inline constexpr int64_t kMillisecond = 1000000;
inline constexpr int64_t kSecond = 1000000000;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;
///@}

/// A point in time with its zone offset (see the file comment).
class Time {
 public:
  /// The zero time: 0001-01-01T00:00:00Z.
  Time() = default;

  /// A time `sec` seconds after the start of year 1 (UTC) plus `nsec` nanoseconds (normalised
  /// into [0, 1e9)), shown in the zone `offset_sec` seconds east of UTC.
  static Time FromInternal(int64_t sec, int64_t nsec, int32_t offset_sec = 0);
  /// A time `sec` seconds after the Unix epoch plus `nsec` nanoseconds, in zone `offset_sec`.
  static Time FromUnix(int64_t sec, int64_t nsec, int32_t offset_sec = 0);
  /// The time of the given civil date and clock in the zone `offset_sec` (e.g. 3600 for +01:00).
  /// Out-of-range fields are normalised (month 13 is January of the next year, and so on).
  static Time FromCivil(int64_t year, int month, int day, int hour, int min, int sec,
                        int64_t nsec = 0, int32_t offset_sec = 0);
  /// The current time, in the local time zone.
  static Time Now();
  /// The current time in UTC. Unlike Now() it reads only the clock, never the time-zone
  /// database (nor the C library's lock around it), so it is cheap on hot paths.
  static Time NowUTC();
  /// The offset of the local time zone at the current moment, in seconds east of UTC.
  static int32_t LocalOffset();

  /// Reads RFC 3339 text: YYYY-MM-DDTHH:MM:SS, an optional fraction of the second ('.' and one
  /// or more digits; digits past the ninth are dropped), then 'Z' or a signed hh:mm offset.
  /// Errors: "cannot parse time \"<text>\": <reason>" for any other text, including out-of-range
  /// fields (month 13, February 30, hour 24, second 60, offset hour 24).
  [[nodiscard]] static Result<Time> ParseRFC3339(std::string_view text);

  /// RFC 3339 text with up to nine fraction digits, trailing zeros dropped (and the point when
  /// the fraction is zero); 'Z' when the offset is 0, else +hh:mm / -hh:mm. Years outside
  /// 0..9999 are written with as many digits as they need (and a '-' sign when negative); such
  /// text does not read back, see YearInJSONRange().
  std::string FormatRFC3339() const;

  /// Whether the year (in this time's zone) lies in 0..9999, the range the JSON form allows.
  bool YearInJSONRange() const;

  /// This time plus `d` nanoseconds (negative moves back), in the same zone. Wraps silently on
  /// overflow of the seconds count.
  Time Add(int64_t d) const;
  /// The same instant shown in the zone `offset_sec` seconds east of UTC.
  Time In(int32_t offset_sec) const;
  /// The same instant in UTC.
  Time UTC() const { return In(0); }

  /// Whether this is the zero time, the start of year 1 (in any zone).
  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  /// Seconds since the start of year 1, UTC.
  int64_t InternalSeconds() const { return sec_; }
  /// Seconds since the Unix epoch (may wrap for instants far from it).
  int64_t Unix() const;
  /// Nanoseconds within the second, in [0, 999999999].
  int32_t Nanosecond() const { return nsec_; }
  /// Zone offset in seconds east of UTC.
  int32_t Offset() const { return offset_; }

  /// Civil fields in this time's zone.
  struct Civil {
    int64_t year;  ///< the year
    ///@{
    /// Month 1 to 12, day 1 to 31, hour 0 to 23, minute and second 0 to 59.
    int month, day, hour, minute, second;
    ///@}
  };
  /// The civil date and clock of this time in its own zone.
  Civil ToCivil() const;

  ///@{
  /// Instant comparisons; the zone plays no part.
  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  bool Equal(const Time& o) const { return Compare(o) == 0; }
  int Compare(const Time& o) const;
  ///@}

  /// Equality is instant equality (like Equal), so 10:00Z == 12:00+02:00.
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }

 private:
  int64_t sec_ = 0;     ///< seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;    ///< [0, 1e9)
  int32_t offset_ = 0;  ///< seconds east of UTC
};

///@{
/// JSON form: a string holding FormatRFC3339(). Encoding a time whose year lies outside 0..9999
/// throws (EncodeJSON turns that into its error); decoding accepts exactly what ParseRFC3339
/// reads and throws the JSON type's other_error otherwise (DecodeJSON turns that into its
/// error). For any nlohmann JSON type (util/jsontype.h).
template <JSONType J>
void to_json(J& j, const Time& t) {
  if (!t.YearInJSONRange()) {
    throw std::out_of_range("cannot encode time: year outside of range [0,9999]");
  }
  j = t.FormatRFC3339();
}
template <JSONType J>
void from_json(const J& j, Time& t) {
  if (!j.is_string()) {
    throw J::other_error::create(
        501, "cannot read a time from a JSON " + std::string(j.type_name()), &j);
  }
  Result<Time> r = Time::ParseRFC3339(j.template get_ref<const typename J::string_t&>());
  if (!r.ok()) throw J::other_error::create(501, r.error().message(), &j);
  t = *r;
}
///@}

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_TIME_H_
