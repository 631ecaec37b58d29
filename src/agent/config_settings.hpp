#pragma once
// Values that identify the service's own servers, kept in this one place so a
// deployment replaces them together. The values here are placeholders under
// the reserved "norvane.example" domain; the proxy peer ids are the ids of
// keys whose private halves were thrown away, so nobody can present them
// until the real ids are filled in.

#include <array>
#include <string_view>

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
    {"production", "https://{{SUBDOMAIN}}.norvane.example",
     "12D3KooWDRTjAqtUiw4W9hAjBRisAJZwggLEWzpkg8KvAJVS4Fb1", "https://agent@errors.norvane.example/1"},
    {"staging", "https://{{SUBDOMAIN}}.staging.norvane.example",
     "12D3KooWFDLGF6UowUe2actKu25ofp6bDm9m5CSkLMJSFUFQF2ch", "https://agent@errors.staging.norvane.example/1"},
    {"development", "https://{{SUBDOMAIN}}.dev.norvane.example",
     "12D3KooWRWSzmQG1cJvtYLpKxK3wqVevQDajZoVCYpHQKeu38zbS", ""},
}};

// Unknown numbers fall back to production, as unknown names do.
constexpr const EnvironmentSettings& SettingsFor(Environment env) {
  auto i = static_cast<int>(env);
  return kEnvironmentSettings[i >= 0 && i < static_cast<int>(kEnvironmentSettings.size()) ? i : 0];
}

// Where the newest published version is announced (plain text, first line).
inline constexpr std::string_view kVersionCheckURL =
    "https://downloads.norvane.example/builds/norvane-agent-server/latest/version.txt";

// RFC 8484 DNS-over-HTTPS endpoint (query in the "dns" parameter).
inline constexpr std::string_view kDoHResolverURL = "https://dns.norvane.example/dns-query";

}  // namespace norvane::agent
