#pragma once
// The base of every file job: decoding its parameters, building its client
// from `src`, choosing a SOCKS proxy, and recording what the job runs with.

#include <boost/url.hpp>
#include <memory>
#include <string>
#include <vector>

#include "file-operations/client.hpp"
#include "file-operations/source.hpp"
#include "norvane-rpc/job.hpp"
#include "utils/context.hpp"
#include "utils/log/marshal.hpp"
#include "utils/log/value.hpp"

namespace norvane::files {

// Context key of the proxy URL for outbound requests made on a job's behalf
// (their log attributes go through http::LogAttrsOutgoingRequest).
inline constexpr std::string_view kProxyURLKey = "proxyURL";

// A context that carries the proxy URL for outbound connections.
utils::Context WithProxyURL(const utils::Context& ctx, boost::urls::url proxy);

// Whether the bytes of an operation are charged: never when the client
// refuses it or there is no source; otherwise `charge_bandwidth` of `src`
// when its `remote_server_id` is non-zero.
bool ChargeBandwidth(const Client* client, const ClientSourcer* sourcer);

// Picks one of `src`'s `socks_ips` from the job's uuid (the same job always
// picks the same entry) and records it on the job and its context.
Result<void> ApplySocksServers(rpc::Context& ctx, const ClientSourcer& sourcer);

// Attaches job_id, site_id and remote_server_id (top-level parameters) as
// outgoing-request log attributes.
Result<void> AddContextLogAttrs(rpc::Context& ctx, const JobParams& params);

// Refuses a job whose paths (top-level "path" and "*_path" members) or
// session root (`root` of `src`) hold a NUL byte: the OS would cut such a
// name short at the NUL and act on another file than the one named (the
// parent of the root for a root of "..\0x"). Every file job passes here
// before its client is built.
Result<void> RefuseNulInPaths(const rpc::Context& ctx, const JobParams& params);

// The FNV-1a (64-bit) hash of a text.
std::uint64_t FNV1a64(std::string_view s);
// The index picked among n entries for a job uuid.
std::size_t PickIndex(std::string_view uuid, std::size_t n);

template <typename P>
struct CreatedClient {
  P params;
  ClientPtr client;
};

// P offers `static Result<P> BuildFrom(const JobParams&)` and the
// ClientSourcer operations (through its embedded ClientSource).
template <typename P>
class FileClientJob {
 public:
  FileClientJob() = default;
  explicit FileClientJob(FileClients clients) : clients_(std::move(clients)) {}

  const FileClients& Clients() const { return clients_; }
  void SetClients(FileClients c) { clients_ = std::move(c); }

  // Decodes the parameters and builds the client for this run; updates ctx
  // (proxy, log attributes, post-event logs).
  Result<CreatedClient<P>> CreateClient(rpc::Context& ctx, const JobParams& params) const {
    if (auto r = RefuseNulInPaths(ctx, params); !r) return utils::Fail(r.error());
    auto p = P::BuildFrom(params);
    if (!p) return utils::Fail(p.error());
    auto client = clients_.CreateClient(ctx, *p);
    if (!client) return utils::Fail(client.error());
    if (auto r = ApplySocksServers(ctx, *p); !r) return utils::Fail(r.error());
    auto logged = utils::log::MarshalFlattenLogs(*p);
    if (!logged) return utils::Fail(logged.error());
    ctx.AddPostEventLog(*logged);
    auto client_fields = (*client)->LogFields();
    if (!client_fields) return utils::Fail(client_fields.error());
    ctx.AddPostEventLog(*client_fields);
    if (auto r = AddContextLogAttrs(ctx, params); !r) return utils::Fail(r.error());
    return CreatedClient<P>{std::move(*p), std::move(*client)};
  }

 private:
  FileClients clients_;
};

}  // namespace norvane::files
