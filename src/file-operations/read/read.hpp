#pragma once
// The `read` and `read_at` operations: open a file for a transfer and count
// the bytes read when the source is charged.

#include <cstdint>
#include <optional>
#include <string>

#include "file-operations/bandwidth.hpp"
#include "file-operations/client.hpp"
#include "file-operations/client_job.hpp"
#include "file-operations/io.hpp"
#include "file-operations/source.hpp"
#include "utils/time.hpp"

namespace norvane::files::read {

struct Params : ClientSource {
  std::string path;

  static constexpr auto Fields() {
    return std::tuple_cat(ClientSource::Fields(), std::make_tuple(utils::Field("path", &Params::path)));
  }
  static Result<Params> BuildFrom(const JobParams& params) { return DecodeParams<Params>(params); }
};

// An open file (the caller closes it) and its size at open time; on failure
// no reader, the size the client gave and the error.
struct ReadResult {
  ReadCloserPtr reader;
  std::int64_t size = 0;
  Error err;
};
struct ReadAtResult {
  ReadAtCloserPtr reader;
  std::int64_t size = 0;
  Error err;
  std::optional<utils::TimePoint> modified;  // when the client knows it (download validators)
};

class Def {
 public:
  virtual ~Def() = default;
  virtual ReadResult Read(rpc::Context& ctx, const Params& params) const = 0;
};

class DefReadAt {
 public:
  virtual ~DefReadAt() = default;
  virtual ReadAtResult ReadAt(rpc::Context& ctx, const Params& params) const = 0;
};

class ReadAtOp;

// The sequential read ("read").
class ReadOp {
 public:
  ReadOp() = default;
  explicit ReadOp(FileClients clients, BandwidthTrackingPtr tracker = nullptr)
      : base_(std::move(clients)), tracker_(std::move(tracker)) {}

  std::string JobName() const { return "read"; }
  ReadOp SetClients(const FileClients& clients) const { return ReadOp(clients, tracker_); }
  // The positional read sharing this registry and tracker.
  ReadAtOp ReaderAt() const;

  ReadResult Do(rpc::Context& ctx, const JobParams& params) const;
  ReadResult Read(rpc::Context& ctx, const Client& client, const Params& params) const;

 private:
  FileClientJob<Params> base_;
  BandwidthTrackingPtr tracker_;
};

// The positional read ("read_at").
class ReadAtOp {
 public:
  ReadAtOp() = default;
  explicit ReadAtOp(FileClients clients, BandwidthTrackingPtr tracker = nullptr)
      : base_(std::move(clients)), tracker_(std::move(tracker)) {}

  std::string JobName() const { return "read_at"; }
  ReadAtOp SetClients(const FileClients& clients) const { return ReadAtOp(clients, tracker_); }

  ReadAtResult Do(rpc::Context& ctx, const JobParams& params) const;
  ReadAtResult ReadAt(rpc::Context& ctx, const Client& client, const Params& params) const;

 private:
  FileClientJob<Params> base_;
  BandwidthTrackingPtr tracker_;
};

}  // namespace norvane::files::read
