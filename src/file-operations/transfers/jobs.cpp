// The transfer jobs: download_request, list_with_download, upload_request,
// upload_finalize.

#include <fmt/format.h>

#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/errors.hpp"
#include "file-operations/jobs.hpp"
#include "file-operations/list/list.hpp"
#include "file-operations/metadata/metadata.hpp"
#include "file-operations/permission_gate.hpp"
#include "file-operations/transfers/server.hpp"
#include "file-operations/write/write.hpp"
#include "utils/uuid.hpp"

namespace norvane::files::transfers {

namespace tok = utils::token;

namespace {

using ServerPtr = std::shared_ptr<const Server>;

// Both URLs of a transfer are built from the same start time and differ only in validity. The path
// is added for directory transfers alone, because HandleDownload answers 400 to a directory
// download without a path query.
std::string QueryFor(utils::TimePoint at, utils::Duration validity, const std::string* dir_path) {
  auto q = tok::NorvaneQuery(at, validity);
  if (dir_path) q.emplace_back("path", *dir_path);
  return tok::EncodeQuery(std::move(q));
}

// A download URL for a client that does not issue its own: a cached transfer.
Result<DeferredTransfer> CachedIDDownloadURL(const Server& server, const DownloadParams& p) {
  // The cache gets the shared pointer itself, so the route later works on a record made here.
  // FetchDownload looks up only ids of at most 16 characters in the cache and takes longer ones
  // for tokens, so this id has to stay within that length.
  auto t = std::make_shared<DownloadTransfer>();
  t->id = utils::UUID();
  t->content_type = p.content_type;
  t->content_disposition = p.content_disposition;
  t->dir = p.directory;
  t->path = p.path;
  t->src = p.src;
  // A zero override leaves HandleDownload to choose between its internal and public windows; any
  // other value replaces both.
  t->expires_override = p.expires_override.ToDuration();
  t->client_ip = p.client_ip;
  // FetchDownload treats a cached download without this time as not found, and HandleDownload
  // measures expiry from it.
  t->initiated_at = server.Now();
  if (auto r = server.Store(CachedTransfer{t, nullptr}, p.Expires(kCacheTTL)); !r) return utils::Fail(r.error());
  const std::string* dir = t->dir ? &t->path : nullptr;
  // fmt turns each doubled brace into one, so the text begins with {{.Public.String}}, a
  // placeholder that DeferredFromTemplates receives unfilled because the endpoint is not known
  // yet.
  std::string pub = fmt::format("{{{{.Public.String}}}}/downloads/{}?{}", t->id,
                                QueryFor(*t->initiated_at, kPublicDownloadValidity, dir));
  std::string internal = fmt::format("{{{{.Internal.String}}}}/downloads/{}?{}", t->id,
                                     QueryFor(*t->initiated_at, kInternalDownloadValidity, dir));
  // A directory gets an empty public URL, since HandleDownload answers 404 to directory downloads
  // that are not internal.
  return DeferredFromTemplates(std::move(internal), t->dir ? std::string() : std::move(pub), "", false);
}

// A client that implements DownloadURLGetter issues the URL itself and nothing is cached here; for
// other clients the server must remember the transfer under an id.
Result<DeferredTransfer> DownloadURL(rpc::Context& ctx, const Server& server, const Client& client,
                                     const DownloadParams& p) {
  if (const auto* g = dynamic_cast<const DownloadURLGetter*>(&client)) return g->GetDownloadURL(ctx, p);
  return CachedIDDownloadURL(server, p);
}

// Runs the metadata job's own lookup on a client that is already built, so the transfer jobs
// report a missing or unreadable path with the same errors as that job.
Result<File> MetadataOf(rpc::Context& ctx, const Client& client, const ClientSource& src, const std::string& path) {
  metadata::Params mp;
  mp.src = src.src;
  mp.path = path;
  return metadata::Job().Metadata(ctx, client, mp);
}

// Turns an error into a finished job answer. The helpers above return a Result and so call
// utils::Fail by its full name; inside a Do method the short name means this one.
rpc::Value Fail(rpc::Context& ctx, const Error& err) { return rpc::FromError(ctx, rpc::Value{}, err); }

// Who a job's client session belongs to; an upload is finalized only by a
// session of the same owner.
std::string OwnerOf(const Client& c) {
  // The order matters: an owner stated by the session comes before anything derived from the
  // client. For a filesystem client the root is part of the owner, so two clients with the roots
  // /a and /b cannot finalize each other's uploads. The newline keeps name and root apart.
  if (const auto* s = dynamic_cast<const SessionOwner*>(&c)) return s->Owner();
  if (const auto* fs = dynamic_cast<const filesystem::Client*>(&c)) return c.ClientName() + "\n" + fs->Root();
  return c.ClientName();
}

// The staging file of an upload, beside its target.
std::string StagingName(const std::string& id) { return ".norvane-upload-" + id; }

// Answers with URLs for one existing file. Do keeps the parsed parameters and the client in
// locals, so one instance can serve several calls without sharing state between them.
class DownloadRequest final : public rpc::JobValue, public FileJob {
 public:
  DownloadRequest(ServerPtr s, FileClients c = {}) : server_(std::move(s)), base_(std::move(c)) {}
  std::string JobName() const override { return "download_request"; }
  // Returns a new job bound to the given clients and leaves this one unchanged; the server, and
  // with it the transfer cache, stays shared.
  FileJobPtr SetClients(const FileClients& c) const override { return std::make_shared<DownloadRequest>(server_, c); }

