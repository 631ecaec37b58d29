/*
 * Names the cache's enum values and reads single fields of a saved cache state from JSON. The
 * field readers share one rule: a missing key or a JSON null gives the empty value of the type,
 * while a value of the wrong kind gives an error that names the field. StateEntry and State build
 * on this, so a state with fields left out still loads.
 */
#include "utils/tlru/tlru.hpp"

namespace norvane::utils::tlru {

std::string PolicyText(EvictionPolicy p) {
  switch (p) {
    case EvictionPolicy::LRA: return "LRA";
    case EvictionPolicy::LRI: return "LRI";
  }
  // State::FromJSON casts whatever integer it read, so the refusal in SetState can get here with a
  // value that has no enumerator.
  return fmt::format("EvictionPolicy({})", static_cast<int>(p));
}

std::string ReasonText(EvictionReason r) {
  switch (r) {
    case EvictionReason::Dropped: return "Dropped";
    case EvictionReason::Expired: return "Expired";
    case EvictionReason::Deleted: return "Deleted";
  }
  return fmt::format("EvictionReason({})", static_cast<int>(r));
}

namespace detail {

Result<TimePoint> TimeField(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return TimePoint{};
  if (!v->is_string()) return Fail(fmt::format("TLRU state: {}: expected a time text, got {}", key, json::KindName(*v)));
  auto t = ParseRFC3339(v->get_string());
  if (!t) return Fail(Error::Wrap(t.error(), fmt::format("TLRU state: {}", key)));
  return *t;
}

Result<std::int64_t> IntField(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return 0;
  std::int64_t out = 0;
  if (auto r = FromJSONValue(*v, out, key); !r) return Fail(r.error());
  return out;
}

Result<std::string> StringField(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(fmt::format("TLRU state: {}: expected a string, got {}", key, json::KindName(*v)));
  return std::string(v->get_string());
}

}  // namespace detail

}  // namespace norvane::utils::tlru
