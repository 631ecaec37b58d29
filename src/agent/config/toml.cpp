/*
 * Converts in two directions between JSON values and TOML. For writing, a field's value goes
 * through a one-entry TOML table and the library's formatter, with its comment lines put in front;
 * multi-line text bypasses the formatter. For reading, the parsed tree is walked recursively into
 * a JSON object, with dates and times turned into text. Library exceptions from parsing are turned
 * into error results.
 */
#include "agent/config/toml.hpp"

// The only translation unit that includes the TOML library (it is large).
#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <sstream>

namespace norvane::agent {

namespace {

using utils::Fail;
using utils::Result;

// The pieces are views into s. Empty text gives one empty line, and text ending in a newline gives
// a last empty line.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// A text that a multi-line literal string reproduces exactly: no closing
// delimiter inside, no trailing quote next to it, and only tab and newline
// among the control characters (a carriage return may be normalised away by
// a reader).
bool FitsMultiLineLiteral(std::string_view s) {
  // A trailing quote would merge with the delimiter: "it'" would be followed by three more quotes,
  // four in a row.
  if (s.find("'''") != std::string_view::npos || s.ends_with('\'')) return false;
  // Read as unsigned so that UTF-8 bytes of 0x80 and above do not turn negative and count as
  // control characters.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
  return true;
}

bool IsBareKey(std::string_view k) {
  // TOML allows an empty key only in quotes.
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// The caller must have checked that the n characters exist and are digits; nothing is checked
// here.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}

// RFC 3339 text (as Timestamp writes it) to a TOML offset date-time.
Result<toml::date_time> DateTimeFromRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("toml: cannot write time \"{}\"", s)); };
  // The shortest form is 19 characters of date and time plus a one-character zone.
  if (s.size() < 20) return bad();
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (s[i] < '0' || s[i] > '9') return bad();
  toml::date d{Digits(s, 0, 4), Digits(s, 5, 2), Digits(s, 8, 2)};
  toml::time t{Digits(s, 11, 2), Digits(s, 14, 2), Digits(s, 17, 2)};
  std::size_t pos = 19;
  if (s[pos] == '.') {
    std::uint32_t ns = 0;
    // Scales the fraction to nanoseconds. For ".25", ns is 25 after two digits and seven more
    // multiplications by ten give 250000000. Digits past the ninth are read but dropped, not
    // rounded.
    std::size_t n = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n)
      if (n < 9) ns = ns * 10 + static_cast<std::uint32_t>(s[pos] - '0');
    for (; n < 9; ++n) ns *= 10;
    t.nanosecond = ns;
  }
  // A zone is required; text that ends after the seconds or the fraction is refused.
  if (pos >= s.size()) return bad();
  toml::time_offset off{};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size()) {
    // The offset is kept as signed minutes: "+05:30" gives 330 and "-05:30" gives -330.
    int mins = Digits(s, pos + 1, 2) * 60 + Digits(s, pos + 4, 2);
    off.minutes = static_cast<std::int16_t>(s[pos] == '-' ? -mins : mins);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  return toml::date_time{d, t, off};
}

// Declared ahead because these overloads and the template below call each other for nested arrays
// and objects.
Result<void> JSONToNode(const boost::json::value& v, toml::array& arr);
Result<void> JSONToNode(const boost::json::value& v, toml::table& tbl, std::string_view key);

// Converts one value and hands it to insert, which decides where it goes, so arrays and tables
// share the same rules. Containers are filled completely before they are inserted; an error inside
// one leaves it out of its parent.
template <typename Insert>
Result<void> JSONToNodeWith(const boost::json::value& v, Insert&& insert) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      insert(v.get_bool());
      return {};
    case boost::json::kind::int64:
      insert(v.get_int64());
      return {};
    case boost::json::kind::uint64:
      // TOML integers are signed 64-bit here, so anything above INT64_MAX is refused rather than
      // wrapped.
      if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return Fail("toml: integer out of range");
      insert(static_cast<std::int64_t>(v.get_uint64()));
      return {};
    case boost::json::kind::double_:
      insert(v.get_double());
      return {};
    case boost::json::kind::string:
      insert(std::string(v.get_string()));
      return {};
    case boost::json::kind::array: {
      toml::array a;
      for (const auto& e : v.get_array())
        if (auto r = JSONToNode(e, a); !r) return r;
      insert(std::move(a));
      return {};
    }
    case boost::json::kind::object: {
      toml::table t;
      t.is_inline(true);  // keeps the field on its one line
      for (const auto& kv : v.get_object())
        if (auto r = JSONToNode(kv.value(), t, kv.key()); !r) return r;
      insert(std::move(t));
      return {};
    }
    case boost::json::kind::null:
      // TOML has no null, so one anywhere inside a value fails the whole field.
      return Fail("toml: cannot write a null value");
  }
  return Fail("toml: unsupported value");
}

