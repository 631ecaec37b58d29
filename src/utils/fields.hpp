#pragma once
// Field descriptors: a record lists its fields once, with their JSON keys and
// marks, and the same list drives JSON encoding and decoding, the removal of
// log-hidden fields from logs, and (in the configuration) flags and
// commented TOML.
//
//   struct Settings {
//     std::string log_level;
//     utils::FloatSeconds timeout;
//     static constexpr auto Fields() {
//       return std::make_tuple(utils::Field("log_level", &Settings::log_level),
//                              utils::Field("timeout", &Settings::timeout, {.omit_empty = true}));
//     }
//   };
//
// Decoding follows the service's rules: a key matches a field's JSON key
// exactly or, failing that, ignoring case; unknown keys are ignored; absent
// keys leave the field as it is; a JSON value of the wrong kind is an error.
//
// A field with an empty key that holds a described record is embedded: its
// own fields sit in the parent's object, as if declared there.

#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "utils/time.hpp"

namespace norvane::utils {

struct FieldTags {
  bool log_hidden = false;  // never written to a log
  bool omit_empty = false;  // left out of JSON when empty / zero
  // Used by the configuration's flags and TOML.
  std::string_view flag = {};     // flag name; the JSON key when empty
  std::string_view help = {};     // help text
  std::string_view def = {};      // default value as text
  std::string_view options = {};  // allowed values, comma separated
  bool internal = false;          // hidden flag unless internal flags are shown
  bool no_flag = false;           // no flag at all
  // TOML key, optionally followed by ",omitempty"; empty: not written to TOML.
  std::string_view toml = {};
};

template <typename C, typename M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  FieldTags tags;
};

template <typename C, typename M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*member, FieldTags tags = {}) {
  return FieldDesc<C, M>{key, member, tags};
}

template <typename T>
concept Described = requires { T::Fields(); };

// Types that encode and decode themselves:
//   boost::json::value ToJSON() const;
//   static Result<T> FromJSON(const boost::json::value&);
template <typename T>
concept SelfEncoding = requires(const T& t) {
  { t.ToJSON() } -> std::convertible_to<boost::json::value>;
};
template <typename T>
concept SelfDecoding = requires(const boost::json::value& v) {
  { T::FromJSON(v) } -> std::same_as<Result<T>>;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// ---- encoding ----------------------------------------------------------

template <typename T>
boost::json::value ToJSONValue(const T& v);

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, FloatSeconds>) return v.IsZero();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, boost::json::value>) return v.is_null();
  else if constexpr (std::is_same_v<T, boost::json::object>) return v.empty();
  else return false;
}

template <Described T>
boost::json::object ToJSONObject(const T& rec) {
  boost::json::object obj;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = rec.*(f.member);
              if constexpr (Described<std::remove_cvref_t<decltype(m)>>) {
                if (f.key.empty()) {
                  for (auto& kv : ToJSONObject(m)) obj[kv.key()] = std::move(kv.value());
                  return;
                }
              }
              if (f.tags.omit_empty && IsEmptyValue(m)) return;
              obj[f.key] = ToJSONValue(m);
            }(),
            ...);
      },
      T::Fields());
  return obj;
}

template <typename T>
boost::json::value ToJSONValue(const T& v) {
  if constexpr (SelfEncoding<T>) return v.ToJSON();
  else if constexpr (Described<T>) return ToJSONObject(v);
  else if constexpr (std::is_same_v<T, bool>) return boost::json::value(v);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return boost::json::value(static_cast<std::int64_t>(v));
  else if constexpr (std::is_integral_v<T>) return boost::json::value(static_cast<std::uint64_t>(v));
  else if constexpr (std::is_same_v<T, float>) {
    // A float32 is written from its shortest decimal form, as the service does.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return boost::json::value(std::strtod(std::string(buf, r.ptr).c_str(), nullptr));
  } else if constexpr (std::is_floating_point_v<T>) return boost::json::value(static_cast<double>(v));
  else if constexpr (std::is_same_v<T, FloatSeconds>) return ToJSONValue(v.value);
  else if constexpr (std::is_same_v<T, std::string>) return boost::json::value(v);
  else if constexpr (std::is_same_v<T, boost::json::value>) return v;
  else if constexpr (std::is_same_v<T, boost::json::object>) return boost::json::value(v);
  else if constexpr (std::is_same_v<T, boost::json::array>) return boost::json::value(v);
  else if constexpr (std::is_same_v<T, TimePoint>) return boost::json::value(FormatRFC3339Nano(v));
  else if constexpr (IsOptional<T>::value) return v ? ToJSONValue(*v) : boost::json::value(nullptr);
  else if constexpr (IsVector<T>::value) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToJSONValue(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    boost::json::object o;
    for (const auto& [k, e] : v) o[k] = ToJSONValue(e);
    return o;
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this type");
  }
}

// ---- decoding ----------------------------------------------------------

template <typename T>
Result<void> FromJSONValue(const boost::json::value& v, T& out, std::string_view where);

namespace detail {

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

inline Error TypeMismatch(const boost::json::value& v, std::string_view where, std::string_view want) {
  return Error::Kinded("*json.UnmarshalTypeError",
                       fmt::format("json: cannot unmarshal {} into field {} of type {}", json::KindName(v), where, want));
}

inline Error NumberMismatch(double d, std::string_view where, std::string_view want) {
  return Error::Kinded("*json.UnmarshalTypeError",
                       fmt::format("json: cannot unmarshal number {} into field {} of type {}", d, where, want));
}

template <typename T>
std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return "integer";
  else if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, FloatSeconds>) return "number";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (IsVector<T>::value) return "array";
  else return "object";
}

