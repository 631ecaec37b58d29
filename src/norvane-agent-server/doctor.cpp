/*
 * Diagnoses an agent setup by running a sequence of named checks and collecting one result for
 * each, then renders the list as text or JSON. The configuration comes first, because the checks
 * that read it are skipped when it is invalid; the service check runs either way. Results flow
 * forward: the key feeds the site lookup, and the proxies found there, or those set in the
 * configuration, are dialed one address at a time. Checks that use the network run coroutines on a
 * private event loop while the calling thread waits, so they run strictly in order. The verdict
 * depends on failures alone, so warnings and skips still pass.
 */
#include "norvane-agent-server/doctor.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <thread>

#include "agent/agent.hpp"
#include "agent/config/config_path.hpp"
#include "agent/outbound/exchange_limit.hpp"
#include "agent/outbound/site_discovery.hpp"
#include "agent/outbound/version_check.hpp"
#include "http/client.hpp"
#include "p2p/host.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/writer.hpp"

namespace norvane::agent_server {

namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;
using utils::Result;

// Runs checks one after the other, timing each.
class Checks {
 public:
  // Status starts as "ok", so fn only has to fill in detail, or call Fail or Warn to change the
  // outcome. The entry is stored after fn returns; if fn throws, nothing is recorded. The returned
  // reference points into the vector, so it holds only until the next Run or Skip, which may
  // reallocate.
  DoctorCheck& Run(std::string name, const std::function<void(DoctorCheck&)>& fn) {
    DoctorCheck c;
    c.name = std::move(name);
    c.status = "ok";
    const auto t0 = Steady::now();
    fn(c);
    c.millis = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
    list.push_back(std::move(c));
    return list.back();
  }
  // Records a check that did not run, with zero time and the reason as its detail, so that the
  // report still shows its name.
  void Skip(std::string name, std::string why) {
    list.push_back(DoctorCheck{std::move(name), "skip", 0, std::move(why), ""});
  }
  std::vector<DoctorCheck> list;
};

// Returns void so that a check can write "return Fail(...)" and end at once. An empty fix means
// there is no advice, and both output formats then leave it out.
void Fail(DoctorCheck& c, std::string detail, std::string fix) {
  c.status = "fail";
  c.detail = std::move(detail);
  c.fix = std::move(fix);
}

void Warn(DoctorCheck& c, std::string detail, std::string fix) {
  c.status = "warn";
  c.detail = std::move(detail);
  c.fix = std::move(fix);
}

// An event loop on its own threads for the checks that talk to the network.
class Loop {
 public:
  // The work guard keeps run() from returning while the loop is idle; without it the threads could
  // exit before the first coroutine is spawned.
  Loop() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Stopping drops handlers that are still queued, so leftover network operations cannot hold up
  // the join. The threads must be joined before io_ is destroyed, since they are running inside
  // it.
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor Ex() { return io_.get_executor(); }
  // Spawns the coroutine on the loop and blocks the caller until it finishes. It is meant for
  // threads outside the loop, as a loop thread calling it would be held for the whole wait.
  // co_spawn keeps fn alive until the coroutine ends, so the lambda's captures stay valid across
  // suspensions. The future rethrows what the coroutine threw, and a standard exception becomes an
  // ordinary failed Result.
  template <typename T>
  Result<T> Await(std::function<asio::awaitable<Result<T>>()> fn) {
    try {
      return asio::co_spawn(io_, std::move(fn), asio::use_future).get();
    } catch (const std::exception& e) {
      return utils::Fail(e.what());
    }
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

std::string Describe(const p2p::AddrInfo& p) {
  std::string addrs;
  for (const auto& a : p.addrs) addrs += (addrs.empty() ? "" : " ") + a.ToString();
  return p.id.ToString() + " [" + addrs + "]";
}

// The separator is added only once out has text, so {"a", "b"} with ", " gives "a, b", while a
// leading empty string leaves no separator behind.
std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// The time an HTTP Date header names ("Wed, 16 Dec 2026 07:00:00 GMT").
std::optional<utils::TimePoint> ParseHTTPDate(std::string_view text) {
  // Zeroed first because strptime sets only the fields that its format names.
  std::tm tm{};
  const std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must match: an empty string makes strptime return null, and trailing characters
  // leave end short of the terminator.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the machine's own time zone and shift the
  // result by its offset.
  return utils::Clock::from_time_t(::timegm(&tm));
}

}  // namespace

// Returns the checks in the order they ran. The caller's cfg is changed: the two settings that
// govern rewriting the configuration file stay off after the call.
std::vector<DoctorCheck> RunDoctor(agent::Config& cfg, const DoctorOptions& opts) {
  Checks checks;
  bool config_ok = true;
  checks.Run("configuration", [&](DoctorCheck& c) {
    // Checked as start checks it, but never written back.
    cfg.update_config_file = false;
    cfg.convert_config_json_to_toml = false;
    if (auto v = cfg.Validate(); !v) {
      config_ok = false;
      return Fail(c, v.error().Message(), "mend the setting named above in " + cfg.config_loaded_path);
    }
    c.detail = "loaded and valid: " + cfg.config_loaded_path;
  });
  if (!config_ok) {
    for (const char* n : {"key", "root", "site lookup", "proxies", "clock", "version", "log file"})
      checks.Skip(n, "needs a valid configuration");
  }

  // Stays empty when the key check fails; the site lookup still runs then, just without a public
  // key in its options.
  std::optional<p2p::Ed25519PrivateKey> key;
  if (config_ok) {
    checks.Run("key", [&](DoctorCheck& c) {
      auto k = cfg.GetEd25519PrivateKey();
      if (!k)
        return Fail(c, "private_key: " + k.error().Message(),
                    "put the text of an unencrypted OpenSSH Ed25519 private key in private_key (ssh-keygen -t "
                    "ed25519 -N '' makes one; the service gives you the agent's)");
      key = *k;
      c.detail = "Ed25519, peer id " + p2p::PeerId::FromPublicKey(k->PublicKey()).ToString();
    });
    checks.Run("root", [&](DoctorCheck& c) {
      struct stat st {};
      // stat follows symbolic links, so a link to a directory is accepted as root.
      if (::stat(cfg.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Fail(c, "'" + cfg.root + "' is not a directory", "set root to the folder the agent shares");
      // On a directory, read permission allows listing the names and execute permission allows
      // reaching the entries, so both are required.
      if (::access(cfg.root.c_str(), R_OK | X_OK) != 0)
        return Fail(c, "'" + cfg.root + "' cannot be read by this user",
                    "give this user read access to it (or run the agent as its owner)");
      // Write access matters only for the permission sets that let peers write; a read-only folder
      // is fine for any other value.
      const bool writes = cfg.permission_set == "read_write" || cfg.permission_set == "write_only";
      if (writes && ::access(cfg.root.c_str(), W_OK) != 0)
        return Fail(c, "'" + cfg.root + "' cannot be written by this user, but permission_set is " + cfg.permission_set,
                    "give this user write access, or set permission_set to read_only");
      c.detail = fmt::format("'{}' is a directory this user can read{}", cfg.root, writes ? " and write" : "");
    });
  }

  // Declared before the host and the HTTP clients that use its executor, so it is destroyed after
  // them.
  Loop loop;
  std::vector<p2p::AddrInfo> proxies;
  if (config_ok) {
    // Configured addresses replace discovery altogether, so no lookup is made and the dialing
    // below uses them as given.
    if (!cfg.development.custom_addrinfo.empty()) {
      proxies.assign(cfg.development.custom_addrinfo.begin(), cfg.development.custom_addrinfo.end());
      std::vector<std::string> names;
      for (const auto& p : proxies) names.push_back(Describe(p));
      checks.Skip("site lookup", "custom_addrinfo names the proxies: " + Join(names, ", "));
    } else {
      std::vector<std::string> methods;
      // With "auto" both methods are tried and reported separately, even when the first succeeds,
      // so a failure of either one fails the report. Any other value is used as the single method.
      if (cfg.dns == "auto")
        methods = {"system", "doh"};
      else
        methods = {cfg.dns};
      for (const auto& method : methods) {
        checks.Run("site lookup (" + method + ")", [&](DoctorCheck& c) {
          agent::SiteDiscoveryOptions o;
          o.endpoint = cfg.Endpoint();
          o.dns_method = method;
          o.doh_url = opts.doh_url;
          o.user_agent = fmt::format("agent-server/{}/{}/doctor", cfg.Version(), cfg.id);
          o.doh_client = std::make_shared<http::Client>(http::Transport::New(loop.Ex()));
          o.system_resolver = agent::NewSystemResolver(loop.Ex());
          if (key) o.public_key = key->PublicKey();
          if (auto id = cfg.DownstreamPeerID()) o.proxy_peer_id = *id;
          o.environment = std::string(agent::EnvironmentName(cfg.environment));
          auto discovery = std::make_shared<agent::SiteDiscovery>(std::move(o));
          auto found = loop.Await<std::vector<p2p::AddrInfo>>(
              [discovery]() -> asio::awaitable<Result<std::vector<p2p::AddrInfo>>> {
                co_return co_await discovery->SiteNodes(utils::Context::Background());
              });
          if (!found)
            return Fail(c, found.error().Message(),
                        method == "doh" ? "allow HTTPS to the DNS-over-HTTPS resolver, or set dns = 'system'"
                                        : "check this machine's DNS (resolv.conf), or set dns = 'doh'");
          std::vector<std::string> names;
          for (const auto& p : *found) names.push_back(Describe(p));
          c.detail = "proxies in dial order: " + Join(names, ", ");
          // The first method that returns a non-empty list decides what is dialed; a later
          // method's answer shows up only in its own detail.
          if (proxies.empty()) proxies = *found;
        });
      }
    }

    // Every proxy over each of its transports, with an identity of its own.
    p2p::HostOptions ho;
    ho.agent_version = "norvane-agent-doctor";
    // The same limit covers dialing and the upgrade, and the context made for each connection
    // bounds the two together.
    ho.dial_timeout = opts.dial_timeout;
    ho.upgrade_timeout = opts.dial_timeout;
    auto host = p2p::Host::Create(loop.Ex(), ho);
    if (proxies.empty()) checks.Skip("proxies", "no proxy address to dial");
    for (const auto& p : proxies) {
      for (const auto& addr : p.addrs) {
        const std::string text = addr.ToString();
        // Only the label and the advice depend on this; an address without "/quic-v1" is reported
        // as TCP.
        const std::string transport = text.find("/quic-v1") != std::string::npos ? "QUIC" : "TCP";
        checks.Run("proxy " + transport + " " + text, [&](DoctorCheck& c) {
          // The host is created once, so if that failed, each address reports the same error
          // instead of the whole run stopping.
          if (!host) return Fail(c, host.error().Message(), "");
          // The peer is narrowed to one address, so the result speaks for that address and a
          // working transport cannot hide a blocked one.
          p2p::AddrInfo one{p.id, {addr}};
          auto [ctx, cancel] = utils::Context::WithTimeout(utils::Context::Background(), opts.dial_timeout);
          const auto dialed = Steady::now();
          auto conn =
              loop.Await<p2p::ConnectionPtr>([h = *host, one, ctx]() -> asio::awaitable<Result<p2p::ConnectionPtr>> {
                co_return co_await h->Connect(one, ctx);
              });
          cancel();
          // Taken before the wait for peer information, so the reported time covers only dialing
          // and securing the connection. The check's own millis includes both.
          const auto secured_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - dialed).count();
          if (!conn) {
            const std::string why = conn.error().Message();
            std::string fix = transport == "QUIC"
                                  ? "allow outbound UDP to the proxy's port (or set prefer_protocol = 'tcp')"
                                  : "allow outbound TCP to the proxy's port";
            // The handshake names the peer that answered when it is not the
            // one expected.
            const bool other_peer = why.find("remote peer is") != std::string::npos ||
                                    why.find("peer id") != std::string::npos ||
                                    why.find("peer ID") != std::string::npos;
            if (other_peer)
              fix = "the peer answering is not the expected proxy " + p.id.ToString() +
                    ": check environment, custom_addrinfo and anything intercepting the connection";
            return Fail(c, "no secured connection: " + why, fix);
          }
          std::string version;
          // The agent version is extra information: if it does not arrive within three seconds the
          // check can still pass, and the detail omits it.
          auto info = loop.Await<p2p::PeerInfo>([h = *host, id = p.id]() -> asio::awaitable<Result<p2p::PeerInfo>> {
            co_return co_await h->WaitPeerInfo(id, std::chrono::milliseconds(3000));
          });
          if (info) version = info->agent_version;
          const std::string peer = (*conn)->Info().remote_peer.ToString();
          (*host)->ClosePeer(p.id);
          if ((*conn)->Info().remote_peer != p.id)
            return Fail(c, "the peer id is " + peer + ", expected " + p.id.ToString(),
                        "check environment and custom_addrinfo");
          c.detail = fmt::format("secured ({}) in {} ms with peer id {}{}", (*conn)->Info().security, secured_ms, peer,
                                 version.empty() ? "" : ", agent version " + version);
        });
      }
    }
    if (host) (*host)->Close();

    // Both checks need the public site, so they are skipped for the development environment and
    // whenever proxies are set by hand.
    if (cfg.environment == agent::Environment::kDevelopment || !cfg.development.custom_addrinfo.empty()) {
      checks.Skip("clock", "development settings: no site to compare the clock with");
      checks.Skip("version", "development settings: the published version is not asked for");
    } else {
      checks.Run("clock", [&](DoctorCheck& c) {
        auto client = std::make_shared<http::Client>(http::Transport::New(loop.Ex()));
        auto date = loop.Await<std::string>([client, url = cfg.Endpoint(), t = opts.http_timeout,
                                             ex = loop.Ex()]() -> asio::awaitable<Result<std::string>> {
          // One limit spans the whole exchange. When it has expired, its cause is reported instead
          // of the response error, which would show only the resulting cancellation.
          agent::ExchangeLimit limit(ex, utils::Context::Background(), t, "site request");
          // HEAD is enough because only the Date header is used; the response status is not looked
          // at.
          auto req = http::NewRequest(limit.Ctx(), "HEAD", url);
          if (!req) co_return utils::Fail(req.error());
          auto resp = co_await client->Do(*req);
          if (!resp) co_return utils::Fail(limit.Ctx().Done() ? limit.Cause() : resp.error());
          if (resp->body) resp->body->Close();
          co_return std::string(resp->header.Get("Date"));
        });
        if (!date)
          return Warn(c, "the site did not answer: " + date.error().Message(), "check HTTPS access to the site");
        auto t = ParseHTTPDate(*date);
        if (!t) return Warn(c, "the site sent no usable Date header", "");
        // Positive when this clock is ahead. The header has whole seconds and the reply takes time
        // to arrive, so a small positive value is normal even on a correct clock.
        const auto skew = std::chrono::duration_cast<std::chrono::seconds>(utils::Clock::now() - *t).count();
        const auto abs = skew < 0 ? -skew : skew;
        c.detail = fmt::format("this clock is {} s {} the site's", abs, skew < 0 ? "behind" : "ahead of");
        // The larger limit has to be tested first. A skew of -12 gives abs 12, "behind" and a
        // warning; 45 gives "ahead of" and a failure. Exactly 10 is still ok, and exactly 30 only
        // warns.
        if (abs > 30) return Fail(c, c.detail + " (transfer tokens allow 30 s)", "synchronise the clock (NTP)");
        if (abs > 10) return Warn(c, c.detail + " (transfer tokens allow 30 s)", "synchronise the clock (NTP)");
      });
      checks.Run("version", [&](DoctorCheck& c) {
        // VersionCheck hands back no verdict here, so its log is captured in memory and searched.
        // The phrases below must stay in step with the messages it logs, and the debug level keeps
        // low-level ones from being filtered out.
        auto buffer = std::make_shared<utils::log::SafeBuffer>();
        agent::VersionCheckOptions v;
        v.url = opts.version_check_url;
        v.current_version = cfg.Version();
        v.client = std::make_shared<http::Client>(http::Transport::New(loop.Ex()));
        v.timeout = opts.http_timeout;
        v.logger = utils::log::Logger(std::make_shared<utils::log::JSONHandler>(buffer, utils::log::LevelDebug));
        (void)loop.Await<bool>([v]() -> asio::awaitable<Result<bool>> {
          co_await agent::VersionCheck(v);
          co_return true;
        });
        const std::string said = buffer->String();
        // Only the first captured line is quoted, which keeps the detail to a single line.
        if (said.find("Newer version available") != std::string::npos)
          return Warn(c, "a newer version is published: " + said.substr(0, said.find('\n')), "update norvane-agent");
        if (said.find("Unable to check") != std::string::npos)
          return Warn(c, "the published version could not be read", "check HTTPS access to the internet");
        c.detail = "this is the published version, " + cfg.Version();
      });
    }

    checks.Run("log file", [&](DoctorCheck& c) {
      if (cfg.log_file == "stdout") {
        c.detail = "logs go to standard output";
        return;
      }
      const std::string dir = agent::paths::Split(cfg.log_file).first;
      const bool exists = ::access(cfg.log_file.c_str(), F_OK) == 0;
      // An existing file needs write permission itself. For a missing one the directory decides,
      // since creating a file there takes both write and execute permission. Nothing is created by
      // the test.
      if (exists ? ::access(cfg.log_file.c_str(), W_OK) != 0 : ::access(dir.c_str(), W_OK | X_OK) != 0)
        return Fail(c, "'" + cfg.log_file + "' cannot be written by this user",
                    "set log_file to a path this user can write");
      c.detail = "'" + cfg.log_file + "' can be written";
    });
  }

  // Runs even with an invalid configuration, as it reads none of it. Each unfavourable outcome is
  // a warning, because the agent can also run in the foreground without a service.
  checks.Run("service", [&](DoctorCheck& c) {
    // An unset factory is turned into a failed Result, since calling an empty std::function would
    // throw.
    auto svc = opts.service ? opts.service() : utils::Result<std::shared_ptr<ServiceManager>>(utils::Fail("none"));
    if (!svc) return Warn(c, "the service manager cannot be asked: " + svc.error().Message(), "");
    auto installed = (*svc)->Installed();
    if (!installed || !*installed)
      return Warn(c, "the service is not installed", "norvane-agent service install --config FILE (or run start)");
    auto status = (*svc)->Status();
    if (!status) return Warn(c, status.error().Message(), "");
    if (*status == ServiceStatus::kRunning) {
      c.detail = "installed and running";
      return;
    }
    Warn(c, "installed but not running", "norvane-agent service start; see journalctl --user -u norvane-agent");
  });
  return checks.list;
}

std::string FormatDoctor(const std::vector<DoctorCheck>& checks) {
  std::string out;
  for (const auto& c : checks) {
    // The status is padded to five columns, so "ok" and "fail" line up and the fix line's six
    // spaces place it under the check's name.
    out += fmt::format("{:<5} {} ({} ms): {}\n", c.status, c.name, c.millis, c.detail);
    if (!c.fix.empty()) out += fmt::format("      fix: {}\n", c.fix);
  }
  out += DoctorPassed(checks) ? "All checks passed.\n" : "Some checks failed.\n";
  return out;
}

// Carries the same verdict as the text form in "passed". The "fix" key is present only when there
// is advice, so readers must treat it as optional.
std::string DoctorJSON(const std::vector<DoctorCheck>& checks) {
  boost::json::array list;
  for (const auto& c : checks) {
    boost::json::object o{{"name", c.name}, {"status", c.status}, {"millis", c.millis}, {"detail", c.detail}};
    if (!c.fix.empty()) o["fix"] = c.fix;
    list.push_back(std::move(o));
  }
  return boost::json::serialize(boost::json::object{{"passed", DoctorPassed(checks)}, {"checks", std::move(list)}}) +
         "\n";
}

// Only "fail" counts: a list of "ok", "warn" and "skip" passes, and so does an empty one.
bool DoctorPassed(const std::vector<DoctorCheck>& checks) {
  for (const auto& c : checks)
    if (c.status == "fail") return false;
  return true;
}

}  // namespace norvane::agent_server
