/*
 * Declares the parameters, the client capability and the job for moving a file. Both paths travel
 * in one record with a single src, so source and destination are handled by the same client.
 */
#pragma once
// The `move_file` job.

#include <string>

#include "file-operations/client.hpp"
#include "file-operations/client_job.hpp"
#include "file-operations/source.hpp"

namespace norvane::files::movefile {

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

// Implemented by clients that can move files. The destructor is virtual and the class polymorphic,
// as the dynamic_cast in Job::MoveFile starts from Client and looks for this type.
class Def {
 public:
  virtual ~Def() = default;
  virtual Error MoveFile(rpc::Context& ctx, const Params& params) const = 0;
};

class Job final : public rpc::JobValue, public FileJob {
 public:
  Job() = default;
  explicit Job(FileClients clients) : base_(std::move(clients)) {}

  std::string JobName() const override { return "move_file"; }
  FileJobPtr SetClients(const FileClients& clients) const override;
  rpc::Value Do(rpc::Context& ctx, const JobParams& params) const override;
  // Public apart from Do, so a caller that already holds a client and decoded parameters can skip
  // their creation.
  Error MoveFile(rpc::Context& ctx, const Client& client, const Params& params) const;

 private:
  FileClientJob<Params> base_;
};

}  // namespace norvane::files::movefile
