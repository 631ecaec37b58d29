#pragma once
// The `list` job: the entries of one directory, filtered by name and kind and
// bounded by a limit, in the directory's own order.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "file-operations/client.hpp"
#include "file-operations/client_job.hpp"
#include "file-operations/dir_entry.hpp"
#include "file-operations/file.hpp"
#include "file-operations/source.hpp"
#include "norvane-rpc/job.hpp"

namespace norvane::files::list {

inline constexpr std::int64_t kDefaultLimit = 250000;

struct Filters {
  std::int64_t limit = 0;  // 0: the default; negative: no limit
  std::string exact_match;
  std::string filter;
  bool folders_only = false;

  static constexpr auto Fields() {
    return std::make_tuple(utils::Field("limit", &Filters::limit, {.omit_empty = true}),
                           utils::Field("exact_match", &Filters::exact_match, {.omit_empty = true}),
                           utils::Field("filter", &Filters::filter, {.omit_empty = true}),
                           utils::Field("folders_only", &Filters::folders_only, {.omit_empty = true}));
  }

  // Whether the base name of path passes exact_match and filter.
  bool FilterOrExactMatch(std::string_view path) const;
};

// Receives (entry, no error) per accepted entry (it may move from *file),
// (null, error) at most once when the listing stops on an error, and
// (null, no error) as the end mark.
using Streamer = std::function<void(File* file, const Error& err)>;
// Handles one directory entry (or the error met instead); false stops the walk.
using EntryStep = std::function<bool(const DirEntry* entry, const Error& err)>;

struct Params : ClientSource, Filters {
  std::string path;

  static constexpr auto Fields() {
    return std::tuple_cat(ClientSource::Fields(), Filters::Fields(),
                          std::make_tuple(utils::Field("path", &Params::path)));
  }
  // Decodes the record and applies the default limit.
  static Result<Params> BuildFrom(const JobParams& params);

  bool SkipFile(const DirEntry& entry) const;
  // The entry's record, named path/entry.
  File ToFile(const DirEntry& entry) const;
  // The per-entry step of one walk, with its own count of accepted entries.
  EntryStep Run(const utils::Context& ctx, Streamer streamer) const;
};

struct ListResult {
  Files files;
  Error err;
};

// The listing capability.
class Def {
 public:
  virtual ~Def() = default;
  virtual ListResult List(rpc::Context& ctx, const Params& params) const = 0;
};

class Job final : public rpc::JobData, public FileJob {
 public:
  Job() = default;
  explicit Job(FileClients clients) : base_(std::move(clients)) {}

  std::string JobName() const override { return "list"; }
  FileJobPtr SetClients(const FileClients& clients) const override;
  rpc::DataResult Do(rpc::Context& ctx, const JobParams& params) const override;

  // The client's listing, or UnsupportedFeature.
  ListResult List(rpc::Context& ctx, const Client& client, const Params& params) const;

 private:
  FileClientJob<Params> base_;
};

// The job's data for a listing. The entries stay in their compact form and
// become JSON (an array, null when the list was never filled) only when the
// record is encoded: a listing of 250,000 entries is tens of megabytes as
// JSON values, and job records are copied several times on their way out.
rpc::Data ListData(Files files);

class FilesData final : public rpc::Fulfillment {
 public:
  explicit FilesData(std::shared_ptr<const Files> files) : files_(std::move(files)) {}
  // Nothing in a listing depends on the service's endpoints.
  Result<std::shared_ptr<const rpc::Fulfillment>> OnFulfillment(const rpc::Endpoints&) const override {
    return std::shared_ptr<const rpc::Fulfillment>(std::make_shared<FilesData>(files_));
  }
  bj::value ToJSON() const override { return files_->ToJSON(); }
  // Appends the JSON text of ToJSON directly, without building values.
  void AppendJSON(std::string& out) const override { files_->AppendJSON(out); }
  const Files& Get() const { return *files_; }

 private:
  std::shared_ptr<const Files> files_;
};

}  // namespace norvane::files::list
