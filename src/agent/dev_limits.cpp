/*
 * Parses the comma-separated overrides and writes each accepted value straight into the caller's
 * options. Items are taken left to right and the first bad one ends the parse, so the pairs before
 * it have already taken effect when the error is returned. Empty text succeeds and changes
 * nothing.
 */
#include "agent/dev_limits.hpp"

#include <fmt/format.h>

#include <utility>

#include "utils/time.hpp"

namespace norvane::agent {

utils::Result<void> ApplyDevLimits(std::string_view text, AgentOptions& opts) {
  // Pointers into opts, matched by name below: a further duration limit needs only a row here.
  const std::pair<std::string_view, std::chrono::nanoseconds*> names[] = {
      {"first_connection_deadline", &opts.first_connection_deadline},
      {"registration_timeout", &opts.registration_timeout},
      {"backoff_step", &opts.backoff_step},
      {"backoff_max", &opts.backoff_max},
      {"site_lookup_timeout", &opts.site_lookup_timeout},
  };
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Stray commas are allowed: "backoff_step=300ms,,backoff_max=2s," sets two limits.
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos)
      return utils::Fail(fmt::format("{}: \"{}\" is not name=duration", kDevLimitsEnv, item));
    std::string_view name = item.substr(0, eq);
    if (name == "port_mapping") {
      // End-to-end runs on a shared machine keep the listener off the real
      // gateway.
      std::string_view v = item.substr(eq + 1);
      // "on" leaves whatever hook opts already holds.
      if (v == "off") {
        opts.port_mapping = [](p2p::PortMapperOptions& o) {
          o.use_upnp = false;
          o.use_natpmp = false;
        };
      } else if (v != "on") {
        return utils::Fail(fmt::format("{}: port_mapping: \"on\" or \"off\", not \"{}\"", kDevLimitsEnv, v));
      }
      // The duration parsing below would refuse "on" and "off".
      continue;
    }
    auto d = utils::ParseDuration(item.substr(eq + 1));
    if (!d || d->count() <= 0)
      return utils::Fail(fmt::format("{}: {}: not a positive duration: \"{}\"", kDevLimitsEnv, name, item.substr(eq + 1)));
    bool known = false;
    for (auto& [n, field] : names) {
      if (n == name) {
        *field = std::chrono::duration_cast<std::chrono::nanoseconds>(*d);
        known = true;
      }
    }
    if (!known) return utils::Fail(fmt::format("{}: unknown limit \"{}\"", kDevLimitsEnv, name));
  }
  return {};
}

}  // namespace norvane::agent
