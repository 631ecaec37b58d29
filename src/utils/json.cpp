/*
 * Appends JSON text to a caller's string, and parses text into Boost.JSON values. Serialize starts
 * an empty buffer and hands it to AppendValue, which recurses through arrays and objects and
 * leaves strings to AppendString and floats to AppendDouble. Because these pieces append to any
 * buffer, other writers can use them one by one. No state is kept between calls.
 */
#include "utils/json.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace norvane::utils::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of a valid UTF-8 sequence at s[i], or 0 when invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    // The bound is tested first, so a sequence cut off by the end of s counts as invalid instead
    // of being read past the end.
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong two-byte forms, so they fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // E0 followed by 80..9F would spell a value below U+0800 in three bytes, an overlong form; the
    // F0 test below does the same for values below U+10000.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && c1 < 0x90) return 0;
    // F4 90 and up would lie beyond U+10FFFF, the last code point.
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, WriteOptions opt) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool plain = c >= 0x20 && c != '"' && c != '\\' && !(opt.escape_html && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      ++i;
      start = i;
      continue;
    }
    std::size_t n = Utf8Len(s, i);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.substr(start, i - start));
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    // Not representable in JSON; written as null rather than as broken text.
    out += "null";
    return;
  }
  // Fixed form is used only from 1e-6 to below 1e21 (and for zero), so the shortest round-trip
  // text fits in 64 bytes in either form and r.ec is not consulted.
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of the scientific branch, which would write it as 0e+00.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, const bj::value& v, WriteOptions opt) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += fmt::format_int(v.get_int64()).c_str(); break;
    case bj::kind::uint64: out += fmt::format_int(v.get_uint64()).c_str(); break;
    case bj::kind::double_: AppendDouble(out, v.get_double()); break;
    case bj::kind::string: AppendString(out, v.get_string(), opt); break;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e, opt);
      }
      out += ']';
      break;
    }
    case bj::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, kv.key(), opt);
        out += ':';
        AppendValue(out, kv.value(), opt);
      }
      out += '}';
      break;
    }
  }
}

std::string Serialize(const bj::value& v, WriteOptions opt) {
  std::string out;
  AppendValue(out, v, opt);
  return out;
}

Result<bj::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  bj::parse_options po;
  // Boost.JSON stops at a depth of 32 by default; this admits up to 64, and deeper text fails
  // through ec.
  po.max_depth = 64;
  bj::value v = bj::parse(text, ec, {}, po);
  if (ec) {
    // Only zero-length text gets this message; text of nothing but whitespace takes the general
    // one below.
    if (text.empty()) return Fail("unexpected end of JSON input");
    return Fail(fmt::format("invalid JSON: {}", ec.message()));
  }
  return v;
}

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

// src stays unchanged. Merging {"a":{"y":2}} into {"a":{"x":1}} gives {"a":{"x":1,"y":2}}, while
// {"a":null} replaces the whole object with null. Arrays are replaced, not joined.
void MergeInto(bj::object& dst, const bj::object& src) {
  for (const auto& kv : src) {
    auto* existing = dst.if_contains(kv.key());
    if (existing && existing->is_object() && kv.value().is_object()) {
      MergeInto(existing->get_object(), kv.value().get_object());
    } else {
      // For a missing key, operator[] first inserts a null at the end; an existing key keeps its
      // place in the order.
      dst[kv.key()] = kv.value();
    }
  }
}

}  // namespace norvane::utils::json
