#pragma once
// Attribute values and attributes of structured log records.
//
// A Value is one of a small set of kinds that the handlers know how to write
// (strings, integers, floats, booleans, durations, times, errors, groups) or
// an arbitrary JSON value for everything else. Groups share their attribute
// list, so copying an attribute is cheap.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace norvane::utils::log {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

struct Attr;

class Value {
 public:
  // The order matches the alternatives of the variant below.
  enum class Kind : std::uint8_t { Any, String, Int64, Uint64, Float64, Bool, Duration, Time, Error, Group };

  // An "any" value holding JSON null.
  Value() = default;

  static Value OfString(std::string v) { return Value(Storage(std::in_place_index<1>, std::move(v))); }
  static Value OfInt64(std::int64_t v) { return Value(Storage(std::in_place_index<2>, v)); }
  static Value OfUint64(std::uint64_t v) { return Value(Storage(std::in_place_index<3>, v)); }
  static Value OfFloat64(double v) { return Value(Storage(std::in_place_index<4>, v)); }
  static Value OfBool(bool v) { return Value(Storage(std::in_place_index<5>, v)); }
  static Value OfDuration(std::chrono::nanoseconds v) { return Value(Storage(std::in_place_index<6>, v)); }
  static Value OfTime(TimePoint v) { return Value(Storage(std::in_place_index<7>, v)); }
  static Value OfError(utils::Error v) { return Value(Storage(std::in_place_index<8>, std::move(v))); }
  static Value OfGroup(std::vector<Attr> attrs);
  static Value OfAny(boost::json::value v) { return Value(Storage(std::in_place_index<0>, std::move(v))); }

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }

  // Accessors; each requires the matching kind.
  const boost::json::value& AsAny() const { return std::get<0>(v_); }
  const std::string& AsString() const { return std::get<1>(v_); }
  std::int64_t AsInt64() const { return std::get<2>(v_); }
  std::uint64_t AsUint64() const { return std::get<3>(v_); }
  double AsFloat64() const { return std::get<4>(v_); }
  bool AsBool() const { return std::get<5>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<6>(v_); }
  TimePoint AsTime() const { return std::get<7>(v_); }
  const utils::Error& AsError() const { return std::get<8>(v_); }
  const std::vector<Attr>& AsGroup() const;

  // True for an "any" value holding JSON null (the zero Value).
  bool IsNull() const { return v_.index() == 0 && std::get<0>(v_).is_null(); }

  // Same kind and same contents (errors compare by identity, groups deeply).
  bool Equal(const Value& other) const;

 private:
  using Storage = std::variant<boost::json::value, std::string, std::int64_t, std::uint64_t, double, bool,
                               std::chrono::nanoseconds, TimePoint, utils::Error,
                               std::shared_ptr<const std::vector<Attr>>>;
  explicit Value(Storage s) : v_(std::move(s)) {}

  Storage v_;
};

struct Attr {
  std::string key;
  Value value;

  Attr() = default;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}

  // An attribute that handlers leave out: empty key and null value.
  bool IsEmpty() const { return key.empty() && value.IsNull(); }
  bool Equal(const Attr& other) const { return key == other.key && value.Equal(other.value); }
};

inline Attr String(std::string key, std::string value) { return {std::move(key), Value::OfString(std::move(value))}; }
inline Attr Int(std::string key, std::int64_t value) { return {std::move(key), Value::OfInt64(value)}; }
inline Attr Int64(std::string key, std::int64_t value) { return {std::move(key), Value::OfInt64(value)}; }
inline Attr Uint64(std::string key, std::uint64_t value) { return {std::move(key), Value::OfUint64(value)}; }
inline Attr Float64(std::string key, double value) { return {std::move(key), Value::OfFloat64(value)}; }
inline Attr Bool(std::string key, bool value) { return {std::move(key), Value::OfBool(value)}; }
// Written as whole nanoseconds.
inline Attr Duration(std::string key, std::chrono::nanoseconds value) { return {std::move(key), Value::OfDuration(value)}; }
// Written like the record's own "time".
inline Attr Time(std::string key, TimePoint value) { return {std::move(key), Value::OfTime(value)}; }
// Written as the error's text ("" for no error).
inline Attr Err(std::string key, utils::Error value) { return {std::move(key), Value::OfError(std::move(value))}; }
// Written as the JSON value itself.
inline Attr Any(std::string key, boost::json::value value) { return {std::move(key), Value::OfAny(std::move(value))}; }

// A nested object; an empty key inlines the attributes into the enclosing
// object, and a group without attributes is left out.
inline Attr Group(std::string key, std::vector<Attr> attrs) { return {std::move(key), Value::OfGroup(std::move(attrs))}; }
template <typename... A>
  requires(std::is_convertible_v<A, Attr> && ...)
Attr Group(std::string key, A&&... attrs) {
  std::vector<Attr> v;
  v.reserve(sizeof...(A));
  (v.emplace_back(std::forward<A>(attrs)), ...);
  return Group(std::move(key), std::move(v));
}

inline Value Value::OfGroup(std::vector<Attr> attrs) {
  return Value(Storage(std::in_place_index<9>, std::make_shared<const std::vector<Attr>>(std::move(attrs))));
}

inline const std::vector<Attr>& Value::AsGroup() const { return *std::get<9>(v_); }

}  // namespace norvane::utils::log