  rpc::Value Do(rpc::Context& ctx, const JobParams& params) const override {
    auto created = base_.CreateClient(ctx, params);
    if (!created) return Fail(ctx, created.error());
    if (server_->Permissions() == kWriteOnly) return PermissionsValue(kWriteOnly);
    const DownloadParams& p = created->params;
    // The lookup comes before the URL is made, so a missing file or a folder fails the job here
    // and leaves no entry in the cache.
    auto meta = MetadataOf(ctx, *created->client, p, p.path);
    if (!meta) return Fail(ctx, meta.error());
    if (meta->IsDir())
      return rpc::ErrorValue(
          {rpc::Message("unable to download folder"), rpc::Path(p.path), rpc::Type("file_operation_on_folder")});
    auto url = DownloadURL(ctx, *server_, *created->client, p);
    if (!url) return Fail(ctx, url.error());
    rpc::Value v;
    v.data = TransferData(std::move(*url));
    return rpc::DefaultStatus(ctx, std::move(v));
  }

 private:
  ServerPtr server_;
  FileClientJob<DownloadParams> base_;
};

// The list_with_download result: each file with its deferred URLs.
class FilesWithDownload final : public rpc::Fulfillment {
 public:
  struct Item {
    File file;
    // Empty for folders, which get no URL; ToJSON then writes null so that each row still has the
    // key.
    std::optional<DeferredTransfer> response;
  };
  explicit FilesWithDownload(std::vector<Item> items) : items_(std::move(items)) {}

  // Fills in the URLs once the endpoints are known. It works on a copy because the stored result
  // is const and may be fulfilled again for other endpoints. The first row that fails makes the
  // whole list fail.
  Result<std::shared_ptr<const rpc::Fulfillment>> OnFulfillment(const rpc::Endpoints& e) const override {
    std::vector<Item> out = items_;
    for (auto& it : out) {
      if (!it.response) continue;
      auto [v, err] = it.response->OnFulfillmentWithValue(e);
      if (err) return utils::Fail(err);
      it.response = std::move(v);
    }
    return std::shared_ptr<const rpc::Fulfillment>(std::make_shared<FilesWithDownload>(std::move(out)));
  }
  bj::value ToJSON() const override {
    bj::array a;
    for (const auto& it : items_) {
      // as_object throws on anything else, so File::ToJSON has to return an object.
      bj::object o = it.file.ToJSON().as_object();
      o["TransferResponse"] = it.response ? it.response->Value().ToJSON() : bj::value(nullptr);
      a.push_back(std::move(o));
    }
    return a;
  }

 private:
  std::vector<Item> items_;
};

// Lists a folder and attaches URLs to its files, not to its subfolders. One file whose URL cannot
// be made fails the whole job, so a caller never gets a partly filled list.
class ListWithDownload final : public rpc::JobValue, public FileJob {
 public:
  ListWithDownload(ServerPtr s, FileClients c = {}) : server_(std::move(s)), base_(std::move(c)) {}
  std::string JobName() const override { return "list_with_download"; }
  FileJobPtr SetClients(const FileClients& c) const override { return std::make_shared<ListWithDownload>(server_, c); }

