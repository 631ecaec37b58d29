/*
 * Moves a file through a client that implements Def, and answers with an unsupported-feature error
 * for one that does not.
 */
#include "file-operations/move-file/move_file.hpp"

#include "file-operations/errors.hpp"

namespace norvane::files::movefile {

FileJobPtr Job::SetClients(const FileClients& clients) const { return std::make_shared<Job>(clients); }

Error Job::MoveFile(rpc::Context& ctx, const Client& client, const Params& params) const {
  const auto* def = dynamic_cast<const Def*>(&client);
  if (!def) return UnsupportedFeatureValue(client.ClientName(), JobName()).AsError();
  return def->MoveFile(ctx, params);
}

rpc::Value Job::Do(rpc::Context& ctx, const JobParams& params) const {
  auto created = base_.CreateClient(ctx, params);
  // Without a client there is nothing to move: the creation error becomes the answer, with an
  // empty rpc::Value as its base.
  if (!created) return rpc::FromError(ctx, rpc::Value{}, created.error());
  return rpc::FromError(ctx, rpc::Value{}, MoveFile(ctx, *created->client, created->params));
}

}  // namespace norvane::files::movefile
