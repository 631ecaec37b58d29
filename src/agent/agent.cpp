#include "agent/agent.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "agent/outbound/compliance_shipper.hpp"
#include "agent/dev_limits.hpp"
#include "agent/outbound/error_reporting.hpp"
#include "file-operations/upload-from-url/upload.hpp"
#include <boost/asio/detached.hpp>
#include "agent/outbound/site_discovery.hpp"
#include "agent/outbound/version_check.hpp"
#include "file-operations/clients/agent/agent.hpp"
#include "file-operations/jobs.hpp"
#include "file-operations/permission_gate.hpp"
#include "http/body.hpp"
#include "http/gin_engine.hpp"
#include "http/request_logging.hpp"
#include "file-operations/access-token/access_token.hpp"
#include "utils/time.hpp"

namespace norvane::agent {

namespace asio = boost::asio;
namespace lg = utils::log;
using utils::Error;
using utils::Result;

const Error& CannotConnect() {
  static const Error e = Error::New(
      "norvane Agent cannot communicate to the Internet. Please check your network connection or firewall settings");
  return e;
}

std::string Platform() {
  std::string os = "linux";
  std::string arch;
#if defined(__x86_64__)
  arch = "amd64";
#elif defined(__aarch64__)
  arch = "arm64";
#elif defined(__i386__)
  arch = "386";
#elif defined(__arm__)
  arch = "arm";
#endif
  if (arch.empty()) return os;
  return os + "/" + arch;
}

std::string GetMacAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "no MAC address found";
  std::string out;
  for (ifaddrs* a = list; a && out.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen == 0) continue;
    bool zero = std::all_of(ll->sll_addr, ll->sll_addr + ll->sll_halen, [](unsigned char c) { return c == 0; });
    if (zero) continue;
    for (int i = 0; i < ll->sll_halen; ++i) out += fmt::format("{}{:02x}", i ? ":" : "", ll->sll_addr[i]);
  }
  ::freeifaddrs(list);
  return out.empty() ? "no MAC address found" : out;
}

namespace {

// Blocks the calling (non-network) thread on a coroutine run on ex.
template <typename T>
Result<T> RunOn(asio::any_io_executor ex, std::function<asio::awaitable<Result<T>>()> fn) {
  try {
    return asio::co_spawn(ex, std::move(fn), asio::use_future).get();
  } catch (const std::exception& e) {
    return utils::Fail(e.what());
  }
}

}  // namespace

Agent::Agent(Config config, AgentOptions options) : config_(std::move(config)), opts_(std::move(options)) {}

Agent::~Agent() { StopThreads(); }

void Agent::StopThreads() {
  if (host_) host_->StopNotify(notify_handle_);
  if (cancel_run_) cancel_run_(Error());
  if (cancel_first_deadline_) cancel_first_deadline_();
  if (blocking_) {
    blocking_->join();
    blocking_.reset();
  }
  StopPortMapping();
  if (host_) host_->Close();
  {
    std::lock_guard lock(server_mu_);
    if (listener_) listener_->Close();
    if (server_) server_->Close();
  }
  io_work_.reset();
  io_.stop();
  for (auto& t : io_threads_)
    if (t.joinable()) t.join();
  io_threads_.clear();
}

void Agent::Background(std::function<void()> fn) {
  if (blocking_) asio::post(*blocking_, std::move(fn));
}

Error Agent::FatalCause() const {
  if (!run_ctx_.Done()) return Error();
  Error cause = run_ctx_.Cause();
  if (cause.Is(utils::Canceled())) return Error();
  return cause;
}

void Agent::FlushLog() {
  // Log writers hand every line to the kernel at once; nothing is buffered
  // here but the C library's standard output.
  std::fflush(stdout);
}

