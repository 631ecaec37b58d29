/*
 * Opens files for sequential or positional reading and, when a tracker is set and the source is
 * charged, wraps the reader so that its reads are counted. Both operations take the same path:
 * build the client, cast it to the needed capability, open, then wrap. Bytes are reported while
 * the caller reads, after Do has returned.
 */
#include "file-operations/read/read.hpp"

#include "file-operations/errors.hpp"
#include "file-operations/read/wrappers.hpp"

namespace norvane::files::read {

// Hands over the same clients and tracker, so both kinds of read report to one place.
ReadAtOp ReadOp::ReaderAt() const { return ReadAtOp(base_.Clients(), tracker_); }

ReadResult ReadOp::Read(rpc::Context& ctx, const Client& client, const Params& params) const {
  const auto* def = dynamic_cast<const Def*>(&client);
  if (!def) return {nullptr, 0, UnsupportedFeatureValue(client.ClientName(), JobName()).AsError()};
  return def->Read(ctx, params);
}

ReadResult ReadOp::Do(rpc::Context& ctx, const JobParams& params) const {
  auto created = base_.CreateClient(ctx, params);
  if (!created) return {nullptr, 0, created.error()};
  ReadResult res = Read(ctx, *created->client, created->params);
  // Passes on the size but no reader, so a caller never receives a reader together with an error.
  if (res.err) return {nullptr, res.size, res.err};
  // The operation itself offers no Chargable, so the source alone decides.
  if (tracker_ && ChargeBandwidth(nullptr, &created->params)) {
    // Read once here and captured by value: created is a local that is gone by the time the
    // callback runs, and RemoteServerID decodes src anew on each call.
    std::int64_t rid = created->params.RemoteServerID();
    res.reader = std::make_unique<ProxyReader>(std::shared_ptr<ReadCloser>(std::move(res.reader)),
                                               [tracker = tracker_, rid](std::size_t n) {
                                                 // Runs once per Read call: reads of 4096, 100 and 0
                                                 // bytes push three records, the last with a count of
                                                 // 0.
                                                 tracker->Push({rid, 0, static_cast<std::int64_t>(n)});
                                               });
  }
  return res;
}

ReadAtResult ReadAtOp::ReadAt(rpc::Context& ctx, const Client& client, const Params& params) const {
  // DefReadAt is independent of Def, so a client may offer sequential reads and still be refused
  // here.
  const auto* def = dynamic_cast<const DefReadAt*>(&client);
  if (!def) return {nullptr, 0, UnsupportedFeatureValue(client.ClientName(), JobName()).AsError(), std::nullopt};
  return def->ReadAt(ctx, params);
}

ReadAtResult ReadAtOp::Do(rpc::Context& ctx, const JobParams& params) const {
  auto created = base_.CreateClient(ctx, params);
  if (!created) return {nullptr, 0, created.error(), std::nullopt};
  ReadAtResult res = ReadAt(ctx, *created->client, created->params);
  if (res.err) return {nullptr, res.size, res.err, std::nullopt};
  if (tracker_ && ChargeBandwidth(nullptr, &created->params)) {
    std::int64_t rid = created->params.RemoteServerID();
    // Replaces the reader alone; size and modified reach the caller as the client gave them.
    res.reader = std::make_unique<ProxyReaderAt>(std::shared_ptr<ReadAtCloser>(std::move(res.reader)),
                                                 [tracker = tracker_, rid](std::size_t n) {
                                                   tracker->Push({rid, 0, static_cast<std::int64_t>(n)});
                                                 });
  }
  return res;
}

}  // namespace norvane::files::read
