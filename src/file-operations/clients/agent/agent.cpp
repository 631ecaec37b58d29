/*
 * Turns a verified access token into a filesystem client for one job, and turns that client's
 * files into signed download URLs. A job enters through Init, which checks the token before it
 * joins the job's root to the agent's and builds the session. GetDownloadURL then folds the job's
 * root and path into one granted path and signs it into two tokens. A download made with such a
 * token enters through InitForTransfer, whose client starts at the agent's root, where that
 * granted path resolves. The builder and its clients share one token object.
 */
#include "file-operations/clients/agent/agent.hpp"

#include <fmt/format.h>

#include "file-operations/pathutil.hpp"
#include "utils/log/marshal.hpp"
#include "utils/uuid.hpp"

namespace norvane::files::agent {

namespace tok = utils::token;

// Cleaning each part before joining stops ".." in the path from eating into the job's root: root
// "a" with path "../b" grants "a/b", not "b".
std::string GrantedPath(std::string_view src_root, std::string_view path) {
  std::string joined = pathutil::CleanRooted(pathutil::CleanRooted(src_root) + "/" + pathutil::CleanRooted(path));
  // Dropping the slash from "/" would leave an empty string, so the root itself is granted as ".".
  if (joined == "/") return ".";
  return joined.substr(1);
}

std::string JobClientIP(const rpc::Context& ctx) {
  if (!ctx.job) return {};
  const auto& http = ctx.job->GetRequest().http;
  return http ? http->client_ip : std::string();
}

Client::Client(filesystem::Config config, std::string access_token, TokenPtr token)
    : files::Client(), filesystem::Client(std::string(kServerType)), access_token_(std::move(access_token)),
      token_(std::move(token)) {
  Build(std::move(config));
}

Result<transfers::DeferredTransfer> Client::GetDownloadURL(rpc::Context&,
                                                           const transfers::DownloadParams& p) const {
  // Read once, so that both tokens and their query strings carry the same issue time; the id below
  // is shared by both in the same way.
  utils::TimePoint issued_at = token_->Now();
  std::string id = utils::UUID();
  tok::Scope scope{std::string(kServerType), "read", p.directory ? "directory" : "file"};
  auto src = p.ToSource();
  tok::ScopeMetadata meta{GrantedPath(src ? src->root : std::string(), p.path), src ? src->site_id : 0,
                          src ? src->remote_server_id : 0};

  // The answer's type and disposition are signed into the token; the query
  // keeps them only for whoever reads the URL.
  auto make = [&](utils::Duration validity, std::string_view client_ip, std::string_view base,
                  std::string_view kind) -> Result<std::string> {
    auto t = token_->CreateTransferToken(issued_at, validity, scope, meta, client_ip, id,
                                         {kind, p.content_type, p.content_disposition});
    if (!t) return utils::Fail(t.error());
    auto q = tok::NorvaneQuery(issued_at, validity);
    q.emplace_back("content_disposition", p.content_disposition);
    q.emplace_back("content_type", p.content_type);
    return fmt::format("{}/downloads/{}?{}", base, *t, tok::EncodeQuery(std::move(q)));
  };
  // The base is a format argument, so its braces reach the URL text unchanged as a placeholder.
  auto pub = make(p.Expires(kPublicValidity), p.client_ip, "{{.Public.String}}", tok::kTransferPublic);
  if (!pub) return utils::Fail(pub.error());
  // The empty address leaves this token bound to no client, unlike the public one.
  auto internal = make(p.Expires(kInternalValidity), "", "{{.Internal.String}}", tok::kTransferInternal);
  if (!internal) return utils::Fail(internal.error());
  return transfers::DeferredFromTemplates(std::move(*internal), std::move(*pub), id, false);
}

Builder::Builder(std::string root, bool follow_links, TokenPtr token)
    : root_(root.empty() ? "/" : std::move(root)), follow_links_(follow_links), token_(std::move(token)) {}

Result<bj::object> Builder::LogFields() const {
  return bj::object{{"root", root_}, {"follow_links", follow_links_}, {"server_type", kServerType}};
}

Result<ClientPtr> Builder::Init(rpc::Context& ctx, const ClientSourcer& src) const {
  Config cfg;
  if (auto r = utils::FromJSONObject(bj::value(src.Source()), cfg, "src"); !r) return utils::Fail(r.error());
  // Must come before Verify, which is called through this pointer.
  if (!token_) return utils::Fail("agent client: no token verifier");
  if (cfg.access_token.empty()) return utils::Fail(tok::ErrAccessTokenEmpty());
  auto claims = token_->Verify(cfg.access_token);
  if (!claims) return utils::Fail(claims.error());
  if (claims->IsTransfer())
    return utils::Fail(utils::Join({tok::ErrInvalidAccessToken(),
                                    Error::New("a file transfer token does not open a job session")}));
  if (!claims->VerifyClientIP(JobClientIP(ctx))) return utils::Fail(tok::ErrUnauthorizedClientIP());
  ctx.logger = ctx.logger.With(utils::log::String("auth-request-id", claims->id));
  ctx.logger.Debug("Agent session initialized");
  filesystem::Config session{pathutil::JoinConfined(root_, cfg.root), follow_links_, cfg.name};
  auto c = std::make_shared<agent::Client>(std::move(session), std::move(cfg.access_token), token_);
  // Owner() combines this with the root; clients from InitForTransfer keep it empty.
  c->subject_ = claims->subject;
  return ClientPtr(std::move(c));
}

// The reverse of the check in Init: session tokens are refused here. The job's root is not joined
// again, as the granted path already contains it.
Result<ClientPtr> Builder::InitForTransfer(rpc::Context&, const tok::ScopedClaims& claims) const {
  if (!claims.IsTransfer()) return utils::Fail(tok::ErrInvalidAccessToken());
  filesystem::Config session{root_, follow_links_, ""};
  return ClientPtr(std::make_shared<agent::Client>(std::move(session), std::string(), token_));
}

FileClients AgentRegistry(std::string root, bool follow_links, TokenPtr token) {
  return FileClients({std::make_shared<Builder>(std::move(root), follow_links, std::move(token))});
}

}  // namespace norvane::files::agent
