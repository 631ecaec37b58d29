/*
 * Builds a function that runs one asynchronous site lookup to its end and returns the addresses as
 * text. Each call has its own event loop, client and resolver, so calls share nothing but the DoH
 * address.
 */
#include "norvane-agent-server/site_lookup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/outbound/site_discovery.hpp"
#include "http/client.hpp"

namespace norvane::agent_server {

namespace asio = boost::asio;
using utils::Fail;
using utils::Result;

SiteLookupFn NewSiteLookup(std::string doh_url) {
  return [doh_url](const utils::Context& ctx, agent::Config& cfg,
                   const utils::log::Logger& logger) -> Result<std::vector<std::string>> {
    asio::io_context io;
    agent::SiteDiscoveryOptions opts;
    opts.endpoint = cfg.Endpoint();
    opts.dns_method = cfg.dns.empty() ? "auto" : cfg.dns;
    opts.doh_url = doh_url;
    opts.user_agent = fmt::format("agent-server/{}/{}/{}", cfg.Version(), cfg.id, agent::GetMacAddress());
    opts.doh_client = std::make_shared<http::Client>(http::Transport::New(io.get_executor()));
    opts.system_resolver = agent::NewSystemResolver(io.get_executor());
    opts.environment = std::string(agent::EnvironmentName(cfg.environment));
    opts.logger = logger;
    agent::SiteDiscovery discovery(std::move(opts));

    // Stands as the answer if the coroutine ends without assigning one.
    Result<std::vector<asio::ip::address_v4>> found = Fail("site lookup did not finish");
    // Capturing by reference works because io.run() below blocks until the coroutine is done,
    // while these locals still exist.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { found = co_await discovery.SiteLookup(ctx); }, asio::detached);
    io.run();
    // Written back before the result is checked, so the caller's cfg changes even when the lookup
    // fails.
    cfg.dns = discovery.Method();
    if (!found) return Fail(found.error());
    std::vector<std::string> ips;
    for (const auto& ip : *found) ips.push_back(ip.to_string());
    return ips;
  };
}

}  // namespace norvane::agent_server
