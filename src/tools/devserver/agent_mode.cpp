/*
 * Turns an agent configuration file into the router, job list and keep-alive handle that
 * devserver's agent mode runs on. The file is parsed, the command line's root replaces the
 * configured one, and the private key yields the access token that the file clients and the
 * transfer server share. The server built from those settings then supplies both the routes and
 * the jobs. A step that fails ends the setup with its error, so a caller never gets a half-filled
 * surface.
 */
#include "agent_mode.hpp"

#include <fstream>
#include <sstream>

#include "agent/config/config.hpp"
#include "agent/config/toml.hpp"
#include "file-operations/clients/agent/agent.hpp"
#include "file-operations/transfers/server.hpp"
#include "utils/json.hpp"
#include "utils/log/log.hpp"

namespace norvane::devserver {

namespace lg = utils::log;
namespace transfers = files::transfers;

namespace {

// Compliance entries go to the log: devserver ships nothing.
class LogCompliance final : public files::ComplianceLogger {
 public:
  explicit LogCompliance(lg::Logger l) : logger_(std::move(l)) {}
  void Log(const files::ComplianceEntry& e) override {
    // The level is checked first so that an entry is not turned into JSON when info logging is
    // off.
    if (logger_.Enabled(nullptr, lg::LevelInfo)) logger_.Info("Compliance entry", lg::Any("entry", e.ToJSON()));
  }

 private:
  lg::Logger logger_;
};

utils::Result<agent::Config> LoadAgentConfig(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return utils::Fail("cannot read configuration " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  boost::json::value v;
  // The format is found by trying, not by file extension: text that is not JSON goes to the TOML
  // parser, so a file that is neither reports the TOML parser's error.
  if (auto j = utils::json::Parse(text); j) {
    v = std::move(*j);
  } else {
    auto t = agent::ParseTOMLToJSON(text);
    if (!t) return utils::Fail(utils::Error::Wrap(t.error(), "configuration " + path));
    v = std::move(*t);
  }
  agent::Config cfg;
  if (auto r = utils::FromJSONObject(v, cfg, ""); !r) return utils::Fail(utils::Error::Wrap(r.error(), "configuration " + path));
  return cfg;
}

}  // namespace

utils::Result<AgentSurface> SetUpAgentMode(const AgentModeOptions& opts, lg::Logger logger,
                                           utils::Context lifetime) {
  auto cfg = LoadAgentConfig(opts.config_path);
  if (!cfg) return utils::Fail(cfg.error());
  // Must come before the registry below is built, because that is where the root is handed to the
  // file clients.
  if (!opts.root.empty()) cfg->root = opts.root;
  auto key = cfg->GetEd25519PrivateKey();
  if (!key) return utils::Fail(utils::Error::Wrap(key.error(), "private_key"));
  auto token = utils::token::FileAccessToken::FromPrivateKey(key->Seed());
  if (!token) return utils::Fail(token.error());
  auto shared_token = std::make_shared<const utils::token::FileAccessToken>(std::move(*token));

  transfers::Settings s;
  s.logger = logger;
  s.permissions = cfg->permission_set;
  s.token = shared_token;
  s.clients = files::agent::AgentRegistry(cfg->root, cfg->follow_links, shared_token);
  s.compliance_logger = std::make_shared<LogCompliance>(logger);
  auto server = transfers::Server::Init(std::move(s), lifetime);
  if (!server) return utils::Fail(server.error());

  auto router = (*server)->Router();
  router->SetTrustedPlatform("X-Real-IP");
  std::vector<std::string> trusted = opts.trusted_proxies;
  // A given list replaces loopback instead of adding to it.
  if (trusted.empty()) trusted = {"127.0.0.1", "::1"};
  if (auto r = router->SetTrustedProxies(trusted); !r) return utils::Fail(r.error());

  AgentSurface out;
  out.router = router;
  out.jobs = transfers::AgentJobs(*server);
  out.keep = *server;
  logger.Info("Agent client mode", lg::String("root", cfg->root.empty() ? "/" : cfg->root),
              lg::String("permission_set", (*server)->Permissions()));
  return out;
}

}  // namespace norvane::devserver
