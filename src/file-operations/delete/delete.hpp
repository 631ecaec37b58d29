/*
 * Declares two jobs over one parameter type and one client capability, so that they differ only in
 * whether the recursive flag is honoured or forced. Each job holds a client base from which its Do
 * obtains a client and the decoded parameters, before handing both to the shared free function.
 */
#pragma once
// The `delete` and `rmdir_r` jobs: remove one entry, or a whole tree.

#include <string>

#include "file-operations/client.hpp"
#include "file-operations/client_job.hpp"
#include "file-operations/source.hpp"

namespace norvane::files::del {

struct Params : ClientSource {
  std::string path;
  bool recursive = false;

  static constexpr auto Fields() {
    // The inherited fields come first, then the job's own.
    return std::tuple_cat(ClientSource::Fields(), std::make_tuple(utils::Field("path", &Params::path),
                                                                  utils::Field("recursive", &Params::recursive)));
  }
  static Result<Params> BuildFrom(const JobParams& params) { return DecodeParams<Params>(params); }
};

// Client is a virtual base so that a client with several such capabilities can hold a single
// Client part; getting here from a Client reference needs dynamic_cast.
class Def : public virtual files::Client {
 public:
  virtual Error Delete(rpc::Context& ctx, const Params& params) const = 0;
};

// Shared by both jobs: the client's delete capability, or UnsupportedFeature
// naming the job "delete".
Error Delete(rpc::Context& ctx, const Client& client, const Params& params);

class Job final : public rpc::JobError, public FileJob {
 public:
  Job() = default;
  explicit Job(FileClients clients) : base_(std::move(clients)) {}

  std::string JobName() const override { return "delete"; }
  // Returns a new job bound to the clients and leaves this one as it was.
  FileJobPtr SetClients(const FileClients& clients) const override;
  Error Do(rpc::Context& ctx, const JobParams& params) const override;

 private:
  FileClientJob<Params> base_;
};

// Always recursive, whatever `recursive` says.
class RmdirRJob final : public rpc::JobError, public FileJob {
 public:
  RmdirRJob() = default;
  explicit RmdirRJob(FileClients clients) : base_(std::move(clients)) {}

  std::string JobName() const override { return "rmdir_r"; }
  FileJobPtr SetClients(const FileClients& clients) const override;
  Error Do(rpc::Context& ctx, const JobParams& params) const override;

 private:
  FileClientJob<Params> base_;
};

}  // namespace norvane::files::del