  rpc::Value Do(rpc::Context& ctx, const JobParams& params) const override {
    auto created = base_.CreateClient(ctx, params);
    if (!created) return Fail(ctx, created.error());
    const Client& client = *created->client;
    const list::Params& lp = created->params;
    // The client must be able to list; this is tested before the metadata call so that an
    // unsupported client costs no file access.
    if (!dynamic_cast<const list::Def*>(&client)) return UnsupportedFeatureValue(client.ClientName(), JobName());
    // The folder itself must be downloadable before anything is listed.
    if (server_->Permissions() == kWriteOnly) return PermissionsValue(kWriteOnly);
    auto meta = MetadataOf(ctx, client, lp, lp.path);
    if (!meta) return Fail(ctx, meta.error());
    if (!meta->IsDir())
      return rpc::FailedValue({rpc::Message("unable to make download request for file"), rpc::Path(lp.path),
                               rpc::Type("folder_operation_on_file")});
    list::ListResult listed = list::Job().List(ctx, client, lp);
    if (listed.err) return Fail(ctx, listed.err);
    DownloadParams dp;
    dp.src = lp.src;
    dp.path = lp.path;
    // The files inherit the directory flag. A cached transfer for /d/a.txt therefore has no public
    // URL, and its internal URL carries path=/d/a.txt, which HandleDownload accepts as equal to
    // the transfer's own path.
    dp.directory = true;
    std::vector<FilesWithDownload::Item> items;
    // A listing without items gives an empty array, not an error.
    if (listed.files.items) {
      items.reserve(listed.files.size());
      for (const File& f : *listed.files.items) {
        FilesWithDownload::Item it{f, std::nullopt};
        if (!f.IsDir()) {
          DownloadParams one = dp;
          // The listed name is used as the path without joining it to the folder, so the listing
          // has to return names that the client can open directly. For a client without URLs of
          // its own, each file takes one cache entry.
          one.path = f.name;
          auto url = DownloadURL(ctx, *server_, client, one);
          if (!url) return Fail(ctx, url.error());
          it.response = std::move(*url);
        }
        items.push_back(std::move(it));
      }
    }
    rpc::Value v;
    v.data = std::shared_ptr<const rpc::Fulfillment>(std::make_shared<FilesWithDownload>(std::move(items)));
    return rpc::DefaultStatus(ctx, std::move(v));
  }

 private:
  ServerPtr server_;
  FileClientJob<list::Params> base_;
};

// Registers an upload and returns its URLs; no data is written yet. The parts arrive through the
// upload route, and UploadFinalize later finds the same record by its id.
class UploadRequest final : public rpc::JobValue, public FileJob {
 public:
  UploadRequest(ServerPtr s, FileClients c = {}) : server_(std::move(s)), base_(std::move(c)) {}
  std::string JobName() const override { return "upload_request"; }
  FileJobPtr SetClients(const FileClients& c) const override { return std::make_shared<UploadRequest>(server_, c); }

  rpc::Value Do(rpc::Context& ctx, const JobParams& params) const override {
    auto created = base_.CreateClient(ctx, params);
    if (!created) return Fail(ctx, created.error());
    if (server_->Permissions() == kReadOnly) return PermissionsValue(kReadOnly);
    const UploadParams& p = created->params;
    auto meta = MetadataOf(ctx, *created->client, p, p.path);
    if (!meta) {
      // A missing target is the normal case for a new file. Other lookup errors, such as a refused
      // access, end the job.
      const rpc::Value* v = AsValue(meta.error());
      if (!v || v->error_response.type != "not_found") return Fail(ctx, meta.error());
    } else if (meta->IsDir()) {
      return rpc::FailedValue({rpc::Message("unable to make upload request for folder"), rpc::Path(p.path),
                               rpc::Type("file_operation_on_folder")});
    }
    auto t = std::make_shared<UploadTransfer>();
    t->id = utils::UUID();
    // The transfer shares ownership of the client, which the route's writer and Finish use after
    // this job has returned.
    t->client = created->client;
    t->path = p.path;
    t->src = p.src;
    t->expires_override = p.expires_override.ToDuration();
    t->asynchronous = p.asynchronous;
    t->client_ip = p.client_ip;
    t->owner = OwnerOf(*created->client);
    // An empty staging name means that parts are written straight into the target;
    // OpenUploadWriter and Finish both test for it.
    if (dynamic_cast<const write::DefStaged*>(created->client.get())) t->staging_name = StagingName(t->id);
    t->initiated_at = server_->Now();
    // The entry is stored before the URLs are handed out, so an id that a caller receives has been
    // accepted by the cache.
    if (auto r = server_->Store(CachedTransfer{nullptr, t}, p.Expires(kCacheTTL)); !r) return Fail(ctx, r.error());
    std::string pub = fmt::format("{{{{.Public.String}}}}/uploads/{}?{}", t->id,
                                  QueryFor(*t->initiated_at, kPublicDownloadValidity, nullptr));
    std::string internal = fmt::format("{{{{.Internal.String}}}}/uploads/{}?{}", t->id,
                                       QueryFor(*t->initiated_at, kInternalDownloadValidity, nullptr));
    rpc::Value v;
    v.data = TransferData(DeferredFromTemplates(std::move(internal), std::move(pub), t->id, true));
    return rpc::DefaultStatus(ctx, std::move(v));
  }

