#pragma once
// devserver's agent-client mode: the job routes with every file job and
// transfer job on server type "norvane_agent", and the transfer routes
// /downloads/:id and /uploads/:id, configured from an agent configuration
// file (private_key, permission_set, root, follow_links). Jobs need a
// session access_token signed with the agent's key, as in the agent.

#include <memory>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "norvane-rpc/job.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/log/logger.hpp"

namespace norvane::devserver {

struct AgentModeOptions {
  std::string config_path;                   // JSON or TOML agent configuration
  std::string root;                          // overrides the configuration's root when set
  std::vector<std::string> trusted_proxies;  // believed for X-Real-IP; loopback when empty
};

struct AgentSurface {
  std::shared_ptr<http::Router> router;  // transfer routes; the job routes go here too
  std::vector<rpc::JobDefPtr> jobs;
  std::shared_ptr<const void> keep;      // what the routes and jobs need alive
};

utils::Result<AgentSurface> SetUpAgentMode(const AgentModeOptions& opts, utils::log::Logger logger,
                                           utils::Context lifetime);

}  // namespace norvane::devserver
