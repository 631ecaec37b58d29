#pragma once
// Log forms of described records: the record's JSON object without the
// fields marked log-hidden, so keys, tokens and credential-bearing URLs never
// reach a log.
//
// A hidden field removes its key from the object the record is encoded into.
// A field holding a nested record (directly, through a non-null pointer or
// optional, or as a list of records) is walked as well, and its hidden keys
// are removed from the nested object it was encoded into; a nested record
// with an empty key is treated as embedded in its parent's object. Nested
// secrets are therefore removed too, not only those at the top level.

#include <boost/core/demangle.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "utils/error.hpp"
#include "utils/fields.hpp"
#include "utils/json.hpp"

namespace norvane::utils::log {

namespace detail {

template <typename T>
struct Pointee {
  using type = void;
};
template <typename T>
struct Pointee<T*> {
  using type = T;
};
template <typename T>
struct Pointee<const T*> {
  using type = T;
};
template <typename T>
struct Pointee<std::shared_ptr<T>> {
  using type = T;
};
template <typename T>
struct Pointee<std::unique_ptr<T>> {
  using type = T;
};
template <typename T>
struct Pointee<std::optional<T>> {
  using type = T;
};
template <typename T>
using PointeeT = typename Pointee<std::remove_cvref_t<T>>::type;

template <typename T>
std::string TypeName() {
  return boost::core::demangle(typeid(T).name());
}

template <typename T>
Error NotARecord() {
  return Error::New(fmt::format(
      "extracting-log-tags: provided parameter is not a struct or a non-nil struct pointer - {}", TypeName<T>()));
}

inline std::string_view JSONName(std::string_view key) { return key.substr(0, key.find(',')); }

template <Described T>
void RemoveHidden(const T& rec, boost::json::object& obj);

// Walks a field's value when it holds records.
template <typename M>
void RemoveHiddenNested(const M& v, boost::json::object& parent, std::string_view key) {
  auto walk = [&](const auto& nested) {
    if (key.empty()) {
      RemoveHidden(nested, parent);
    } else if (auto* sub = parent.if_contains(key); sub && sub->is_object()) {
      RemoveHidden(nested, sub->get_object());
    }
  };
  if constexpr (Described<M>) {
    walk(v);
  } else if constexpr (Described<PointeeT<M>>) {
    if (v) walk(*v);
  } else if constexpr (IsVector<M>::value) {
    if constexpr (Described<typename M::value_type>) {
      auto* sub = parent.if_contains(key);
      if (!sub || !sub->is_array()) return;
      auto& arr = sub->get_array();
      for (std::size_t i = 0; i < v.size() && i < arr.size(); ++i)
        if (arr[i].is_object()) RemoveHidden(v[i], arr[i].get_object());
    }
  }
}

template <Described T>
void RemoveHidden(const T& rec, boost::json::object& obj) {
  ForEachField<T>([&](const auto& f) {
    std::string_view key = JSONName(f.key);
    if (f.tags.log_hidden) {
      if (!key.empty()) obj.erase(key);
      return;
    }
    RemoveHiddenNested(rec.*(f.member), obj, key);
  });
}

}  // namespace detail

// Removes from m the keys of rec's log-hidden fields (and those of the
// records it holds). rec is a described record or a non-null pointer to one.
template <typename T>
Result<void> ExtractLogTag(const T& rec, boost::json::object& m) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Described<U>) {
    detail::RemoveHidden(rec, m);
    return {};
  } else if constexpr (Described<detail::PointeeT<U>>) {
    if (!rec) return Fail(detail::NotARecord<U>());
    detail::RemoveHidden(*rec, m);
    return {};
  } else {
    return Fail(detail::NotARecord<U>());
  }
}

// The record's JSON object without its log-hidden fields.
template <typename T>
Result<boost::json::object> MarshalLogs(const T& rec) {
  using U = std::remove_cvref_t<T>;
  if constexpr (Described<U>) {
    auto m = StructToMap(rec);
    if (!m) return m;
    if (auto r = ExtractLogTag(rec, *m); !r) return Fail(r.error());
    return m;
  } else if constexpr (Described<detail::PointeeT<U>>) {
    if (!rec) return Fail(detail::NotARecord<U>());
    return MarshalLogs(*rec);
  } else {
    return Fail(detail::NotARecord<U>());
  }
}

// MarshalLogs, with every value that is itself an object replaced by its
// JSON text (job parameters are logged this way, one level deep).
template <typename T>
Result<boost::json::object> MarshalFlattenLogs(const T& rec) {
  auto m = MarshalLogs(rec);
  if (!m) return m;
  boost::json::object flat;
  flat.reserve(m->size());
  for (auto& kv : *m) {
    if (kv.value().is_object()) flat[kv.key()] = json::Serialize(kv.value());
    else flat[kv.key()] = std::move(kv.value());
  }
  return flat;
}

}  // namespace norvane::utils::log
