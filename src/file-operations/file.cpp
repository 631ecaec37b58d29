/*
 * Turns listing entries into JSON, either as a value tree or straight into text, and formats their
 * times. Both forms share one time formatter, which writes into a caller's 40-byte buffer and
 * returns the length without adding a terminating null. Key order and null handling must stay the
 * same in both forms, since the text has to equal the serialised value.
 */
#include "file-operations/file.hpp"

#include <array>
#include <charconv>

#include "utils/json.hpp"

namespace norvane::files {

namespace {

// RFC 3339 in UTC with trimmed fractional seconds, written without
// allocating: listings format one time per entry.
std::size_t FormatUTC(utils::TimePoint t, char* out) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1000000000;
  std::int64_t nanos = ns_total % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns splits into 0 s and
  // -1 ns, corrected to -1 s and 999999999 ns. The split into days below borrows in the same way.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  // Years run from March here, which puts the leap day last. For 1970-01-01, days is 719468: era
  // 4, doe 135080, yoe 369, doy 306 and mp 10, so day 1 and month 1, and the year 1969 is raised
  // to 1970.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  // The code below writes exactly four year digits, so other years go through the general
  // formatter, cut to 39 bytes to fit the callers' buffers.
  if (year < 0 || year > 9999) {
    std::string s = utils::FormatRFC3339NanoUTC(t);
    std::size_t n = std::min<std::size_t>(s.size(), 39);
    s.copy(out, n);
    return n;
  }
  auto put2 = [](char* p, std::int64_t v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  char* p = out;
  put2(p, year / 100);
  put2(p + 2, year % 100);
  p[4] = '-';
  put2(p + 5, month);
  p[7] = '-';
  put2(p + 8, day);
  p[10] = 'T';
  put2(p + 11, rem / 3600);
  p[13] = ':';
  put2(p + 14, (rem / 60) % 60);
  p[16] = ':';
  put2(p + 17, rem % 60);
  p += 19;
  if (nanos != 0) {
    *p++ = '.';
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    // The trimming stops because nanos was not zero: 120000000 leaves "12".
    int len = 9;
    while (digits[len - 1] == '0') --len;
    for (int i = 0; i < len; ++i) *p++ = digits[i];
  }
  *p++ = 'Z';
  return static_cast<std::size_t>(p - out);
}

}  // namespace

std::string FormatModifiedAt(utils::TimePoint t) {
  char buf[40];
  return std::string(buf, FormatUTC(t, buf));
}

bj::value File::ToJSON() const { return ToJSON(bj::storage_ptr()); }

bj::value File::ToJSON(bj::storage_ptr sp) const {
  bj::object o(sp);
  o.reserve(5);
  o.emplace("name", bj::string_view(name));
  o.emplace("type", bj::string_view(type));
  if (size) o.emplace("size", *size);
  else o.emplace("size", nullptr);
  if (modified_at) {
    char buf[40];
    o.emplace("modified_at", bj::string_view(buf, FormatUTC(*modified_at, buf)));
  } else {
    o.emplace("modified_at", nullptr);
  }
  o.emplace("read_only", read_only);
  return bj::value(std::move(o));
}

void File::AppendJSON(std::string& out) const {
  out += "{\"name\":";
  utils::json::AppendString(out, name);
  out += ",\"type\":";
  utils::json::AppendString(out, type);
  out += ",\"size\":";
  if (size) {
    char buf[24];
    // An int64 takes at most 20 characters, so the conversion cannot run out of room.
    auto r = std::to_chars(buf, buf + sizeof buf, *size);
    out.append(buf, r.ptr);
  } else {
    out += "null";
  }
  out += ",\"modified_at\":";
  if (modified_at) {
    char buf[40];
    out += '"';
    out.append(buf, FormatUTC(*modified_at, buf));
    out += '"';
  } else {
    out += "null";
  }
  out += read_only ? ",\"read_only\":true}" : ",\"read_only\":false}";
}

void Files::AppendJSON(std::string& out) const {
  if (!items) {
    out += "null";
    return;
  }
  // About 120 bytes per entry; one reservation instead of repeated growth.
  out.reserve(out.size() + 2 + items->size() * 120);
  out += '[';
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += ',';
    (*items)[i].AppendJSON(out);
  }
  out += ']';
}

bj::value Files::ToJSON() const { return ToJSON(bj::storage_ptr()); }

bj::value Files::ToJSON(bj::storage_ptr sp) const {
  if (!items) return bj::value(nullptr, sp);
  bj::array a(sp);
  a.reserve(items->size());
  // Children are built on the array's storage, so moving them in needs no copy.
  for (const auto& f : *items) a.push_back(f.ToJSON(sp));
  return bj::value(std::move(a));
}

}  // namespace norvane::files
