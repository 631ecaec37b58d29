#pragma once
// The local filesystem client: every file operation, confined to one root.
//
// Two routes lead from a job path to the disk:
// - the tree view (Metadata, ListStream) accepts only clean relative names
//   ("a/b", "." for the root) and refuses anything else;
// - FullPath (every other operation) cleans the path as if it were rooted, so
//   no ".." can climb above the root, and joins it onto the root.
// Symbolic links are followed wherever they lead: whoever places a link
// inside the root decides what it exposes. Jobs cannot create links, nor
// make one point elsewhere: a move that would leave a relative link pointing
// above the root is refused, and writes never create a dangling link's
// target. Only regular files are read or written (FIFOs and devices are
// refused without blocking).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file-operations/client.hpp"
#include "file-operations/clients/filesystem/os_file.hpp"
#include "file-operations/copy-file/copy_file.hpp"
#include "file-operations/delete/delete.hpp"
#include "file-operations/errors.hpp"
#include "file-operations/list/list.hpp"
#include "file-operations/metadata/metadata.hpp"
#include "file-operations/mkdir/mkdir.hpp"
#include "file-operations/move-file/move_file.hpp"
#include "file-operations/read/read.hpp"
#include "file-operations/write/write.hpp"

namespace norvane::files::filesystem {

struct Config {
  std::string root;  // absolute; "" becomes "/"
  bool follow_links = false;
  std::string name;

  static constexpr auto Fields() {
    return std::make_tuple(utils::Field("root", &Config::root), utils::Field("follow_links", &Config::follow_links),
                           utils::Field("name", &Config::name));
  }
};

// Translates an OS error into a file error of the client named client_name:
// time-outs, missing files, denied permissions and existing targets get their
// own types and retry hints; anything else is "unknown_error" and is reported.
// No error gives no error.
Error ParseError(const rpc::Context& ctx, std::string_view client_name, const Error& err, std::string_view path,
                 std::vector<ErrorOption> extra = {});

class Client : public virtual files::Client,
               public list::Def,
               public metadata::Def,
               public mkdir::Def,
               public mkdir::DefProvidedMtime,
               public del::Def,
               public movefile::Def,
               public copyfile::Def,
               public read::Def,
               public read::DefReadAt,
               public write::Def,
               public write::DefProvidedMtime,
               public write::DefWriter,
               public write::DefWriterAt,
               public write::DefStaged {
 public:
  explicit Client(std::string server_type) : server_type_(std::move(server_type)) {}

  // Sets the configuration; an empty root becomes "/".
  void Build(Config config);
  const Config& GetConfig() const { return config_; }
  const std::string& Root() const { return config_.root; }

  std::string ClientName() const override { return server_type_; }
  // {"root", "follow_links", "name", "server_type"}.
  Result<bj::object> LogFields() const override;

  // The job path cleaned as if rooted and joined onto the root.
  std::string FullPath(std::string_view path) const;
  // Opens a name through the tree view (read-only; links followed).
  Result<std::unique_ptr<OSFile>> Open(std::string_view name) const;

  Result<File> Metadata(rpc::Context& ctx, const metadata::Params& p) const override;
  void ListStream(rpc::Context& ctx, const list::Params& p, const list::Streamer& s) const;
  list::ListResult List(rpc::Context& ctx, const list::Params& p) const override;
  Error Mkdir(rpc::Context& ctx, const mkdir::Params& p) const override;
  Error MkdirWithModifiedTime(rpc::Context& ctx, const mkdir::ParamsWithModifiedTime& p) const override;
  Error Delete(rpc::Context& ctx, const del::Params& p) const override;
  Error MoveFile(rpc::Context& ctx, const movefile::Params& p) const override;
  Error CopyFile(rpc::Context& ctx, const copyfile::Params& p) const override;
  read::ReadResult Read(rpc::Context& ctx, const read::Params& p) const override;
  read::ReadAtResult ReadAt(rpc::Context& ctx, const read::Params& p) const override;
  Error Write(rpc::Context& ctx, const write::Params& p) const override;
  Error WriteWithModifiedTime(rpc::Context& ctx, const write::ParamsWithModifiedTime& p) const override;
  Result<WriteCloserPtr> Writer(rpc::Context& ctx, const write::ParamsWriter& p) const override;
  Result<WriteAtCloserPtr> WriterAt(rpc::Context& ctx, const write::ParamsWriter& p) const override;
  Result<WriteAtCloserPtr> StagingWriterAt(rpc::Context& ctx, std::string_view path, std::string_view name,
                                           bool restart) const override;
  Error CommitStaged(rpc::Context& ctx, std::string_view path, std::string_view name,
                     std::int64_t length) const override;
  Error DiscardStaged(std::string_view path, std::string_view name) const override;

 private:
  // Where path's file lives (a link followed to its target) and the staging
  // file `name` beside it. A dangling link, or a target that is not a
  // regular file, is refused as a write to it would be.
  struct Staging {
    std::string target;
    std::string staging;
    bool exists = false;
    mode_t mode = 0;
  };
  Result<Staging> LocateStaging(std::string_view path, std::string_view name) const;
  Error Parse(const rpc::Context& ctx, const Error& err, std::string_view path,
              std::vector<ErrorOption> extra = {}) const {
    return ParseError(ctx, server_type_, err, path, std::move(extra));
  }
  // ListStream that first tells how many entries the walk may accept.
  void ListStreamWithHint(rpc::Context& ctx, const list::Params& p, const list::Streamer& s,
                          const std::function<void(std::size_t)>& entries_hint) const;

  struct Opened {
    std::unique_ptr<OSFile> file;
    std::int64_t size = 0;
    utils::TimePoint modified{};
  };
  // Opens for reading and reads the size.
  Result<Opened> OpenRead(const rpc::Context& ctx, std::string_view path) const;
  // Opens for writing without truncation, creating parents when asked.
  Result<std::unique_ptr<OSFile>> OpenForWrite(const rpc::Context& ctx, std::string_view path,
                                                     bool mkdir_parents) const;

  std::string server_type_;
  Config config_;
};

// A development builder: clients of one server type, rooted below a fixed
// root at `root` of `src` (cleaned as if rooted), with no access check. For
// local development and tests only; the agent registers its own client.
class Builder final : public ClientBuilder {
 public:
  Builder(std::string server_type, Config config);
  std::string ClientName() const override { return server_type_; }
  Result<bj::object> LogFields() const override;
  Result<ClientPtr> Init(rpc::Context& ctx, const ClientSourcer& src) const override;

 private:
  std::string server_type_;
  Config config_;
};

}  // namespace norvane::files::filesystem
