/*
 * Declares how a copy request is decoded and dispatched: the parameters extend those of
 * ClientSource, the job object keeps the clients it was built with, and a separate interface on
 * the client side carries out the actual copy.
 */
#pragma once
// The `copy_file` job.

#include <string>

#include "file-operations/client.hpp"
#include "file-operations/client_job.hpp"
#include "file-operations/source.hpp"

namespace norvane::files::copyfile {

struct Params : ClientSource {
  std::string source_path;
  std::string destination_path;

  static constexpr auto Fields() {
    return std::tuple_cat(ClientSource::Fields(),
                          std::make_tuple(utils::Field("source_path", &Params::source_path),
                                          utils::Field("destination_path", &Params::destination_path)));
  }
  static Result<Params> BuildFrom(const JobParams& params) { return DecodeParams<Params>(params); }
};

// Does not derive from Client, unlike the delete capability, so a class that implements this must
// inherit Client as well to be used as one.
class Def {
 public:
  virtual ~Def() = default;
  virtual Error CopyFile(rpc::Context& ctx, const Params& params) const = 0;
};

class Job final : public rpc::JobValue, public FileJob {
 public:
  Job() = default;
  explicit Job(FileClients clients) : base_(std::move(clients)) {}

  std::string JobName() const override { return "copy_file"; }
  FileJobPtr SetClients(const FileClients& clients) const override;
  rpc::Value Do(rpc::Context& ctx, const JobParams& params) const override;
  Error CopyFile(rpc::Context& ctx, const Client& client, const Params& params) const;

 private:
  FileClientJob<Params> base_;
};

}  // namespace norvane::files::copyfile