 private:
  ServerPtr server_;
  FileClientJob<UploadParams> base_;
};

// Ends an upload that UploadRequest began, which works only on the same server's cache. An unknown
// id is answered like a success without data, so repeating a finished finalize does no harm.
class UploadFinalize final : public rpc::JobValue, public FileJob {
 public:
  UploadFinalize(ServerPtr s, FileClients c = {}) : server_(std::move(s)), base_(std::move(c)) {}
  std::string JobName() const override { return "upload_finalize"; }
  FileJobPtr SetClients(const FileClients& c) const override { return std::make_shared<UploadFinalize>(server_, c); }

  rpc::Value Do(rpc::Context& ctx, const JobParams& params) const override {
    auto created = base_.CreateClient(ctx, params);
    if (!created) return Fail(ctx, created.error());
    const std::string& id = created->params.id;
    auto e = server_->Cache()->Get(id);
    // Another session's upload is as unknown as one that never was.
    if (!e || !e->value.upload || e->value.upload->owner != OwnerOf(*created->client))
      return rpc::DefaultStatus(ctx, rpc::Value{});
    // Finish has to run before Delete: the eviction listener discards the staging file of an
    // upload it is told about, and that must not happen before the commit. The entry goes even if
    // Finish fails, so a failed finalize cannot be repeated with the same id.
    Error err = Finish(ctx, *e->value.upload);
    server_->Cache()->Delete(id);
    if (err) return Fail(ctx, err);
    return rpc::DefaultStatus(ctx, rpc::Value{});
  }

 private:
  // Puts the new version in place: the file ends where the furthest part of
  // either kind ended, whatever a longer old file held beyond it. An upload
  // whose last numbered part failed is discarded, and the old file stays.
  static Error Finish(rpc::Context& ctx, UploadTransfer& t) {
    // The three values are copied together under the lock, and the file work below runs without
    // it.
    std::int64_t end;
    bool incomplete, written;
    {
      std::lock_guard lk(t.state_mu);
      end = t.highest_end;
      incomplete = t.numbered_incomplete;
      // The part number counts too, because an upload of one empty part has part_number 1 and
      // highest_end 0. It still replaces the file, with an empty one, while an upload without any
      // part leaves the target alone.
      written = t.part_number > 0 || t.highest_end > 0;
    }
    const auto* staged = dynamic_cast<const write::DefStaged*>(t.client.get());
    if (staged && !t.staging_name.empty()) {
      if (incomplete) {
        (void)staged->DiscardStaged(t.path, t.staging_name);
        return Error::New("upload is incomplete: its last part failed; the file was left as it was");
      }
      if (!written) return {};
      return staged->CommitStaged(ctx, t.path, t.staging_name, end);
    }
    if (!written) return {};
    write::WriteOp op(t.client, nullptr);
    auto w = op.WriterAt(ctx, write::ParamsWriter{t.path, true, std::nullopt});
    if (!w) return w.error();
    // Parts written in place overwrite the old bytes but do not shorten the file: with 10 old
    // bytes and an upload that ended at 6, the cut at 6 removes the last 4.
    if (auto* tr = dynamic_cast<Truncater*>(w->get()))
      if (auto r = tr->Truncate(end); !r) return r.error();
    (void)(*w)->Close();
    return {};
  }

  ServerPtr server_;
  FileClientJob<UploadFinalizeParams> base_;
};

}  // namespace

// All four jobs hold the same server, so what a request job stores is what the routes and the
// finalize job find.
std::vector<FileJobPtr> TransferJobs(std::shared_ptr<const Server> server) {
  return {std::make_shared<DownloadRequest>(server), std::make_shared<ListWithDownload>(server),
          std::make_shared<UploadRequest>(server), std::make_shared<UploadFinalize>(server)};
}

// The transfer jobs are appended before the gate is applied, so the server's permissions cover
// them and the default jobs alike. The ping job is passed separately and is not gated.
std::vector<rpc::JobDefPtr> AgentJobs(const std::shared_ptr<const Server>& server) {
  std::vector<FileJobPtr> jobs = DefaultJobs();
  for (auto& j : TransferJobs(server)) jobs.push_back(std::move(j));
  jobs = GatePermissions(std::move(jobs), server->Permissions());
  return InitWithFileClients(server->Config().clients, {std::make_shared<rpc::PingJob>()}, jobs);
}

}  // namespace norvane::files::transfers