Result<void> Agent::LoggerSetup() {
  if (Logger.Handler() && log_writer_) {
    if (config_.log_compliance && !RawJSONLogger) return utils::Fail("RawJSONLogger must be set if Logger is set");
    return {};
  }
  int level = lg::LevelInfo;
  if (!config_.log_level.empty()) {
    auto parsed = lg::ParseLevel(config_.log_level);
    if (!parsed) return std::unexpected(parsed.error());
    std::string lower;
    for (char c : config_.log_level) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "debug" && lower != "info" && lower != "warn" && lower != "error")
      return utils::Fail(fmt::format("unrecognized level: \"{}\"", config_.log_level));
    level = *parsed;
  }
  if (config_.log_file == "stdout") {
    log_writer_ = lg::StdoutWriter();
  } else {
    if (config_.log_file.empty()) config_.log_file = "norvane-agent.log";
    if (config_.log_rotate_num == 0) config_.log_rotate_num = 5;
    if (config_.log_rotate_size == 0) config_.log_rotate_size = 20;
    std::error_code ec;
    auto abs = std::filesystem::absolute(config_.log_file, ec);
    if (ec) return utils::Fail(ec.message());
    auto w = lg::RotateWriter::New(abs.parent_path().string(), abs.filename().string(), config_.log_rotate_num,
                                   static_cast<std::int64_t>(config_.log_rotate_size) * 1048576);
    if (!w) return std::unexpected(w.error());
    log_writer_ = *w;
  }
  log_writer_ = std::make_shared<lg::LockedWriter>(log_writer_);
  if (config_.log_compliance) RawJSONLogger = std::make_shared<lg::RawJSONLogger>(log_writer_);
  Logger = lg::Logger(std::make_shared<lg::RequestIDHandler>(std::make_shared<lg::JSONHandler>(log_writer_, level)));
  return {};
}

void Agent::LogStdout(std::string_view msg, std::vector<lg::Attr> attrs) {
  Logger.Log(nullptr, lg::LevelInfo, msg, std::move(attrs));
  if (config_.log_file != "stdout" && !DebugMode()) {
    auto w = opts_.stdout_writer ? opts_.stdout_writer : lg::StdoutWriter();
    (void)w->WriteString(std::string(msg) + "\n");
  }
}

void Agent::VersionCheck() {
  if (opts_.version_check_url.empty()) return;
  VersionCheckOptions v;
  v.url = opts_.version_check_url;
  v.current_version = config_.Version();
  v.client = std::make_shared<http::Client>(http::Transport::New(io_.get_executor()));
  v.timeout = opts_.version_check_timeout;
  v.logger = Logger;
  try {
    asio::co_spawn(io_.get_executor(), agent::VersionCheck(std::move(v)), asio::use_future).get();
  } catch (const std::exception&) {
    // Only ever logged; nothing to do.
  }
}

Result<void> Agent::SetupErrorReporting() {
  ErrorReportingOptions e;
  e.dsn = std::string(SettingsFor(config_.environment).sentry_dsn);
  e.server_name = UserAgent;
  e.release = config_.Version();
  e.environment = std::string(EnvironmentName(config_.environment));
  e.remote_server_id = config_.id;
  e.site = config_.subdomain.empty() ? config_.endpoint_override : config_.subdomain;
  if (config_.installed_at.time) e.installed_at = utils::FormatRFC3339Nano(*config_.installed_at.time);
  // Reports go straight out: they must not depend on the proxy connection
  // whose failure they may describe.
  e.client = std::make_shared<http::Client>(http::Transport::New(io_.get_executor()));
  e.ex = io_.get_executor();
  auto r = agent::SetupErrorReporting(std::move(e));
  if (!r) return std::unexpected(r.error());
  sentry_ = *r;
  return {};
}

Result<void> Agent::SetupClient() {
  OutboundClientOptions o;
  o.proxy = downstream_peer_;
  o.user_agent = UserAgent;
  o.proxy_all_outbound = config_.proxy_all_outbound;
  o.debug_mode = DebugMode();
  o.logger = Logger;
  auto out = NewOutboundClient(io_.get_executor(), host_, std::move(o));
  routing_ = out.routing;
  if (!Client) Client = out.client;

  if (!opts_.site_nodes) {
    SiteDiscoveryOptions d;
    d.endpoint = config_.Endpoint();
    d.dns_method = config_.dns.empty() ? "auto" : config_.dns;
    d.doh_url = std::string(kDoHResolverURL);
    if (DebugMode() && !config_.development.doh_url.empty()) d.doh_url = config_.development.doh_url;
    d.user_agent = UserAgent;
    // Name lookups go straight to the resolver, never through the proxy they
    // are meant to find.
    d.doh_client = std::make_shared<http::Client>(http::Transport::New(io_.get_executor()));
    d.system_resolver = NewSystemResolver(io_.get_executor());
    if (auto pub = config_.GetPublicKey()) d.public_key = *pub;
    if (auto pid = config_.DownstreamPeerID()) d.proxy_peer_id = *pid;
    d.environment = std::string(EnvironmentName(config_.environment));
    d.set_trusted_proxies = [this](const std::vector<std::string>& addrs) {
      std::vector<std::string> all;
      for (auto& p : trusted_peers_) all.push_back(p.ToString());
      all.insert(all.end(), addrs.begin(), addrs.end());
      return router_->SetTrustedProxies(all);
    };
    d.logger = Logger;
    auto discovery = std::make_shared<SiteDiscovery>(std::move(d));
    opts_.site_nodes = [this, discovery](const utils::Context& ctx) -> Result<std::vector<p2p::AddrInfo>> {
      return RunOn<std::vector<p2p::AddrInfo>>(
          io_.get_executor(),
          [discovery, ctx]() -> asio::awaitable<Result<std::vector<p2p::AddrInfo>>> {
            co_return co_await discovery->SiteNodes(ctx);
          });
    };
  }
  return {};
}

