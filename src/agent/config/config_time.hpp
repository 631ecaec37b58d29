#pragma once
// The configuration's timestamps: a point in time that may be unset.

#include <boost/json/value.hpp>
#include <optional>

#include "utils/error.hpp"
#include "utils/time.hpp"

namespace norvane::agent {

// Unset is written as "0001-01-01T00:00:00Z" in JSON (and read back from
// it), and is the empty value for "omit when empty" rules. A set time is
// written as RFC 3339 text with the local offset.
struct Timestamp {
  std::optional<utils::TimePoint> time;

  bool IsZero() const { return !time.has_value(); }
  boost::json::value ToJSON() const;
  static utils::Result<Timestamp> FromJSON(const boost::json::value& v);
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace norvane::agent