Result<void> JSONToNode(const boost::json::value& v, toml::array& arr) {
  return JSONToNodeWith(v, [&](auto&& x) { arr.push_back(std::forward<decltype(x)>(x)); });
}

Result<void> JSONToNode(const boost::json::value& v, toml::table& tbl, std::string_view key) {
  return JSONToNodeWith(v, [&](auto&& x) { tbl.insert_or_assign(key, std::forward<decltype(x)>(x)); });
}

// Renders one key and value as text ending in exactly one newline. The formatter quotes the key
// where needed, so callers pass it raw.
Result<std::string> RenderKeyValue(std::string_view key, const TomlFieldValue& value) {
  toml::table tbl;
  if (value.kind == TomlFieldValue::Kind::kDateTime) {
    if (!value.json.is_string()) return Fail("toml: a date-time must be RFC 3339 text");
    auto dt = DateTimeFromRFC3339(value.json.get_string());
    if (!dt) return Fail(dt.error());
    tbl.insert_or_assign(key, *dt);
  } else if (auto r = JSONToNode(value.json, tbl, key); !r) {
    return Fail(r.error());
  }
  std::ostringstream os;
  os << toml::toml_formatter(tbl, toml::format_flags::allow_literal_strings | toml::format_flags::allow_unicode_strings);
  std::string line = os.str();
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  return line;
}

std::string TwoDigits(int v) { return fmt::format("{:02}", v); }

std::string FormatTime(const toml::time& t) {
  std::string s = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  // Whole seconds get no fraction. 250000000 becomes "250000000", is trimmed to "25" and is
  // written as ".25"; the trimming stops because the number is not zero.
  if (t.nanosecond) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    s += '.' + frac;
  }
  return s;
}

std::string FormatDate(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

// Handles each node type in turn and recurses into tables and arrays. A nan or inf passes through
// as a double here; LoadConfig rejects it later.
boost::json::value NodeToJSON(const toml::node& n) {
  if (auto* t = n.as_table()) {
    boost::json::object o;
    for (const auto& [k, v] : *t) o[std::string(k.str())] = NodeToJSON(v);
    return o;
  }
  if (auto* a = n.as_array()) {
    boost::json::array out;
    for (const auto& e : *a) out.push_back(NodeToJSON(e));
    return out;
  }
  if (auto* s = n.as_string()) return boost::json::value(s->get());
  if (auto* i = n.as_integer()) return boost::json::value(i->get());
  if (auto* f = n.as_floating_point()) return boost::json::value(f->get());
  if (auto* b = n.as_boolean()) return boost::json::value(b->get());
  if (auto* d = n.as_date()) return boost::json::value(FormatDate(d->get()));
  if (auto* t = n.as_time()) return boost::json::value(FormatTime(t->get()));
  if (auto* dt = n.as_date_time()) {
    const auto& v = dt->get();
    std::string s = FormatDate(v.date) + 'T' + FormatTime(v.time);
    // A local date-time has no offset and gets no suffix, which keeps it distinct from UTC.
    if (v.offset) {
      int m = v.offset->minutes;
      if (m == 0) {
        s += 'Z';
      } else {
        s += m < 0 ? '-' : '+';
        // The sign is written first and removed, since division and remainder of a negative number
        // would both carry it: -330 becomes "-", then 330 / 60 = 5 and 330 % 60 = 30, so "-05:30".
        if (m < 0) m = -m;
        s += TwoDigits(m / 60) + ':' + TwoDigits(m % 60);
      }
    }
    return boost::json::value(s);
  }
  return nullptr;
}

}  // namespace