Result<void> Agent::SetNorvaneRPC() {
  // 1. Every finished job leaves its compliance entry.
  processor_.OnJobFinish = [c = compliance_](rpc::Context& ctx, const rpc::JobPtr& job) { c->LogJob(ctx, *job); };
  // 2-4. The file jobs and the transfer jobs (file-changing ones only where
  // the permission set allows them), bound to the registry; ping last.
  std::vector<files::FileJobPtr> jobs = Jobs;
  for (auto& j : files::transfers::TransferJobs(transfer_server_)) jobs.push_back(std::move(j));
  jobs.push_back(std::make_shared<files::upload_from_url::Job>(
      files::upload_from_url::HttpClient{.doer = Client, .ex = io_.get_executor()}));
  jobs = files::GatePermissions(std::move(jobs), config_.permission_set);
  auto defs = files::InitWithFileClients(registry_, {std::make_shared<rpc::PingJob>()}, jobs);
  // 5.
  if (auto r = processor_.Init(std::move(defs)); !r) return r;
  rpc_server_ = std::make_unique<rpc::Server>();
  rpc_server_->router = router_;
  if (auto r = rpc_server_->Init(processor_); !r) return r;
  return {};
}

Result<void> Agent::CreateServer(const utils::Context& ctx) {
  http::ServerOptions sopts;
  sopts.logger = Logger;
  auto server = std::make_shared<http::Server>(io_.get_executor(), *router_, sopts);
  std::shared_ptr<p2p::StreamListener> old;
  {
    std::lock_guard lock(server_mu_);
    server_ = server;
    old = std::move(listener_);
  }
  if (old) old->Close();
  // Listening on public addresses, the agent is dialled by anyone: only the
  // expected proxies reach the router (others may still run identify and
  // ping). Otherwise every connection is one the agent dialled to a proxy
  // whose id it checked.
  p2p::StreamListener::Admit admit;
  if (config_.development.allow_public_listeners) {
    admit = [peers = trusted_peers_](const p2p::PeerId& p) { return std::ranges::find(peers, p) != peers.end(); };
  }
  auto listener = p2p::StreamListener::Listen(host_, std::string(p2p::kLibp2pHttpProtocol), std::move(admit));
  // The listener ends with the context it was made for: an agent ended from
  // inside stops serving.
  auto reg = std::make_shared<utils::Context::Registration>();
  *reg = ctx.OnDone([weak = std::weak_ptr<p2p::StreamListener>(listener)] {
    if (auto l = weak.lock()) l->Close();
  });
  std::lock_guard lock(server_mu_);
  listener_ = listener;
  listener_regs_.push_back(reg);
  return {};
}

