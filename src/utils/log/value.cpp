/*
 * Compares two attribute values, first by kind and then by content, going down into groups through
 * Attr::Equal.
 */
#include "utils/log/value.hpp"

namespace norvane::utils::log {

bool Value::Equal(const Value& other) const {
  // Kinds are not converted: an Int64 5 and a Uint64 5 differ.
  if (v_.index() != other.v_.index()) return false;
  switch (GetKind()) {
    case Kind::Any: return AsAny() == other.AsAny();
    case Kind::String: return AsString() == other.AsString();
    case Kind::Int64: return AsInt64() == other.AsInt64();
    case Kind::Uint64: return AsUint64() == other.AsUint64();
    // A NaN is unequal even to itself.
    case Kind::Float64: return AsFloat64() == other.AsFloat64();
    case Kind::Bool: return AsBool() == other.AsBool();
    case Kind::Duration: return AsDuration() == other.AsDuration();
    case Kind::Time: return AsTime() == other.AsTime();
    case Kind::Error: return AsError() == other.AsError();
    case Kind::Group: {
      const auto& a = AsGroup();
      const auto& b = other.AsGroup();
      if (a.size() != b.size()) return false;
      // Order counts: the same attributes in another sequence make the groups unequal.
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!a[i].Equal(b[i])) return false;
      return true;
    }
  }
  return false;
}

}  // namespace norvane::utils::log
