/*
 * Declares two levels of parameters and two matching client capabilities for creating a directory.
 * The job decodes the fuller record, ParamsWithModifiedTime, and hands it to DefProvidedMtime when
 * the client has it, or to Def as plain Params otherwise. A client needs just one of the two
 * interfaces.
 */
#pragma once
// The `mkdir` job: create one directory, optionally with a given
// modification time.

#include <optional>
#include <string>

#include "file-operations/client.hpp"
#include "file-operations/client_job.hpp"
#include "file-operations/source.hpp"
#include "utils/time.hpp"

namespace norvane::files::mkdir {

struct Params : ClientSource {
  std::string path;
  bool mkdir_parents = false;

  static constexpr auto Fields() {
    return std::tuple_cat(ClientSource::Fields(),
                          std::make_tuple(utils::Field("path", &Params::path),
                                          utils::Field("mkdir_parents", &Params::mkdir_parents)));
  }
  static Result<Params> BuildFrom(const JobParams& params) { return DecodeParams<Params>(params); }
};

// Extends Params, so one decoded record serves both capabilities.
struct ParamsWithModifiedTime : Params {
  // The parameter key is the field's own name.
  std::optional<utils::TimePoint> provided_mtime;

  static constexpr auto Fields() {
    // Starts from Params::Fields() because this function hides the inherited one; without that
    // call src, path and mkdir_parents would not be listed for decoding.
    return std::tuple_cat(Params::Fields(),
                          std::make_tuple(utils::Field("ProvidedMtime", &ParamsWithModifiedTime::provided_mtime)));
  }
  // Hides Params::BuildFrom, which would return a plain Params and lose provided_mtime.
  static Result<ParamsWithModifiedTime> BuildFrom(const JobParams& params) {
    return DecodeParams<ParamsWithModifiedTime>(params);
  }
};

class Def {
 public:
  virtual ~Def() = default;
  virtual Error Mkdir(rpc::Context& ctx, const Params& params) const = 0;
};

// Separate from Def, with no inheritance between them, so Job::Mkdir has to test for each by its
// own cast.
class DefProvidedMtime {
 public:
  virtual ~DefProvidedMtime() = default;
  virtual Error MkdirWithModifiedTime(rpc::Context& ctx, const ParamsWithModifiedTime& params) const = 0;
};

class Job final : public rpc::JobValue, public FileJob {
 public:
  Job() = default;
  explicit Job(FileClients clients) : base_(std::move(clients)) {}

  std::string JobName() const override { return "mkdir"; }
  FileJobPtr SetClients(const FileClients& clients) const override;
  rpc::Value Do(rpc::Context& ctx, const JobParams& params) const override;
  Error Mkdir(rpc::Context& ctx, const Client& client, const ParamsWithModifiedTime& params) const;

 private:
  FileClientJob<ParamsWithModifiedTime> base_;
};

}  // namespace norvane::files::mkdir
