/*
 * Decides which directory entries a listing returns and shapes them. The job creates a client,
 * looks for its listing capability and calls it. Run offers a step function that filters,
 * converts, streams and counts entry by entry, and returns false when the walk should end. A
 * result may carry both files and an error, and then both are passed on.
 */
#include "file-operations/list/list.hpp"

#include "file-operations/errors.hpp"
#include "file-operations/pathutil.hpp"

namespace norvane::files::list {

namespace {

// Trailing slashes are ignored: "a/b/" gives "b", while "/" stays "/".
std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto k = p.rfind('/');
  return k == std::string_view::npos || p.size() == 1 ? p : p.substr(k + 1);
}

}  // namespace

bool Filters::FilterOrExactMatch(std::string_view path) const {
  std::string_view base = BaseName(path);
  // When both are set, both must hold; an empty one matches everything.
  if (!exact_match.empty() && exact_match != base) return false;
  if (!filter.empty() && base.find(filter) == std::string_view::npos) return false;
  return true;
}

Result<Params> Params::BuildFrom(const JobParams& params) {
  auto p = DecodeParams<Params>(params);
  if (!p) return p;
  // Zero therefore cannot ask for an unlimited listing; a negative limit passes through, and Run
  // treats it as no limit.
  if (p->limit == 0) p->limit = kDefaultLimit;
  return p;
}

bool Params::SkipFile(const DirEntry& entry) const {
  if (folders_only && !entry.IsDir()) return true;
  return !FilterOrExactMatch(entry.Name());
}

File Params::ToFile(const DirEntry& entry) const {
  File f;
  std::string_view name = entry.Name();
  // Directory entries are single elements; only the listed path may need
  // cleaning, and a clean one is simply joined.
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
  if (plain && (path.empty() || path == ".")) {
    f.name.assign(name);
  } else if (plain && pathutil::ValidPath(path)) {
    f.name.reserve(path.size() + 1 + name.size());
    f.name.append(path).append("/").append(name);
  } else {
    f.name = path.empty() ? pathutil::Clean(name) : pathutil::Join(path, name);
  }
  // An entry whose information cannot be read is still listed, without size and time.
  if (auto info = entry.Info()) {
    f.size = info->size;
    f.modified_at = info->mod_time;
  }
  if (entry.IsDir()) {
    f.type = std::string(kTypeFolder);
    f.size.reset();
  } else {
    f.type = std::string(kTypeFile);
  }
  return f;
}

EntryStep Params::Run(const utils::Context& ctx, Streamer streamer) const {
  // The step keeps a pointer to this Params, which must outlive it, while the context is copied.
  // The count lives in the closure, so a copy of the step counts on its own.
  return [this, ctx, streamer = std::move(streamer), count = std::int64_t{0}](const DirEntry* entry,
                                                                                const Error& err) mutable {
    if (ctx.Done()) {
      streamer(nullptr, ctx.Err());
      return false;
    }
    if (err) {
      streamer(nullptr, err);
      return false;
    }
    if (!entry || SkipFile(*entry)) return true;
    ++count;
    File f = ToFile(*entry);
    streamer(&f, Error());
    // Tested after delivery: with limit 2 the second accepted entry is streamed and then ends the
    // walk. Skipped entries do not count.
    return !(limit > 0 && count >= limit);
  };
}

FileJobPtr Job::SetClients(const FileClients& clients) const { return std::make_shared<Job>(clients); }

ListResult Job::List(rpc::Context& ctx, const Client& client, const Params& params) const {
  const auto* def = dynamic_cast<const Def*>(&client);
  if (!def) return {Files(), UnsupportedFeatureValue(client.ClientName(), JobName()).AsError()};
  return def->List(ctx, params);
}

rpc::DataResult Job::Do(rpc::Context& ctx, const JobParams& params) const {
  auto created = base_.CreateClient(ctx, params);
  if (!created) return {std::monostate{}, created.error()};
  ListResult res = List(ctx, *created->client, created->params);
  // Only an unfilled list becomes a plain failure; a filled one, even if empty, goes out together
  // with its error.
  if (!res.files.Filled() && res.err) return {std::monostate{}, res.err};
  return {ListData(std::move(res.files)), res.err};
}

rpc::Data ListData(Files files) {
  return std::shared_ptr<const rpc::Fulfillment>(
      std::make_shared<FilesData>(std::make_shared<const Files>(std::move(files))));
}

}  // namespace norvane::files::list
