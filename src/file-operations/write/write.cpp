/*
 * Runs a write by finding out, through dynamic_cast, which write interfaces the client implements
 * and handing the call to the match; a client with none gets an unsupported-feature error that
 * carries its name. Write also puts in an empty reader when none is given and, when bandwidth is
 * charged, wraps the reader so that bytes are counted as they are read.
 */
#include "file-operations/write/write.hpp"

#include "file-operations/client_job.hpp"
#include "file-operations/errors.hpp"
#include "file-operations/read/wrappers.hpp"

namespace norvane::files::write {

Error WriteOp::Write(rpc::Context& ctx, ParamsWithModifiedTime params) const {
  if (!params.reader) params.reader = std::make_shared<EmptyReader>();
  // Kept apart from params.reader, which may become the proxy below, so that the Close at the end
  // reaches the original reader.
  std::shared_ptr<ReadCloser> data = params.reader;
  if (tracker_ && ChargeBandwidth(client_.get(), sourcer_.get())) {
    std::int64_t rid = 0;
    if (auto src = utils::MapToStruct<Source>(bj::value(sourcer_->Source()))) rid = src->remote_server_id;
    params.reader = std::make_shared<ProxyReader>(data, [tracker = tracker_, rid](std::size_t n) {
      tracker->Push({rid, static_cast<std::int64_t>(n), 0});
    });
  }
  Error err;
  // Tried first, so a client that offers both interfaces gets the modified time too.
  if (const auto* d = dynamic_cast<const DefProvidedMtime*>(client_.get())) {
    err = d->WriteWithModifiedTime(ctx, params);
  } else if (const auto* d2 = dynamic_cast<const Def*>(client_.get())) {
    err = d2->Write(ctx, params);
  } else {
    err = UnsupportedFeatureValue(client_ ? client_->ClientName() : std::string(), JobName()).AsError();
  }
  (void)data->Close();
  return err;
}

Result<WriteCloserPtr> WriteOp::Writer(rpc::Context& ctx, const ParamsWriter& params) const {
  if (const auto* d = dynamic_cast<const DefWriter*>(client_.get())) return d->Writer(ctx, params);
  return utils::Fail(UnsupportedFeatureValue(client_ ? client_->ClientName() : std::string(), JobName()).AsError());
}

Result<WriteAtCloserPtr> WriteOp::WriterAt(rpc::Context& ctx, const ParamsWriter& params) const {
  if (const auto* d = dynamic_cast<const DefWriterAt*>(client_.get())) return d->WriterAt(ctx, params);
  return utils::Fail(UnsupportedFeatureValue(client_ ? client_->ClientName() : std::string(), JobName()).AsError());
}

}  // namespace norvane::files::write
