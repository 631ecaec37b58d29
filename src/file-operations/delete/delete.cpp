/*
 * Runs both delete jobs down one path: the base creates a client and decodes the parameters, then
 * the shared function asks that client for its delete capability and calls it.
 */
#include "file-operations/delete/delete.hpp"

#include "file-operations/errors.hpp"

namespace norvane::files::del {

Error Delete(rpc::Context& ctx, const Client& client, const Params& params) {
  // Null when the client does not implement Def.
  const auto* def = dynamic_cast<const Def*>(&client);
  if (!def) return UnsupportedFeatureValue(client.ClientName(), "delete").AsError();
  return def->Delete(ctx, params);
}

FileJobPtr Job::SetClients(const FileClients& clients) const { return std::make_shared<Job>(clients); }

Error Job::Do(rpc::Context& ctx, const JobParams& params) const {
  auto created = base_.CreateClient(ctx, params);
  if (!created) return created.error();
  return Delete(ctx, *created->client, created->params);
}

FileJobPtr RmdirRJob::SetClients(const FileClients& clients) const { return std::make_shared<RmdirRJob>(clients); }

Error RmdirRJob::Do(rpc::Context& ctx, const JobParams& params) const {
  auto created = base_.CreateClient(ctx, params);
  if (!created) return created.error();
  // Set after decoding, so a request with recursive false still removes the tree.
  created->params.recursive = true;
  return Delete(ctx, *created->client, created->params);
}

}  // namespace norvane::files::del
