#pragma once
// The `write` operation: write a stream into a file, or hand out a
// sequential or positional write handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "file-operations/bandwidth.hpp"
#include "file-operations/client.hpp"
#include "file-operations/io.hpp"
#include "file-operations/source.hpp"
#include "utils/time.hpp"

namespace norvane::files::write {

struct Params {
  std::string path;
  bool mkdir_parents = false;
  std::optional<std::int64_t> size;  // declared length; informative only
  std::shared_ptr<ReadCloser> reader;  // the data; never serialised

  static constexpr auto Fields() {
    return std::make_tuple(utils::Field("path", &Params::path), utils::Field("mkdir_parents", &Params::mkdir_parents),
                           utils::Field("size", &Params::size));
  }
};

struct ParamsWithModifiedTime : Params {
  std::optional<utils::TimePoint> provided_mtime;

  static constexpr auto Fields() {
    return std::tuple_cat(Params::Fields(),
                          std::make_tuple(utils::Field("ProvidedMtime", &ParamsWithModifiedTime::provided_mtime)));
  }
};

// Opening a handle: no data.
struct ParamsWriter {
  std::string path;
  bool mkdir_parents = false;
  std::optional<std::int64_t> size;

  static constexpr auto Fields() {
    return std::make_tuple(utils::Field("path", &ParamsWriter::path),
                           utils::Field("mkdir_parents", &ParamsWriter::mkdir_parents),
                           utils::Field("size", &ParamsWriter::size));
  }
};

class Def {
 public:
  virtual ~Def() = default;
  virtual Error Write(rpc::Context& ctx, const Params& params) const = 0;
};

class DefProvidedMtime {
 public:
  virtual ~DefProvidedMtime() = default;
  virtual Error WriteWithModifiedTime(rpc::Context& ctx, const ParamsWithModifiedTime& params) const = 0;
};

class DefWriter {
 public:
  virtual ~DefWriter() = default;
  virtual Result<WriteCloserPtr> Writer(rpc::Context& ctx, const ParamsWriter& params) const = 0;
};

class DefWriterAt {
 public:
  virtual ~DefWriterAt() = default;
  virtual Result<WriteAtCloserPtr> WriterAt(rpc::Context& ctx, const ParamsWriter& params) const = 0;
};

// A client that writes a new version of a file beside it and puts it in
// place in one step: readers see the old file or the new one, never a mix,
// and a write that fails halfway leaves the old file alone.
class DefStaged {
 public:
  virtual ~DefStaged() = default;
  // Opens the staging file `name` in the folder of path's target (creating
  // it and missing parent folders); restart empties it.
  virtual Result<WriteAtCloserPtr> StagingWriterAt(rpc::Context& ctx, std::string_view path, std::string_view name,
                                                   bool restart) const = 0;
  // Cuts the staging file to length, syncs it and renames it over path's
  // target, which keeps its permissions.
  virtual Error CommitStaged(rpc::Context& ctx, std::string_view path, std::string_view name,
                             std::int64_t length) const = 0;
  // Removes the staging file; one that does not exist is no error.
  virtual Error DiscardStaged(std::string_view path, std::string_view name) const = 0;
};

class WriteOp {
 public:
  WriteOp(ClientPtr client, std::shared_ptr<const ClientSourcer> sourcer, BandwidthTrackingPtr tracker = nullptr)
      : client_(std::move(client)), sourcer_(std::move(sourcer)), tracker_(std::move(tracker)) {}

  std::string JobName() const { return "write"; }

  // Writes params.reader (nothing: an empty file) into the file and closes
  // the reader, whatever the outcome.
  Error Write(rpc::Context& ctx, ParamsWithModifiedTime params) const;
  Result<WriteCloserPtr> Writer(rpc::Context& ctx, const ParamsWriter& params) const;
  Result<WriteAtCloserPtr> WriterAt(rpc::Context& ctx, const ParamsWriter& params) const;

 private:
  ClientPtr client_;
  std::shared_ptr<const ClientSourcer> sourcer_;
  BandwidthTrackingPtr tracker_;
};

}  // namespace norvane::files::write
