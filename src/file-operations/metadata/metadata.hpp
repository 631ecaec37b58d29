/*
 * Declares the parameters, the client capability and the job for reading one entry's record. A
 * client takes part by implementing Def as well as Client. Job checks for that at run time, so a
 * client without it gets an unsupported-feature error instead of having to stub the method.
 */
#pragma once
// The `metadata` job: one entry's record.

#include <string>

#include "file-operations/client.hpp"
#include "file-operations/client_job.hpp"
#include "file-operations/file.hpp"
#include "file-operations/source.hpp"

namespace norvane::files::metadata {

struct Params : ClientSource {
  std::string path;

  static constexpr auto Fields() {
    return std::tuple_cat(ClientSource::Fields(), std::make_tuple(utils::Field("path", &Params::path)));
  }
  static Result<Params> BuildFrom(const JobParams& params) { return DecodeParams<Params>(params); }
};

class Def {
 public:
  virtual ~Def() = default;
  virtual Result<File> Metadata(rpc::Context& ctx, const Params& params) const = 0;
};

class Job final : public rpc::JobData, public FileJob {
 public:
  Job() = default;
  explicit Job(FileClients clients) : base_(std::move(clients)) {}

  std::string JobName() const override { return "metadata"; }
  // Returns a new job over the given clients; this one keeps its own, as the method is const.
  FileJobPtr SetClients(const FileClients& clients) const override;
  rpc::DataResult Do(rpc::Context& ctx, const JobParams& params) const override;
  Result<File> Metadata(rpc::Context& ctx, const Client& client, const Params& params) const;

 private:
  FileClientJob<Params> base_;
};

}  // namespace norvane::files::metadata
