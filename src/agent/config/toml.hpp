#pragma once
// Commented TOML from field descriptors, and TOML read into JSON.
//
// Every field with a TOML key becomes a block: its help text as "# " comment
// lines, "# Default: ..." and "# Options: a, b" when it has them, then the
// key and its value. Blocks are separated by a blank line. A text holding a
// newline (a PEM key) is written as a multi-line literal string so it stays
// readable; everything else goes through a TOML writer, so the file is valid
// TOML that reads back to the same values.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/config/config_time.hpp"
#include "utils/error.hpp"
#include "utils/fields.hpp"

namespace norvane::agent {

// One field's value, reduced to what the TOML writer needs.
struct TomlFieldValue {
  enum class Kind { kBool, kInt, kInt64, kFloat, kString, kDateTime, kOther };
  Kind kind = Kind::kOther;
  // The value; date-times as RFC 3339 text.
  boost::json::value json;
  // The zero value of its kind (zero, false, empty text, unset time).
  bool zero = false;
};

struct TomlFieldSpec {
  std::string_view toml_key;  // "key" or "key,omitempty"; empty or "-": not written
  std::string_view comment;
  std::string_view def;
  std::string_view options;  // comma separated
};

// Appends one field's block to out (nothing for fields not written).
utils::Result<void> MarshalFieldWithComment(const TomlFieldValue& value, const TomlFieldSpec& spec, std::string& out);

template <typename M>
TomlFieldValue ToTomlFieldValue(const M& v) {
  using K = TomlFieldValue::Kind;
  TomlFieldValue out;
  if constexpr (std::is_same_v<M, bool>) {
    out = {K::kBool, boost::json::value(v), !v};
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M> && sizeof(M) == 8) {
    out = {K::kInt64, boost::json::value(static_cast<std::int64_t>(v)), v == 0};
  } else if constexpr (std::is_integral_v<M>) {
    out = {K::kInt, utils::ToJSONValue(v), v == 0};
  } else if constexpr (std::is_floating_point_v<M>) {
    out = {K::kFloat, boost::json::value(static_cast<double>(v)), v == 0};
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = {K::kString, boost::json::value(v), v.empty()};
  } else if constexpr (std::is_same_v<M, Timestamp>) {
    out = {K::kDateTime, v.ToJSON(), v.IsZero()};
  } else {
    out = {K::kOther, utils::ToJSONValue(v), utils::IsEmptyValue(v)};
  }
  return out;
}

// The commented TOML text of a described record, fields in declaration order.
template <utils::Described T>
utils::Result<std::string> MarshalTOMLWithComments(const T& rec) {
  std::string out;
  utils::Result<void> res;
  bool first = true;
  utils::ForEachField<T>([&](const auto& f) {
    if (!res) return;
    std::string block;
    TomlFieldSpec spec{f.tags.toml, f.tags.help, f.tags.def, f.tags.options};
    if (!spec.toml_key.empty() && spec.toml_key != "-") {
      res = MarshalFieldWithComment(ToTomlFieldValue(rec.*(f.member)), spec, block);
      if (!res) return;
    }
    if (!block.empty()) {
      if (!first) out += '\n';
      out += block;
    }
    first = false;
  });
  if (!res) return utils::Fail(res.error());
  return out;
}

// Parses a TOML document into a JSON object: tables become objects, date-
// times RFC 3339 text (local ones without an offset), dates "YYYY-MM-DD",
// times "HH:MM:SS". Errors name the line and column.
utils::Result<boost::json::object> ParseTOMLToJSON(std::string_view text);

}  // namespace norvane::agent