Result<void> MarshalFieldWithComment(const TomlFieldValue& value, const TomlFieldSpec& spec, std::string& out) {
  if (spec.toml_key.empty() || spec.toml_key == "-") return {};
  std::string_view key = spec.toml_key;
  bool omit_empty = false;
  // Splits "port,omitempty" into the key "port" and its option. Only the first option after the
  // key is looked at.
  if (auto comma = key.find(','); comma != std::string_view::npos) {
    std::string_view rest = key.substr(comma + 1);
    omit_empty = rest.substr(0, rest.find(',')) == "omitempty";
    key = key.substr(0, comma);
  }
  // Returns before any comment is built, so an omitted field leaves no trace, and its default is
  // not written as a value.
  if (omit_empty && value.zero) return {};

  // Collected apart from out, so a failure further down leaves out unchanged.
  std::string block;
  if (!spec.comment.empty())
    for (auto line : SplitLines(spec.comment)) block += fmt::format("# {}\n", line);
  if (!spec.def.empty()) block += fmt::format("# Default: {}\n", spec.def);
  if (!spec.options.empty()) {
    std::string opts;
    std::string_view rest = spec.options;
    while (true) {
      // Puts a space after each comma: "a,b" becomes "a, b". The last item, with no comma after
      // it, ends the loop.
      auto comma = rest.find(',');
      opts += rest.substr(0, comma);
      if (comma == std::string_view::npos) break;
      opts += ", ";
      rest.remove_prefix(comma + 1);
    }
    block += fmt::format("# Options: {}\n", opts);
  }

  std::string key_text;
  if (IsBareKey(key)) {
    key_text = std::string(key);
  } else {
    // Quoted through the writer: render a dummy value and keep the key part.
    auto line = RenderKeyValue(key, TomlFieldValue{TomlFieldValue::Kind::kBool, boost::json::value(true), false});
    if (!line) return Fail(line.error());
    // Searches from the end because a quoted key may itself contain " = "; the dummy value "true"
    // does not.
    key_text = line->substr(0, line->rfind(" = "));
  }

  if (value.kind == TomlFieldValue::Kind::kString && value.json.is_string()) {
    std::string_view text = value.json.get_string();
    if (text.find('\n') != std::string_view::npos && FitsMultiLineLiteral(text)) {
      // TOML drops a newline directly after the opening quotes, so this one does not become part
      // of the text. The closing quotes follow the text with nothing between, for the same reason.
      block += key_text + " = '''\n";
      block += text;
      block += "'''\n";
      out += block;
      return {};
    }
  }

  // A copy, because a zero string or 64-bit integer is replaced by the field's default before it
  // is written.
  TomlFieldValue v = value;
  if (v.kind == TomlFieldValue::Kind::kString && v.zero && !spec.def.empty()) {
    v.json = boost::json::value(spec.def);
  } else if (v.kind == TomlFieldValue::Kind::kInt64 && v.zero && !spec.def.empty()) {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(spec.def.data(), spec.def.data() + spec.def.size(), n);
    // The default must be a number to its last character. "30" is used, while "30s" leaves the
    // zero in place.
    if (ec == std::errc() && p == spec.def.data() + spec.def.size()) v.json = boost::json::value(n);
  }
  auto line = RenderKeyValue(key, v);
  if (!line) return Fail(line.error());
  block += *line;
  out += block;
  return {};
}

Result<boost::json::object> ParseTOMLToJSON(std::string_view text) {
  try {
    toml::table tbl = toml::parse(text);
    auto v = NodeToJSON(tbl);
    return std::move(v.as_object());
  } catch (const toml::parse_error& e) {
    // The parse error has to be caught ahead of std::exception, its base class, or the position
    // would be lost.
    const auto& where = e.source().begin;
    return Fail(fmt::format("toml: line {}, column {}: {}", where.line, where.column, e.description()));
  } catch (const std::exception& e) {
    return Fail(fmt::format("toml: {}", e.what()));
  }
}

}  // namespace norvane::agent