Result<void> Agent::Init(const utils::Context& ctx, std::vector<ProcessorAdjust> adjust) {
  if (config_.environment == Environment::kDevelopment) {
    if (const char* limits = std::getenv(kDevLimitsEnv.data())) {
      if (auto r = ApplyDevLimits(limits, opts_); !r) return r;
    }
  }
  // 1. The run context, ended from inside with a cause, and the one deadline
  // that start-up has to reach a first registration.
  std::tie(run_ctx_, cancel_run_) = utils::Context::WithCancelCause(ctx);
  std::tie(first_deadline_, cancel_first_deadline_) =
      utils::Context::WithTimeout(run_ctx_, opts_.first_connection_deadline);
  std::tie(registered_ctx_, raise_registered_) = utils::Context::WithCancel({});

  int threads = opts_.network_threads;
  if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  io_work_.emplace(io_.get_executor());
  for (int i = 0; i < threads; ++i) io_threads_.emplace_back([this] { io_.run(); });
  blocking_ = std::make_unique<asio::thread_pool>(3);

  // 2. Validate.
  if (auto r = config_.Validate(); !r) return r;
  // 3-5. Current proxy holder, router mode (development keeps debug), logging.
  if (auto r = LoggerSetup(); !r) return r;
  // 6. Version check: only logged, so it runs beside the rest of start-up
  // (bounded in time) instead of holding it up.
  Background([this] { VersionCheck(); });
  // 7-8. User agent.
  UserAgent = fmt::format("agent-server/{}/{}/{}", config_.Version(), config_.id, GetMacAddress());
  // 9. Error reporting (off without a DSN, as in development).
  if (auto r = SetupErrorReporting(); !r) return r;
  // 11. Identity.
  auto key = config_.GetPrivateKey();
  if (!key) return std::unexpected(key.error());
  key_ = *key;
  // 12. The agent file client (session tokens checked with the identity
  // key) as the only client type.
  {
    auto signer = utils::token::FileAccessToken::FromPrivateKey(key_->Seed());
    if (!signer) return std::unexpected(signer.error());
    token_ = std::make_shared<const utils::token::FileAccessToken>(std::move(*signer));
  }
  registry_ = files::agent::AgentRegistry(config_.root, config_.follow_links, token_);
  // 13.
  if (Jobs.empty()) Jobs = files::DefaultJobs();
  // 14. Job processor settings.
  processor_.Logger = Logger;
  processor_.ConcurrentJobs = config_.max_concurrent_jobs;
  processor_.OnRequestFulfillJob = [this](const rpc::JobPtr& job,
                                          const rpc::HTTPRequestInfo* req) -> rpc::Result<rpc::JobResponse> {
    rpc::Endpoints e = rpc::Endpoints::Initialized();
    if (req) {
      if (auto r = e.UnmarshalHeaders([req](std::string_view n) { return req->Header(n); }); !r) {
        return utils::Fail(r.error());
      }
      Logger.Debug("Proxy Endpoints", lg::String("internal-url", e.Internal().String()),
                   lg::String("public-url", e.Public().String()));
    }
    return rpc::FulfillWithEndpoints(job, e);
  };
  if (adjust.size() == 1 && adjust[0]) adjust[0](processor_);
  // 21, 15-16. The libp2p host and the outbound client first: the
  // compliance shipper sends through them.
  if (auto r = BuildNode(run_ctx_); !r) return r;
  if (auto r = SetupClient(); !r) return r;
  // 17. Compliance entries of finished jobs and transfers, shipped to the
  // current proxy.
  {
    ComplianceOptions co;
    co.proxy = downstream_peer_;
    co.client = Client;
    co.logger = Logger;
    co.raw_logger = RawJSONLogger;
    co.log_compliance = config_.log_compliance;
    compliance_ = Compliance::New(std::move(co));
  }
  // 18-19. The transfer server creates the shared router; the client address
  // is believed only from the proxies the agent trusts.
  {
    files::transfers::Settings ts;
    ts.logger = Logger;
    ts.permissions = config_.permission_set;
    ts.token = token_;
    ts.clients = registry_;
    ts.compliance_logger = compliance_;
    auto server = files::transfers::Server::Init(std::move(ts), run_ctx_);
    if (!server) return std::unexpected(server.error());
    transfer_server_ = *server;
    router_ = transfer_server_->Router();
  }
  router_->SetTrustedPlatform("X-Real-IP");
  if (auto d = config_.DownstreamPeerID()) trusted_peers_.push_back(*d);
  for (auto& ai : config_.development.custom_addrinfo) trusted_peers_.push_back(ai.id);
  {
    std::vector<std::string> trusted;
    for (auto& p : trusted_peers_) trusted.push_back(p.ToString());
    if (auto r = router_->SetTrustedProxies(trusted); !r) return r;
  }
  // 20.
  if (auto m = lg::MarshalLogs(config_)) Logger.Debug("Agent Config", lg::Any("config", *m));
  // 23. Jobs and routes, then the server.
  if (auto r = SetNorvaneRPC(); !r) return r;
  if (auto r = CreateServer(run_ctx_); !r) return r;
  // 24. Connection notifications.
  Reconnect(run_ctx_, cancel_run_);
  // 25. First proxy connection (registration follows from the notification),
  // within the first-connection deadline however many addresses there are.
  if (auto r = ConnectToProxy(first_deadline_); !r) {
    Logger.Error(r.error().Message(), lg::String("context", "connectToProxy"));
    return std::unexpected(utils::Join({CannotConnect(), r.error()}));
  }
  // 26.
  if (auto r = CreateServer(run_ctx_); !r) return r;
  // 27.
  if (config_.development.generate_jwt) GenerateJWT();
  return {};
}

