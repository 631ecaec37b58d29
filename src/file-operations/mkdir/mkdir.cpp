/*
 * Creates a directory through whichever mkdir capability the client implements and turns the
 * resulting Error into an rpc::Value.
 */
#include "file-operations/mkdir/mkdir.hpp"

#include "file-operations/errors.hpp"

namespace norvane::files::mkdir {

FileJobPtr Job::SetClients(const FileClients& clients) const { return std::make_shared<Job>(clients); }

Error Job::Mkdir(rpc::Context& ctx, const Client& client, const ParamsWithModifiedTime& params) const {
  // Tried first, so a client implementing both capabilities gets the modification time. A client
  // with only Def receives the same record as its Params base, where provided_mtime is out of
  // view.
  if (const auto* d = dynamic_cast<const DefProvidedMtime*>(&client)) return d->MkdirWithModifiedTime(ctx, params);
  if (const auto* d = dynamic_cast<const Def*>(&client)) return d->Mkdir(ctx, params);
  return UnsupportedFeatureValue(client.ClientName(), JobName()).AsError();
}

rpc::Value Job::Do(rpc::Context& ctx, const JobParams& params) const {
  auto created = base_.CreateClient(ctx, params);
  if (!created) return rpc::FromError(ctx, rpc::Value{}, created.error());
  return rpc::FromError(ctx, rpc::Value{}, Mkdir(ctx, *created->client, created->params));
}

}  // namespace norvane::files::mkdir
