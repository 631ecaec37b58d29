#pragma once
// The retry hint file errors carry in the `internal` member of their error
// record: how the service should retry ("exponential_backoff", "none") and
// what the hint is about ("resource").

#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace norvane::files::retrystrategy {

using Strategy = std::string;
using Scope = std::string;

inline constexpr std::string_view kExponentialBackoff = "exponential_backoff";
inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kResource = "resource";

struct RetryStrategy {
  Strategy retry_strategy;
  Scope scope;

  boost::json::value ToJSON() const {
    return boost::json::object{{"retry_strategy", retry_strategy}, {"scope", scope}};
  }
};

}  // namespace norvane::files::retrystrategy