Result<void> Agent::Run(const utils::Context& ctx) {
  // A signal ends ctx; the agent's own end (run_ctx_) stops serving too.
  auto [serve_ctx, cancel_serve] = utils::Context::WithCancel(ctx);
  auto reg = run_ctx_.OnDone([c = cancel_serve] { c(); });
  std::thread dispatcher([this, c = serve_ctx] { processor_.Run(c); });
  StartCompliance();

  std::shared_ptr<http::Server> server;
  std::shared_ptr<p2p::StreamListener> listener;
  {
    std::lock_guard lock(server_mu_);
    server = server_;
    listener = listener_;
  }
  // A signal closes the listener and leaves the rest to Shutdown; the
  // agent's own end (a refused registration, the first-connection deadline)
  // stops serving at once.
  auto close_reg = serve_ctx.OnDone([listener] { listener->Close(); });
  auto fatal_reg = run_ctx_.OnDone([server] { server->Close(); });
  auto served = RunOn<void>(io_.get_executor(), [&]() -> asio::awaitable<Result<void>> {
    co_return co_await server->Serve(listener);
  });
  cancel_serve();
  dispatcher.join();
  // Without a signal nobody calls Shutdown: the last compliance entries go
  // out from here, within the final send's own limit.
  if (!ctx.Done()) StopCompliance(utils::Context());
  if (Error cause = FatalCause()) return std::unexpected(cause);
  if (!served && served.error().Is(http::ErrServerClosed())) return {};
  if (!served && ctx.Done()) return std::unexpected(ctx.Err());
  return served;
}

Result<void> Agent::Shutdown(const utils::Context& ctx) {
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard lock(server_mu_);
    if (listener_) listener_->Close();
    server = server_;
  }
  Result<void> result;
  if (server) {
    result = RunOn<void>(io_.get_executor(),
                         [&]() -> asio::awaitable<Result<void>> { co_return co_await server->Shutdown(ctx); });
  }
  // Requests in flight (transfers among them) and jobs still running log
  // compliance entries as they end: the shipper stops only after them, and
  // its last send is awaited.
  if (auto r = processor_.Shutdown(ctx); !r && result) result = r;
  StopCompliance(ctx);
  return result;
}

void Agent::StartCompliance() {
  std::lock_guard lock(compliance_mu_);
  if (compliance_started_) return;
  compliance_started_ = true;
  std::tie(compliance_ctx_, stop_compliance_) = utils::Context::WithCancel({});
  auto [ended, mark_ended] = utils::Context::WithCancel({});
  compliance_ended_ = ended;
  asio::co_spawn(io_.get_executor(), compliance_->Run(io_.get_executor(), compliance_ctx_),
                 [mark_ended](std::exception_ptr) { mark_ended(); });
}

void Agent::StopCompliance(const utils::Context& limit) {
  utils::Context ended;
  {
    std::lock_guard lock(compliance_mu_);
    if (!compliance_started_) return;
    stop_compliance_();
    ended = compliance_ended_;
  }
  (void)WaitFirst(ended, limit);
}

bool WaitFirst(const utils::Context& a, const utils::Context& b) {
  std::mutex mu;
  std::condition_variable cv;
  bool woke = false;
  auto wake = [&] {
    std::lock_guard lock(mu);
    woke = true;
    cv.notify_all();
  };
  auto r1 = a.OnDone(wake);
  auto r2 = b.OnDone(wake);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return woke; });
  return a.Done();
}

Result<void> Agent::WaitTellRegistered(const utils::Context& ctx) {
  (void)WaitFirst(registered_ctx_, ctx);
  if (registered_.load()) return {};
  return std::unexpected(ctx.Cause());
}

void Agent::GenerateJWT() {
  // A token signed with the identity key opens every file of the root for a
  // day: it goes to the terminal of a development run only, never into the
  // log file. Failures here are ignored.
  if (config_.environment != Environment::kDevelopment || !key_) return;
  auto signer = utils::token::FileAccessToken::FromPrivateKey(key_->Seed());
  if (!signer) return;
  auto expires = std::chrono::system_clock::now() + std::chrono::hours(24);
  auto token = signer->Sign(utils::token::ScopedClaims{}, std::chrono::hours(24));
  if (!token) return;
  Logger.Debug("Generated Access Token", lg::Time("expires", expires));
  auto w = opts_.stdout_writer ? opts_.stdout_writer : lg::StdoutWriter();
  (void)w->WriteString("Generated Access Token (valid 24h): " + *token + "\n");
}

}  // namespace norvane::agent

