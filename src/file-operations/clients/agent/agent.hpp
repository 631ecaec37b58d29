#pragma once
// The agent file client ("norvane_agent"): the local filesystem client of
// one job run, admitted only with a valid file access token bound to the
// calling client (or to nobody), rooted at the agent's root joined with
// `root` of `src` (confined: it never climbs above the agent's root).
// It also issues the token download URLs the download jobs hand out.
//
// The builder is created once at start-up and only read afterwards; session
// clients belong to one job run.

#include <memory>
#include <string>

#include "file-operations/client.hpp"
#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/transfers/types.hpp"
#include "file-operations/access-token/access_token.hpp"

namespace norvane::files::agent {

inline constexpr std::string_view kServerType = "norvane_agent";
// Validity of the public and internal download URLs without an override.
inline constexpr std::chrono::seconds kPublicValidity{180};
inline constexpr std::chrono::seconds kInternalValidity{86400};

// The `src` object as the agent client reads it.
struct Config : filesystem::Config {
  std::string access_token;

  static constexpr auto Fields() {
    return std::tuple_cat(filesystem::Config::Fields(),
                          std::make_tuple(utils::Field("access_token", &Config::access_token, {.log_hidden = true})));
  }
};

using TokenPtr = std::shared_ptr<const utils::token::FileAccessToken>;

// The path a token grants for a job's `src` root and path: each part is
// confined on its own, as the session client confines them, so the token
// names exactly the file the job checked. Relative to the agent's root.
std::string GrantedPath(std::string_view src_root, std::string_view path);

// One job run's client.
class Client final : public filesystem::Client, public transfers::DownloadURLGetter, public transfers::SessionOwner {
 public:
  Client(filesystem::Config config, std::string access_token, TokenPtr token);

  Result<transfers::DeferredTransfer> GetDownloadURL(rpc::Context& ctx,
                                                     const transfers::DownloadParams& params) const override;
  const TokenPtr& Token() const { return token_; }
  // Who opened the session: its root and the job token's subject.
  std::string Owner() const override { return Root() + "\n" + subject_; }

 private:
  friend class Builder;
  std::string access_token_;
  TokenPtr token_;
  std::string subject_;
};

// The registered builder.
class Builder final : public ClientBuilder, public transfers::TransferClientBuilder {
 public:
  // root: the agent's root ("" means "/").
  Builder(std::string root, bool follow_links, TokenPtr token);

  std::string ClientName() const override { return std::string(kServerType); }
  Result<bj::object> LogFields() const override;
  // Verifies `access_token` of `src` and its client binding against the
  // job's trusted client address, then builds the session client. A token
  // we issued for a transfer is refused: it grants one file, not a session.
  Result<ClientPtr> Init(rpc::Context& ctx, const ClientSourcer& src) const override;
  // The client of a validated token download, rooted at the agent's root
  // (the token's path is relative to it). Only transfer tokens.
  Result<ClientPtr> InitForTransfer(rpc::Context& ctx, const utils::token::ScopedClaims& claims) const override;

  const std::string& Root() const { return root_; }
  const TokenPtr& Token() const { return token_; }

 private:
  std::string root_;
  bool follow_links_;
  TokenPtr token_;
};

// The registry the agent uses: the agent client as its only builder.
FileClients AgentRegistry(std::string root, bool follow_links, TokenPtr token);

// The trusted client address of the HTTP request that carried the job ("" for
// jobs created in code).
std::string JobClientIP(const rpc::Context& ctx);

}  // namespace norvane::files::agent
