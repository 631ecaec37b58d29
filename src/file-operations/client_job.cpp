/*
 * Prepares a job run: refuses paths with NUL bytes, picks a SOCKS proxy, tags outgoing requests
 * with ids and decides whether traffic is charged. The proxy and the log attributes travel in
 * ctx.exec, which ApplySocksServers and AddContextLogAttrs replace with a derived context, so they
 * have to run before that context is handed to the work that needs them.
 */
#include "file-operations/client_job.hpp"

#include <fmt/format.h>

#include "file-operations/errors.hpp"
#include "http/request_logging.hpp"

namespace norvane::files {

utils::Context WithProxyURL(const utils::Context& ctx, boost::urls::url proxy) {
  return utils::Context::WithValue(ctx, std::string(kProxyURLKey), std::move(proxy));
}

// A client that declines charging overrides the source; a null client, or one that is not
// Chargable, leaves the decision to it. A missing or unreadable source means no charge.
bool ChargeBandwidth(const Client* client, const ClientSourcer* sourcer) {
  if (const auto* c = dynamic_cast<const Chargable*>(client); c && !c->ChargeBandwidth()) return false;
  if (!sourcer) return false;
  auto src = utils::MapToStruct<Source>(bj::value(sourcer->Source()));
  if (!src) return false;
  return src->remote_server_id != 0 && src->charge_bandwidth;
}

// C file APIs stop at the first NUL, so a path could otherwise name a different file than the one
// requested. Only top-level parameters and the root inside src are examined.
Result<void> RefuseNulInPaths(const rpc::Context& ctx, const JobParams& params) {
  auto refuse = [&](std::string_view path) -> Result<void> {
    std::string server_type;
    if (auto it = params.find("src"); it != params.end() && it->value().is_object())
      if (auto* t = it->value().as_object().if_contains("server_type"); t && t->is_string())
        server_type = std::string(t->as_string());
    // "invalid_path", like the other paths no operation can act on.
    return utils::Fail(
        FileError(server_type, {rpc::Type("invalid_path"), rpc::Path(std::string(path)), rpc::Operation(ctx.JobName())})
            .AsError());
  };
  auto has_nul = [](const bj::value& v) {
    return v.is_string() && std::string_view(v.as_string()).find('\0') != std::string_view::npos;
  };
  for (const auto& [key, value] : params) {
    const std::string_view k = key;
    // Matches "path" and keys with something before "_path", such as "target_path"; "paths" and a
    // bare "_path" do not match.
    const bool is_path = k == "path" || (k.size() > 5 && k.substr(k.size() - 5) == "_path");
    if (is_path && has_nul(value)) return refuse(value.as_string());
  }
  if (auto it = params.find("src"); it != params.end() && it->value().is_object())
    if (auto* root = it->value().as_object().if_contains("root"); root && has_nul(*root))
      return refuse(root->as_string());
  return {};
}

std::uint64_t FNV1a64(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  // The bytes must be unsigned: a signed char above 0x7f would be sign-extended and flip the upper
  // bits of the hash too.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Depends on nothing but its arguments, so the same uuid and n give the same index on every run
// and machine, while a changed n may move it. The 0 returned for n == 0 only avoids dividing by
// zero and is no valid index.
std::size_t PickIndex(std::string_view uuid, std::size_t n) {
  if (n == 0) return 0;
  std::uint64_t seed = FNV1a64(uuid);
  if (seed == 0) seed = 1;
  // One draw of splitmix64 seeded with the hash.
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<std::size_t>(z % n);
}

// An empty list leaves ctx untouched. Without a job the uuid is empty, so a given list then yields
// the same entry each time.
Result<void> ApplySocksServers(rpc::Context& ctx, const ClientSourcer& sourcer) {
  auto sp = utils::MapToStruct<SocksParams>(bj::value(sourcer.Source()));
  if (!sp) return utils::Fail(sp.error());
  if (sp->socks_ips.empty()) return {};
  std::string uuid = ctx.job ? ctx.job->Id() : std::string();
  const std::string& entry = sp->socks_ips[PickIndex(uuid, sp->socks_ips.size())];
  std::string text = fmt::format("socks5://{}:1080", entry);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return utils::Fail(fmt::format("parse \"{}\": {}", text, parsed.error().message()));
  boost::urls::url proxy(*parsed);
  // Copied out first, because proxy is moved into the context below.
  std::string host(proxy.encoded_host());
  ctx.Metadata({{"socks_server", bj::value(host)}});
  ctx.AddPostEventLog(bj::object{{"socks_server", host}});
  ctx.exec = WithProxyURL(ctx.exec, std::move(proxy));
  return {};
}

// Ids of 0 are left out, but job_id is present even when empty: site 12 with remote 0 gives job_id
// and site_id.
Result<void> AddContextLogAttrs(rpc::Context& ctx, const JobParams& params) {
  auto ids = utils::MapToStruct<Identifiers>(bj::value(params));
  if (!ids) return utils::Fail(ids.error());
  std::vector<utils::log::Attr> attrs;
  attrs.push_back(utils::log::String("job_id", ctx.job ? ctx.job->Id() : std::string()));
  if (ids->site_id != 0) attrs.push_back(utils::log::Int64("site_id", ids->site_id));
  if (ids->remote_server_id != 0) attrs.push_back(utils::log::Int64("remote_server_id", ids->remote_server_id));
  ctx.exec = http::LogAttrsOutgoingRequest(ctx.exec, std::move(attrs));
  return {};
}

}  // namespace norvane::files

