#include "file-operations/list/list.hpp"

#include "file-operations/errors.hpp"
#include "file-operations/pathutil.hpp"

namespace norvane::files::list {

namespace {

std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto k = p.rfind('/');
  return k == std::string_view::npos || p.size() == 1 ? p : p.substr(k + 1);
}

}  // namespace

bool Filters::FilterOrExactMatch(std::string_view path) const {
  std::string_view base = BaseName(path);
  if (!exact_match.empty() && exact_match != base) return false;
  if (!filter.empty() && base.find(filter) == std::string_view::npos) return false;
  return true;
}

Result<Params> Params::BuildFrom(const JobParams& params) {
  auto p = DecodeParams<Params>(params);
  if (!p) return p;
  if (p->limit == 0) p->limit = kDefaultLimit;
  return p;
}

bool Params::SkipFile(const DirEntry& entry) const {
  if (folders_only && !entry.IsDir()) return true;
  return !FilterOrExactMatch(entry.Name());
}

File Params::ToFile(const DirEntry& entry) const {
  File f;
  f.name = path.empty() ? pathutil::Clean(entry.Name()) : pathutil::Join(path, entry.Name());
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
  if (!res.files.Filled() && res.err) return {std::monostate{}, res.err};
  return {ListData(res.files), res.err};
}

rpc::Data ListData(const Files& files) { return files.ToJSON(); }

}  // namespace norvane::files::list
