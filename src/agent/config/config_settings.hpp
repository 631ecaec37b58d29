#pragma once
// Values that identify the service's own servers, kept in this one place so a
// deployment replaces them together: they are CMake cache settings
// (cmake/NorvaneDeployment.cmake), compiled in through the generated
// deployment_settings.hpp. Their defaults are placeholders under the
// reserved "norvane.example" domain; the default proxy peer ids are the ids
// of keys whose private halves were thrown away, so nobody can present them
// until the real ids are set.

#include <array>
#include <string_view>

#include "agent/config/deployment_settings.hpp"

namespace norvane::agent {

// The environments the agent can be pointed at; the numbers are part of the
// configuration's meaning and never change.
enum class Environment : int { kProduction = 0, kStaging = 1, kDevelopment = 2 };

struct EnvironmentSettings {
  std::string_view name;
  // The site's base URL; "{{SUBDOMAIN}}" is replaced by the site's subdomain.
  std::string_view endpoint_template;
  // The libp2p peer id the service's agent proxies present (Ed25519).
  std::string_view proxy_peer_id;
  // Error-reporting DSN; empty leaves reporting off.
  std::string_view sentry_dsn;
};

inline constexpr std::array<EnvironmentSettings, 3> kEnvironmentSettings{{
    {"production", deployment::kProductionEndpoint, deployment::kProductionProxyPeerID,
     deployment::kProductionSentryDSN},
    {"staging", deployment::kStagingEndpoint, deployment::kStagingProxyPeerID, deployment::kStagingSentryDSN},
    {"development", deployment::kDevelopmentEndpoint, deployment::kDevelopmentProxyPeerID,
     deployment::kDevelopmentSentryDSN},
}};

// Unknown numbers fall back to production, as unknown names do.
constexpr const EnvironmentSettings& SettingsFor(Environment env) {
  auto i = static_cast<int>(env);
  return kEnvironmentSettings[i >= 0 && i < static_cast<int>(kEnvironmentSettings.size()) ? i : 0];
}

// Where the newest published version is announced (plain text, first line).
inline constexpr std::string_view kVersionCheckURL = deployment::kVersionCheckURL;

// RFC 8484 DNS-over-HTTPS endpoint (query in the "dns" parameter).
inline constexpr std::string_view kDoHResolverURL = deployment::kDoHResolverURL;

}  // namespace norvane::agent
