/*
 * Converts times and durations to and from text with its own calendar arithmetic, asking the C
 * library for the local zone's offset. Formatting splits a time into seconds and nanoseconds,
 * shifts it by the offset and turns the day count into a date; parsing checks fixed positions and
 * runs the inverse conversion. The one state kept between calls is a per-thread cache of the last
 * offset. Durations are summed in floating point when parsed and split by integer division when
 * written.
 */
#include "utils/time.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <fmt/format.h>

namespace norvane::utils {

namespace {

// Civil date (proleptic Gregorian) of a count of days since 1970-01-01.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01: with years starting in March the leap day comes last, and 400
  // years always have 146097 days. Day 0 becomes 719468, which is era 4, day 135080 of it, year
  // 369, day 306 of that year, and so 1970-01-01.
  z += 719468;
  // Subtracting 146096 first makes the division round down for negative days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year within the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, so their calendar year is one higher.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Rounds down where plain division rounds toward zero: -1 second belongs to day -1, not day 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The local zone's offset at a Unix second. Zone offsets change only on
// quarter hours, so each thread keeps the offset of the last quarter hour it
// asked about instead of calling localtime_r (and its lock) for every time;
// a change of TZ (as tests make) starts afresh.
long LocalOffset(std::int64_t secs) {
  // No real time gives this value, so a thread's first call always asks the system.
  thread_local std::int64_t bucket = INT64_MIN;
  thread_local long offset = 0;
  thread_local std::string zone;
  const char* tz = std::getenv("TZ");
  // An unset TZ is kept as a single NUL, which no environment value can contain, so it differs
  // from an empty one.
  std::string_view now_zone = tz ? std::string_view(tz) : std::string_view("\0", 1);
  std::int64_t b = FloorDiv(secs, 900);
  if (b != bucket || now_zone != zone) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    offset = tm.tm_gmtoff;
    bucket = b;
    zone = now_zone;
  }
  return offset;
}

// Writes from the right with leading zeros, 7 in width 2 as "07", and returns the position after
// the field. Digits beyond the width are lost.
char* Put(char* p, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

std::string Format(TimePoint t, bool utc) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1000000000;
  std::int64_t rem = ns_total % 1000000000;
  // Before 1970 the remainder is negative: -1 ns becomes second -1 plus 999999999 ns.
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  auto nanos = static_cast<unsigned>(rem);
  long offset = utc ? 0 : LocalOffset(secs);
  std::int64_t local = secs + offset;
  std::int64_t days = FloorDiv(local, 86400);
  // Rounding the day down keeps this within 0 to 86399, also before 1970.
  auto sod = static_cast<unsigned>(local - days * 86400);
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Nanoseconds since 1970 in 64 bits reach only the years 1677 to 2262, so
  // the year always has four digits.
  char buf[40];
  char* p = Put(buf, static_cast<unsigned>(y), 4);
  *p++ = '-';
  p = Put(p, m, 2);
  *p++ = '-';
  p = Put(p, d, 2);
  *p++ = 'T';
  p = Put(p, sod / 3600, 2);
  *p++ = ':';
  p = Put(p, sod / 60 % 60, 2);
  *p++ = ':';
  p = Put(p, sod % 60, 2);
  if (nanos != 0) {
    *p++ = '.';
    char* frac = p;
    // Nine digits, then trailing zeros go: 500000000 ends as ".5". The value is not zero, so a
    // digit remains.
    p = Put(p, nanos, 9);
    while (p > frac && p[-1] == '0') --p;
  }
  // A local zone that stands at offset zero is written as "Z" too.
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    // The sign is already written, so the division works on the magnitude: -12600 gives "-03:30".
    auto a = static_cast<unsigned>(offset < 0 ? -offset : offset);
    p = Put(p, a / 3600, 2);
    *p++ = ':';
    p = Put(p, a % 3600 / 60, 2);
  }
  return std::string(buf, p);
}

// Fails past the end of the text instead of reading there, and sets out only on success.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as 11; the -3 wraps in unsigned arithmetic and still
  // gives the right month. 1970-01-01 gives day 306 of year 1969, the inverse of CivilFromDays.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) { return Format(t, false); }
std::string FormatRFC3339NanoUTC(TimePoint t) { return Format(t, true); }

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\" as RFC 3339: invalid format", s)); };
  int Y, M, D, h, m, sec;
  // The length test comes before the first direct index; the shortest valid text, ending in "Z",
  // has 20 characters.
  if (!Digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return bad();
  // Second 60 is allowed for leap seconds and comes out as the first second of the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but cut off, not rounded.
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    // Scales short fractions to nanoseconds: ".5" is 5, then eight more zeros.
    for (std::size_t k = pos - start; k < 9; ++k) nanos *= 10;
  }
  if (pos >= s.size()) return bad();
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::int64_t days = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  // A zone ahead of UTC has a positive offset, so it is subtracted: 12:00+02:00 is 10:00 UTC.
  std::int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - offset;
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

std::string FormatDuration(Duration d) {
  // Mirrors the platform's own duration text: largest units first, fractional
  // seconds, and ns/µs/ms below one second.
  std::int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating the smallest 64-bit value would overflow, so one is added first and given back in
  // unsigned arithmetic.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  std::string out;
  auto frac = [](std::uint64_t value, int prec, std::string& digits) {
    // digits: value / 10^prec with trailing zeros of the fraction dropped
    std::uint64_t pow = 1;
    for (int i = 0; i < prec; ++i) pow *= 10;
    std::uint64_t ip = value / pow, fp = value % pow;
    digits = std::to_string(ip);
    if (fp) {
      // Padding keeps the zeros after the point: 1050 with precision 3 gives "1.05", not "1.5".
      std::string f = fmt::format("{:0{}}", fp, prec);
      while (!f.empty() && f.back() == '0') f.pop_back();
      digits += "." + f;
    }
  };
  if (u < 1000000000ULL) {
    std::string digits;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      frac(u, 3, digits);
      out = digits + "\xC2\xB5s";
    } else {
      frac(u, 6, digits);
      out = digits + "ms";
    }
  } else {
    std::uint64_t secs = u / 1000000000ULL;
    std::uint64_t nanos = u % 1000000000ULL;
    std::string s = std::to_string(secs % 60);
    if (nanos) {
      std::string f = fmt::format("{:09}", nanos);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    s += "s";
    // Larger units go in front and smaller ones stay even when zero: 5400 seconds gives "1h30m0s".
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      std::uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("time: invalid duration \"{}\"", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double num = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      num = num * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        num += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "5.s" pass, ".s" does not.
    if (!any) return bad();
    s.remove_prefix(i);
    std::size_t j = 0;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    // Nanoseconds per unit. Microseconds have three spellings because the micro letter exists as
    // two different characters.
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Fail(fmt::format("time: missing unit in duration \"{}\"", text));
    else return Fail(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, text));
    total += num * mult;
    // Tested after each term, so the rounding and the cast below get a value that fits 64 bits.
    if (total > 9.2233720368547758e18L) return bad();
  }
  auto ns = static_cast<std::int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

}  // namespace norvane::utils
