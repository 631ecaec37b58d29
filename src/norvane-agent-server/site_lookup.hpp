#pragma once
// The site lookup the installer set-up runs once, before the agent exists:
// it resolves the site's proxies with the configured DNS method so that the
// method that works on this network ("auto" settles on "doh" or "system") is
// what the installed configuration keeps.

#include <string>

#include "agent/config/config_settings.hpp"
#include "norvane-agent-server/installer.hpp"

namespace norvane::agent_server {

// A lookup on its own event loop, asking doh_url for DNS over HTTPS.
SiteLookupFn NewSiteLookup(std::string doh_url = std::string(agent::kDoHResolverURL));

}  // namespace norvane::agent_server
