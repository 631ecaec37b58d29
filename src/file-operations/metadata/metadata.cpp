/*
 * Decodes the parameters and builds a client through base_, then asks that client for one entry's
 * record if it implements Def.
 */
#include "file-operations/metadata/metadata.hpp"

#include "file-operations/errors.hpp"

namespace norvane::files::metadata {

FileJobPtr Job::SetClients(const FileClients& clients) const { return std::make_shared<Job>(clients); }

Result<File> Job::Metadata(rpc::Context& ctx, const Client& client, const Params& params) const {
  const auto* def = dynamic_cast<const Def*>(&client);
  if (!def) return utils::Fail(UnsupportedFeatureValue(client.ClientName(), JobName()).AsError());
  return def->Metadata(ctx, params);
}

rpc::DataResult Job::Do(rpc::Context& ctx, const JobParams& params) const {
  auto created = base_.CreateClient(ctx, params);
  if (!created) return {std::monostate{}, created.error()};
  auto f = Metadata(ctx, *created->client, created->params);
  // A failed lookup still carries data, the JSON of a default-constructed File, beside the error;
  // a failed client creation carries monostate instead.
  if (!f) return {File().ToJSON(), f.error()};
  return {f->ToJSON(), Error()};
}

}  // namespace norvane::files::metadata