// The value under key: exact match first, then case-insensitive.
inline const boost::json::value* Lookup(const boost::json::object& o, std::string_view key) {
  if (auto* p = o.if_contains(key)) return p;
  for (const auto& kv : o)
    if (EqualFold(kv.key(), key)) return &kv.value();
  return nullptr;
}

}  // namespace detail

template <Described T>
Result<void> FromJSONObject(const boost::json::value& v, T& rec, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(detail::TypeMismatch(v, where, "object"));
  const auto& o = v.get_object();
  Result<void> res;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!res) return;
              if constexpr (Described<std::remove_cvref_t<decltype(rec.*(f.member))>>) {
                if (f.key.empty()) {
                  res = FromJSONObject(v, rec.*(f.member), where);
                  return;
                }
              }
              const auto* fv = detail::Lookup(o, f.key);
              if (!fv) return;
              std::string sub = where.empty() ? std::string(f.key) : fmt::format("{}.{}", where, f.key);
              res = FromJSONValue(*fv, rec.*(f.member), sub);
            }(),
            ...);
      },
      T::Fields());
  return res;
}

template <typename T>
Result<void> FromJSONValue(const boost::json::value& v, T& out, std::string_view where) {
  using detail::TypeMismatch;
  if constexpr (SelfDecoding<T>) {
    auto r = T::FromJSON(v);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return {};
  } else if constexpr (Described<T>) {
    return FromJSONObject(v, out, where);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    auto r = FromJSONValue(v, inner, where);
    if (!r) return r;
    out = std::move(inner);
    return {};
  } else {
    // Null leaves non-pointer fields unchanged.
    if (v.is_null()) return {};
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return Fail(TypeMismatch(v, where, "bool"));
      out = v.get_bool();
    } else if constexpr (std::is_integral_v<T>) {
      if (v.is_int64()) {
        auto x = v.get_int64();
        if (x < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (x > 0 && static_cast<std::uint64_t>(x) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
          return Fail(TypeMismatch(v, where, "integer"));
        out = static_cast<T>(x);
      } else if (v.is_uint64()) {
        auto x = v.get_uint64();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return Fail(TypeMismatch(v, where, "integer"));
        out = static_cast<T>(x);
      } else if (v.is_double()) {
        double d = v.get_double();
        if (std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
            d > static_cast<double>(std::numeric_limits<T>::max()))
          return Fail(TypeMismatch(v, where, "integer"));
        out = static_cast<T>(d);
      } else {
        return Fail(TypeMismatch(v, where, "integer"));
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return Fail(TypeMismatch(v, where, "number"));
      const double d = v.to_number<double>();
      // Narrowing a value the type cannot hold is undefined: refuse it.
      if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max()))
        return Fail(detail::NumberMismatch(d, where, "number"));
      out = static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, FloatSeconds>) {
      if (!v.is_number()) return Fail(TypeMismatch(v, where, "number"));
      const double d = v.to_number<double>();
      // Spans a float cannot hold cannot be narrowed (ToDuration clamps the
      // rest). Negative spans have their meanings (a deadline already passed,
      // a wait without limit).
      if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        return Fail(detail::NumberMismatch(d, where, "float32"));
      out.value = static_cast<float>(d);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return Fail(TypeMismatch(v, where, "string"));
      out = std::string(v.get_string());
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
      if (!v.is_object()) return Fail(TypeMismatch(v, where, "object"));
      out = v.get_object();
    } else if constexpr (std::is_same_v<T, boost::json::array>) {
      if (!v.is_array()) return Fail(TypeMismatch(v, where, "array"));
      out = v.get_array();
    } else if constexpr (std::is_same_v<T, TimePoint>) {
      if (!v.is_string()) return Fail(TypeMismatch(v, where, "time"));
      auto t = ParseRFC3339(v.get_string());
      if (!t) return Fail(t.error());
      out = *t;
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return Fail(TypeMismatch(v, where, "array"));
      T tmp;
      tmp.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) {
        typename T::value_type item{};
        auto r = FromJSONValue(e, item, where);
        if (!r) return r;
        tmp.push_back(std::move(item));
      }
      out = std::move(tmp);
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return Fail(TypeMismatch(v, where, "object"));
      T tmp;
      for (const auto& kv : v.get_object()) {
        typename T::mapped_type item{};
        auto r = FromJSONValue(kv.value(), item, where);
        if (!r) return r;
        tmp.emplace(std::string(kv.key()), std::move(item));
      }
      out = std::move(tmp);
    } else {
      static_assert(sizeof(T) == 0, "no JSON decoding for this type");
    }
    return {};
  }
}

// Decodes any JSON value into a new T (exact key first, then ignoring case;
// unknown keys ignored).
template <typename T>
Result<T> MapToStruct(const boost::json::value& v) {
  T out{};
  auto r = FromJSONValue(v, out, "");
  if (!r) return Fail(r.error());
  return out;
}

// Encodes a record and returns it as a JSON object.
template <typename T>
Result<boost::json::object> StructToMap(const T& v) {
  auto j = ToJSONValue(v);
  if (j.is_null()) return boost::json::object{};
  if (!j.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into a map", json::KindName(j)));
  return std::move(j.get_object());
}

// Visits each field descriptor of a record (for flags, TOML, log filtering).
template <Described T, typename Fn>
void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, T::Fields());
}

}  // namespace norvane::utils
