#include "file-operations/clients/filesystem/filesystem.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file-operations/pathutil.hpp"
#include "file-operations/retrystrategy/retry_strategy.hpp"
#include "utils/log/value.hpp"

namespace norvane::files::filesystem {

namespace {

namespace rs = retrystrategy;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666;

utils::TimePoint ToTime(const struct timespec& ts) {
  return utils::TimePoint(std::chrono::duration_cast<utils::Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                             std::chrono::nanoseconds(ts.tv_nsec)));
}

struct timespec ToTimespec(utils::TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t nsec = ns % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(nsec);
  return ts;
}

FileInfo InfoFromStat(const struct stat& st) {
  FileInfo fi;
  fi.size = static_cast<std::int64_t>(st.st_size);
  fi.mode = st.st_mode;
  fi.mod_time = ToTime(st.st_mtim);
  return fi;
}

// NUL bytes cannot reach the OS (they would cut the path short).
Error CheckPath(std::string_view op, std::string_view display, std::string_view full) {
  if (full.find('\0') != std::string_view::npos) return OSError(std::string(op), std::string(display), EINVAL);
  return {};
}

std::uint32_t TypeFromDirent(unsigned char t) {
  switch (t) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

// An entry as the directory read gave it; its information is read (without
// following links) relative to the open directory when asked for.
class FsEntry final : public DirEntry {
 public:
  FsEntry(int dirfd, std::string_view name, unsigned char dtype, const std::string& display_dir)
      : dirfd_(dirfd), name_(name), type_(TypeFromDirent(dtype)), display_dir_(display_dir) {}

  std::string_view Name() const override { return name_; }
  bool IsDir() const override { return Type() == S_IFDIR; }
  std::uint32_t Type() const override {
    if (type_ == 0) {
      // The file system gave no kind: ask.
      if (auto i = Info()) type_ = i->mode & S_IFMT;
    }
    return type_;
  }
  Result<FileInfo> Info() const override {
    struct stat st;
    // name_ points into a NUL-terminated buffer.
    if (::fstatat(dirfd_, name_.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return utils::Fail(OSError("lstat", pathutil::Join(display_dir_, name_), errno));
    return InfoFromStat(st);
  }

 private:
  int dirfd_;
  std::string_view name_;
  mutable std::uint32_t type_;
  const std::string& display_dir_;
};

// A followed link: the link's name, the target's information.
class ResolvedEntry final : public DirEntry {
 public:
  ResolvedEntry(std::string_view name, FileInfo info) : name_(name), info_(info) {}
  std::string_view Name() const override { return name_; }
  bool IsDir() const override { return info_.IsDir(); }
  std::uint32_t Type() const override { return info_.mode & S_IFMT; }
  Result<FileInfo> Info() const override { return info_; }

 private:
  std::string_view name_;
  FileInfo info_;
};

// Resolves the link `name` in the directory dir_full to its target's
// information; failures are returned as they are.
Result<FileInfo> ExpandSymlink(const std::string& dir_full, const std::string& display_dir, std::string_view name) {
  std::string link = dir_full;
  if (link.empty() || link.back() != '/') link += '/';
  link.append(name);
  std::string display = pathutil::Join(display_dir, name);
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return utils::Fail(OSError("readlink", display, errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (target.empty() || target.front() != '/') target = pathutil::Join(dir_full, target);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return utils::Fail(OSError("stat", display, errno));
  return InfoFromStat(st);
}

// Why an opened name is refused: only regular files hold bytes to read or
// write (a FIFO, socket or device could block for ever or never end).
Error NotARegularFile(std::string_view op, std::string_view display, mode_t mode) {
  if (S_ISDIR(mode)) return OSError(std::string(op), std::string(display), EISDIR);
  return utils::MakeError<PathError>(std::string(op), std::string(display), EINVAL, "not a regular file");
}

constexpr std::string_view kDanglingLink = "refusing to create the target of a dangling symbolic link";

bool IsDanglingLinkError(const Error& err) {
  const auto* pe = err.As<PathError>();
  return pe && pe->Message().ends_with(kDanglingLink);
}

struct OpenedFile {
  int fd = -1;
  struct stat st{};
  Error err;
  std::vector<ErrorOption> extra;  // options for Parse along with err
};

// Opens full without blocking (a FIFO without a peer, a device) and keeps it
// only when it is a regular file; the descriptor blocks again afterwards.
// With O_CREAT, a missing file is created without following a dangling
// symbolic link: that would create the link's target, wherever it points.
// O_TRUNC applies only once the file is known to be a regular one.
OpenedFile OpenRegular(const std::string& full, std::string_view op, std::string_view display, int flags) {
  OpenedFile o;
  const bool create = (flags & O_CREAT) != 0;
  const bool truncate = (flags & O_TRUNC) != 0;
  const int base = (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; o.fd < 0; ++attempt) {
    o.fd = ::open(full.c_str(), base);
    if (o.fd >= 0 || errno != ENOENT || !create) break;
    // Missing (or a dangling link): create it, never through a link.
    o.fd = ::open(full.c_str(), base | O_CREAT | O_EXCL, kFileMode);
    if (o.fd >= 0 || errno != EEXIST) break;
    struct stat lst;
    if (::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      o.err = utils::MakeError<PathError>(std::string(op), std::string(display), ENOENT, std::string(kDanglingLink));
      return o;
    }
    if (attempt > 0) {
      errno = EEXIST;
      break;
    }
    // Created by someone else in between: open what is there now.
  }
  if (o.fd < 0) {
    int e = errno;
    // A FIFO opened for writing without a reader says ENXIO.
    struct stat lst;
    if (e == ENXIO && ::stat(full.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode)) {
      o.err = NotARegularFile(op, display, lst.st_mode);
      o.extra.push_back(rpc::Type("invalid_path"));
    } else {
      o.err = OSError(std::string(op), std::string(display), e);
    }
    return o;
  }
  auto fail = [&](Error err) {
    ::close(o.fd);
    o.fd = -1;
    o.err = std::move(err);
    return o;
  };
  if (::fstat(o.fd, &o.st) != 0) return fail(OSError("stat", std::string(display), errno));
  if (!S_ISREG(o.st.st_mode)) {
    // A directory keeps the OS's answer, as when opening it for writing.
    if (!S_ISDIR(o.st.st_mode)) o.extra.push_back(rpc::Type("invalid_path"));
    return fail(NotARegularFile(op, display, o.st.st_mode));
  }
  if (truncate && o.st.st_size != 0) {
    if (::ftruncate(o.fd, 0) != 0) return fail(OSError("truncate", std::string(display), errno));
    o.st.st_size = 0;
  }
  // The status flags are the ones it was opened with (F_SETFL ignores the
  // access mode and creation flags among them): no F_GETFL needed.
  if (::fcntl(o.fd, F_SETFL, base & ~O_NONBLOCK) != 0) return fail(OSError("fcntl", std::string(display), errno));
  return o;
}

bool IsTimeout(const Error& err, int e) {
  return err.Is(utils::DeadlineExceeded()) || e == ETIMEDOUT || e == EAGAIN || e == EWOULDBLOCK;
}

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Error ParseError(const rpc::Context& ctx, std::string_view client_name, const Error& err, std::string_view path,
                 std::vector<ErrorOption> extra) {
  if (!err) return {};
  std::vector<ErrorOption> opts = std::move(extra);
  opts.push_back(rpc::Path(std::string(path)));
  opts.push_back(rpc::OriginalError(err));
  opts.push_back(rpc::Operation(ctx.JobName()));
  const int e = ErrnoOf(err);
  const std::string resource(rs::kResource);
  if (IsTimeout(err, e)) {
    opts.push_back(RetryStrategy(std::string(rs::kExponentialBackoff), {resource}));
    opts.push_back(rpc::Type("timeout"));
    return FileError(client_name, std::move(opts)).AsError();
  }
  if (e == ENOENT) {
    opts.push_back(RetryStrategy(std::string(rs::kNone), {resource}));
    return FileNotFound(client_name, std::move(opts)).AsError();
  }
  if (e == EACCES || e == EPERM) {
    opts.push_back(RetryStrategy(std::string(rs::kNone), {resource}));
    opts.push_back(rpc::Type("permission_error"));
    return FileError(client_name, std::move(opts)).AsError();
  }
  if (e == EEXIST || e == ENOTEMPTY) {
    opts.push_back(RetryStrategy(std::string(rs::kNone), {resource}));
    opts.push_back(rpc::Type("already_exists"));
    rpc::Value v = FileError(client_name, std::move(opts));
    v.status = std::string(rpc::kComplete);
    return v.AsError();
  }
  rpc::Value probe;
  for (const auto& o : opts) o(probe);
  if (probe.error_response.type.empty()) opts.push_back(rpc::Type("unknown_error"));
  Error out = FileError(client_name, std::move(opts)).AsError();
  ReportError(ctx, out);
  return out;
}

void Client::Build(Config config) {
  config_ = std::move(config);
  if (config_.root.empty()) config_.root = "/";
}

Result<bj::object> Client::LogFields() const {
  auto m = utils::log::MarshalFlattenLogs(config_);
  if (!m) return m;
  (*m)["server_type"] = server_type_;
  return m;
}

std::string Client::FullPath(std::string_view path) const { return pathutil::JoinConfined(config_.root, path); }

Result<std::unique_ptr<OSFile>> Client::Open(std::string_view name) const {
  if (!pathutil::ValidPath(name)) return utils::Fail(OSError("open", std::string(name), EINVAL));
  std::string full = config_.root;
  if (name != ".") {
    if (full.empty() || full.back() != '/') full += '/';
    full.append(name);
  }
  // The root came from the job too: a NUL in it would cut the name short.
  if (auto e = CheckPath("open", name, full)) return utils::Fail(e);
  // Non-blocking, so that a FIFO below the root cannot stall the job.
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return utils::Fail(OSError("open", std::string(name), errno));
  return std::make_unique<OSFile>(fd, std::string(name));
}

Result<File> Client::Metadata(rpc::Context& ctx, const metadata::Params& p) const {
  std::string path = p.path.empty() ? "." : p.path;
  auto f = Open(path);
  if (!f) return utils::Fail(Parse(ctx, f.error(), path));
  struct stat st;
  if (::fstat((*f)->Fd(), &st) != 0) return utils::Fail(Parse(ctx, OSError("stat", path, errno), path));
  File out;
  out.name = path;
  out.modified_at = ToTime(st.st_mtim);
  if (S_ISDIR(st.st_mode)) {
    out.type = std::string(kTypeFolder);
  } else {
    out.type = std::string(kTypeFile);
    out.size = static_cast<std::int64_t>(st.st_size);
  }
  return out;
}

void Client::ListStream(rpc::Context& ctx, const list::Params& p, const list::Streamer& s) const {
  ListStreamWithHint(ctx, p, s, nullptr);
}

void Client::ListStreamWithHint(rpc::Context& ctx, const list::Params& p, const list::Streamer& s,
                                const std::function<void(std::size_t)>& entries_hint) const {
  const std::string path = p.path.empty() ? "." : p.path;
  auto f = Open(path);
  if (!f) {
    s(nullptr, Parse(ctx, f.error(), path));
    return;
  }
  struct stat st;
  if (::fstat((*f)->Fd(), &st) != 0) {
    s(nullptr, OSError("stat", path, errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    s(nullptr, Parse(ctx, Error::New("path is a filename"), path, {rpc::Type("path_is_filename")}));
    return;
  }
  DIR* dir = ::fdopendir((*f)->Release());
  if (!dir) {
    s(nullptr, Parse(ctx, OSError("readdirent", path, errno), path));
    return;
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};

  // Names of all entries, NUL-separated in one buffer, with their kinds.
  std::string names;
  std::vector<std::pair<std::size_t, unsigned char>> entries;
  // A directory's size roughly bounds the length of its names on most file
  // systems: one reservation instead of repeated growth.
  names.reserve(std::clamp<std::size_t>(static_cast<std::size_t>(st.st_size), 4096, std::size_t{64} << 20));
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (!de) {
      if (errno != 0) {
        s(nullptr, Parse(ctx, OSError("readdirent", path, errno), path));
        return;
      }
      break;
    }
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    entries.emplace_back(names.size(), de->d_type);
    names.append(n).push_back('\0');
  }

  // Without filters the walk accepts every entry up to the limit.
  if (entries_hint && p.exact_match.empty() && p.filter.empty() && !p.folders_only)
    entries_hint(p.limit > 0 ? std::min(entries.size(), static_cast<std::size_t>(p.limit)) : entries.size());
  const int dirfd = ::dirfd(dir);
  const std::string display_dir = path == "." ? std::string() : path;
  const std::string dir_full = config_.follow_links ? FullPath(path) : std::string();
  list::EntryStep step = p.Run(ctx.exec, s);
  for (const auto& [off, dtype] : entries) {
    std::string_view name(names.data() + off);
    FsEntry entry(dirfd, name, dtype, display_dir);
    if (config_.follow_links && entry.Type() == S_IFLNK) {
      auto info = ExpandSymlink(dir_full, display_dir, name);
      if (!info) {
        if (!step(nullptr, info.error())) break;
        continue;
      }
      ResolvedEntry resolved(name, *info);
      if (!step(&resolved, Error())) break;
      continue;
    }
    if (!step(&entry, Error())) break;
  }
  s(nullptr, Error());
}

list::ListResult Client::List(rpc::Context& ctx, const list::Params& p) const {
  list::ListResult res;
  res.files = Files(std::vector<File>{});
  ListStreamWithHint(
      ctx, p,
      [&res](File* f, const Error& err) {
        if (f) res.files.items->push_back(std::move(*f));
        if (err) res.err = err;
      },
      [&res](std::size_t n) { res.files.items->reserve(n); });
  return res;
}

Error Client::Mkdir(rpc::Context& ctx, const mkdir::Params& p) const {
  mkdir::ParamsWithModifiedTime full;
  static_cast<mkdir::Params&>(full) = p;
  return MkdirWithModifiedTime(ctx, full);
}

Error Client::MkdirWithModifiedTime(rpc::Context& ctx, const mkdir::ParamsWithModifiedTime& p) const {
  if (p.path.find("..") != std::string::npos)
    return Parse(ctx, Error::New("invalid path"), p.path, {rpc::Type("invalid_path")});
  std::string full = FullPath(p.path);
  if (auto e = CheckPath("mkdir", p.path, full)) return Parse(ctx, e, p.path);
  if (::mkdir(full.c_str(), kDirMode) != 0) return Parse(ctx, OSError("mkdir", p.path, errno), p.path);
  if (p.provided_mtime) {
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_NOW;
    ts[1] = ToTimespec(*p.provided_mtime);
    if (::utimensat(AT_FDCWD, full.c_str(), ts, 0) != 0)
      return Parse(ctx, OSError("chtimes", p.path, errno), p.path);
  }
  return {};
}

Error Client::Delete(rpc::Context& ctx, const del::Params& p) const {
  if (pathutil::CleanRooted(p.path) == "/")
    return FileError(server_type_, {rpc::Type("unable_to_delete_root"), rpc::Path(p.path)}).AsError();
  std::string full = FullPath(p.path);
  if (auto e = CheckPath("remove", p.path, full)) return Parse(ctx, e, p.path);
  if (p.recursive) {
    std::error_code ec;
    std::filesystem::remove_all(full, ec);
    if (ec && ec.value() != ENOENT) return Parse(ctx, OSError("unlinkat", p.path, ec.value()), p.path);
    return {};
  }
  if (::unlink(full.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(full.c_str()) == 0) return {};
  // unlink of a directory fails differently across systems, but rmdir of a
  // file always says ENOTDIR: that tells which error is the real one.
  if (errno != ENOTDIR) e = errno;
  Error err = OSError("remove", p.path, e);
  if (e == ENOTEMPTY || Lower(err.Message()).find("directory is not empty") != std::string::npos)
    return FileError(server_type_, {rpc::OriginalError(err), rpc::Type("directory_not_empty"), rpc::Path(p.path)})
        .AsError();
  return Parse(ctx, err, p.path);
}

namespace {

// Whether a relative link target, read from a link whose directory is dir
// (relative to the root, clean, "." for the root itself), stays below the
// root. Judged on the names alone: a ".." after a name of the target is
// refused, as that name may itself be a link leading anywhere.
bool RelativeTargetStaysInside(std::string_view dir, std::string_view target) {
  std::size_t depth = 0;
  if (dir != ".") depth = static_cast<std::size_t>(std::count(dir.begin(), dir.end(), '/')) + 1;
  bool named = false;
  std::size_t i = 0;
  while (i <= target.size()) {
    std::size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    std::string_view e = target.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (named || depth == 0) return false;
      --depth;
      continue;
    }
    named = true;
  }
  return true;
}

// A link's target; nullopt when it cannot be read.
std::optional<std::string> ReadLink(const std::string& full) {
  std::error_code ec;
  auto t = std::filesystem::read_symlink(full, ec);
  if (ec) return std::nullopt;
  return t.string();
}

// The root-relative form of a job path ("." for the root).
std::string RootRelative(std::string_view job_path) {
  std::string r = pathutil::CleanRooted(job_path);
  return r == "/" ? std::string(".") : r.substr(1);
}

// The first symbolic link that moving src_rel (the whole tree below it when
// it is a directory) to dst_rel would leave pointing above the root; a link
// with an absolute target keeps its meaning and passes. Empty when none.
std::string LinkLeavingTheRoot(const std::string& src_full, const struct stat& src_st, const std::string& src_rel,
                               const std::string& dst_rel) {
  auto check = [&](const std::string& link_full, const std::string& sub) -> bool {
    auto target = ReadLink(link_full);
    if (!target) return false;
    if (!target->empty() && target->front() == '/') return true;
    return RelativeTargetStaysInside(pathutil::Dir(pathutil::Join(dst_rel, sub)), *target);
  };
  if (S_ISLNK(src_st.st_mode)) return check(src_full, "") ? std::string() : src_rel;
  if (!S_ISDIR(src_st.st_mode)) return {};
  std::error_code ec;
  // Links are not followed: the walk stays in the moved tree.
  for (auto it = std::filesystem::recursive_directory_iterator(src_full, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const std::string full = it->path().string();
    const std::string sub = full.substr(std::min(full.size(), src_full.size() + 1));
    if (!check(full, sub)) return pathutil::Join(src_rel, sub);
  }
  return {};
}

}  // namespace

Error Client::MoveFile(rpc::Context& ctx, const movefile::Params& p) const {
  std::string src = FullPath(p.source_path);
  std::string dst = FullPath(p.destination_path);
  std::string display = fmt::format("{} {}", p.source_path, p.destination_path);
  if (auto e = CheckPath("rename", display, src + dst)) return Parse(ctx, e, p.source_path);
  struct stat dst_st;
  if (::lstat(dst.c_str(), &dst_st) == 0 && S_ISDIR(dst_st.st_mode)) {
    // rename(2) would replace an empty directory: refuse every existing one
    // unless it is the source itself.
    struct stat src_st;
    if (::lstat(src.c_str(), &src_st) != 0) return Parse(ctx, OSError("rename", display, errno), p.source_path);
    bool same = src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino;
    if (!same) return Parse(ctx, OSError("rename", display, EEXIST), p.source_path);
  }
  // A relative symbolic link means something else in another directory: a
  // move must not make one point above the root (jobs cannot widen what the
  // agent serves). Within one directory nothing changes meaning.
  const std::string src_rel = RootRelative(p.source_path);
  const std::string dst_rel = RootRelative(p.destination_path);
  struct stat src_st;
  if (pathutil::Dir(src_rel) != pathutil::Dir(dst_rel) && ::lstat(src.c_str(), &src_st) == 0) {
    if (std::string link = LinkLeavingTheRoot(src, src_st, src_rel, dst_rel); !link.empty())
      return Parse(ctx,
                   utils::MakeError<PathError>("rename", display, EXDEV,
                                               fmt::format("symbolic link {} would point outside the root", link)),
                   p.source_path, {rpc::Type("invalid_path")});
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) return Parse(ctx, OSError("rename", display, errno), p.source_path);
  return {};
}

namespace {

// Copies in to out, checking the job's context between chunks.
Error CopyFd(const utils::Context& ctx, OSFile& in, OSFile& out) {
  bool first = true;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    ssize_t n = ::copy_file_range(in.Fd(), nullptr, out.Fd(), nullptr, 8 << 20, 0);
    if (n > 0) {
      first = false;
      continue;
    }
    if (n == 0 && !first) return {};
    if (n < 0 && errno == EINTR) continue;
    // Not supported between these files (or a file that reports no size,
    // like those of /proc): copy through a buffer instead.
    if (first && (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                  errno == EBADF || errno == EPERM))
      break;
    return OSError("copy_file_range", in.DisplayPath(), errno);
  }
  ContextWriter w(out, ctx);
  auto copied = Copy(w, in);
  return copied ? Error() : copied.error();
}

}  // namespace

Error Client::CopyFile(rpc::Context& ctx, const copyfile::Params& p) const {
  std::string src = FullPath(p.source_path);
  std::string dst = FullPath(p.destination_path);
  if (auto e = CheckPath("open", p.source_path, src)) return Parse(ctx, e, p.source_path);
  if (auto e = CheckPath("open", p.destination_path, dst)) return Parse(ctx, e, p.destination_path);
  // The source is known to be a regular file before the destination is
  // touched: a failing copy must not have emptied it.
  OpenedFile in_o = OpenRegular(src, "open", p.source_path, O_RDONLY);
  if (in_o.err) return Parse(ctx, in_o.err, p.source_path, std::move(in_o.extra));
  OSFile in(in_o.fd, p.source_path);
  // Opened without truncation first: when both names lead to the same file,
  // truncating it would destroy the very content to copy.
  OpenedFile out_o = OpenRegular(dst, "open", p.destination_path, O_RDWR | O_CREAT);
  if (out_o.err) return Parse(ctx, out_o.err, p.destination_path, std::move(out_o.extra));
  OSFile out(out_o.fd, p.destination_path);
  if (in_o.st.st_dev == out_o.st.st_dev && in_o.st.st_ino == out_o.st.st_ino) return {};
  if (::ftruncate(out_o.fd, 0) != 0)
    return Parse(ctx, OSError("truncate", p.destination_path, errno), p.destination_path);
  if (Error e = CopyFd(ctx.exec, in, out)) return Parse(ctx, e, p.source_path);
  (void)in.Close();
  (void)out.Close();
  return {};
}

Result<Client::Opened> Client::OpenRead(const rpc::Context& ctx, std::string_view path) const {
  std::string full = FullPath(path);
  std::string display(path);
  if (auto e = CheckPath("open", display, full)) return utils::Fail(Parse(ctx, e, path));
  auto o = OpenRegular(full, "open", display, O_RDONLY);
  if (o.err) return utils::Fail(Parse(ctx, o.err, path, std::move(o.extra)));
  return Opened{std::make_unique<OSFile>(o.fd, display), static_cast<std::int64_t>(o.st.st_size), ToTime(o.st.st_mtim)};
}

read::ReadResult Client::Read(rpc::Context& ctx, const read::Params& p) const {
  auto o = OpenRead(ctx, p.path);
  if (!o) return {nullptr, 0, o.error()};
  return {std::move(o->file), o->size, Error()};
}

read::ReadAtResult Client::ReadAt(rpc::Context& ctx, const read::Params& p) const {
  auto o = OpenRead(ctx, p.path);
  if (!o) return {nullptr, 0, o.error(), std::nullopt};
  return {std::move(o->file), o->size, Error(), o->modified};
}

namespace {

// Like mkdir -p: existing directories are fine. display names full for errors.
Error MkdirAll(const std::string& full, const std::string& display) {
  struct stat st;
  if (::stat(full.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OSError("mkdir", display, ENOTDIR);
  }
  std::string parent = pathutil::Dir(full);
  if (parent != full && parent != "/" && parent != ".") {
    if (Error e = MkdirAll(parent, pathutil::Dir(display))) return e;
  }
  if (::mkdir(full.c_str(), kDirMode) != 0) {
    int e = errno;
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return OSError("mkdir", display, e);
  }
  return {};
}

}  // namespace

Error Client::Write(rpc::Context& ctx, const write::Params& p) const {
  write::ParamsWithModifiedTime full;
  static_cast<write::Params&>(full) = p;
  return WriteWithModifiedTime(ctx, full);
}

Error Client::WriteWithModifiedTime(rpc::Context& ctx, const write::ParamsWithModifiedTime& p) const {
  std::string full = FullPath(p.path);
  if (auto e = CheckPath("open", p.path, full)) return Parse(ctx, e, p.path);
  const int flags = O_RDWR | O_CREAT | O_TRUNC;
  auto o = OpenRegular(full, "open", p.path, flags);
  if (o.err && ErrnoOf(o.err) == ENOENT && p.mkdir_parents && !IsDanglingLinkError(o.err)) {
    if (Error me = MkdirAll(pathutil::Dir(full), pathutil::Dir(p.path))) return Parse(ctx, me, p.path);
    o = OpenRegular(full, "open", p.path, flags);
  }
  if (o.err) return Parse(ctx, o.err, p.path, std::move(o.extra));
  const int fd = o.fd;
  OSFile file(fd, p.path);
  // Closed exactly once, whatever happens below; a failing close is logged
  // and does not change the outcome.
  struct CloseOnce {
    OSFile& f;
    const rpc::Context& ctx;
    ~CloseOnce() {
      if (auto r = f.Close(); !r)
        ctx.logger.Error("close err", utils::log::Group("error", utils::log::String("msg", r.error().Message())));
    }
  } closer{file, ctx};

  EmptyReader empty;
  Reader& data = p.reader ? static_cast<Reader&>(*p.reader) : static_cast<Reader&>(empty);
  ContextWriter w(file, ctx.exec);
  if (auto copied = Copy(w, data); !copied) return Parse(ctx, copied.error(), p.path);
  if (p.provided_mtime) {
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_NOW;
    ts[1] = ToTimespec(*p.provided_mtime);
    if (::futimens(fd, ts) != 0) return Parse(ctx, OSError("chtimes", p.path, errno), p.path);
  }
  return {};
}

Result<std::unique_ptr<OSFile>> Client::OpenForWrite(const rpc::Context& ctx, std::string_view path,
                                                     bool mkdir_parents) const {
  std::string full = FullPath(path);
  std::string display(path);
  if (auto e = CheckPath("open", display, full)) return utils::Fail(Parse(ctx, e, path));
  auto o = OpenRegular(full, "open", display, O_WRONLY | O_CREAT);
  if (o.err && ErrnoOf(o.err) == ENOENT && mkdir_parents && !IsDanglingLinkError(o.err)) {
    if (Error me = MkdirAll(pathutil::Dir(full), pathutil::Dir(display))) return utils::Fail(Parse(ctx, me, path));
    o = OpenRegular(full, "open", display, O_WRONLY | O_CREAT);
  }
  if (o.err) return utils::Fail(Parse(ctx, o.err, path, std::move(o.extra)));
  return std::make_unique<OSFile>(o.fd, display);
}

Result<WriteCloserPtr> Client::Writer(rpc::Context& ctx, const write::ParamsWriter& p) const {
  auto f = OpenForWrite(ctx, p.path, p.mkdir_parents);
  if (!f) return utils::Fail(f.error());
  return WriteCloserPtr(f->release());
}

Result<WriteAtCloserPtr> Client::WriterAt(rpc::Context& ctx, const write::ParamsWriter& p) const {
  auto f = OpenForWrite(ctx, p.path, p.mkdir_parents);
  if (!f) return utils::Fail(f.error());
  return WriteAtCloserPtr(f->release());
}

Result<Client::Staging> Client::LocateStaging(std::string_view path, std::string_view name) const {
  std::string display(path);
  if (name.empty() || name.find('/') != std::string_view::npos) return utils::Fail(OSError("open", display, EINVAL));
  Staging s;
  s.target = FullPath(path);
  if (auto e = CheckPath("open", display, s.target)) return utils::Fail(e);
  struct stat st;
  if (::lstat(s.target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The link stays; the file it points at is replaced.
    char* real = ::realpath(s.target.c_str(), nullptr);
    if (!real)
      return utils::Fail(utils::MakeError<PathError>("open", display, ENOENT, std::string(kDanglingLink)));
    s.target = real;
    std::free(real);
  }
  if (::stat(s.target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return utils::Fail(NotARegularFile("open", display, st.st_mode));
    s.exists = true;
    s.mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return utils::Fail(OSError("stat", display, errno));
  }
  s.staging = pathutil::Dir(s.target) + "/" + std::string(name);
  return s;
}

Result<WriteAtCloserPtr> Client::StagingWriterAt(rpc::Context& ctx, std::string_view path, std::string_view name,
                                                 bool restart) const {
  auto s = LocateStaging(path, name);
  if (!s) return utils::Fail(Parse(ctx, s.error(), path));
  std::string display(path);
  if (s->exists) {
    // The new version may only replace a file this client may write.
    if (::access(s->target.c_str(), W_OK) != 0) return utils::Fail(Parse(ctx, OSError("open", display, errno), path));
  } else if (Error me = MkdirAll(pathutil::Dir(s->target), pathutil::Dir(display))) {
    return utils::Fail(Parse(ctx, me, path));
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (restart ? O_TRUNC : 0);
  int fd = ::open(s->staging.c_str(), flags, kFileMode);
  if (fd < 0) return utils::Fail(Parse(ctx, OSError("open", display, errno), path));
  return WriteAtCloserPtr(std::make_unique<OSFile>(fd, display).release());
}

Error Client::CommitStaged(rpc::Context& ctx, std::string_view path, std::string_view name,
                           std::int64_t length) const {
  auto s = LocateStaging(path, name);
  if (!s) return Parse(ctx, s.error(), path);
  std::string display(path);
  int fd = ::open(s->staging.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return Parse(ctx, OSError("open", display, errno), path);
  int err = 0;
  const char* op = "";
  auto failed = [&](const char* what) {
    err = errno;
    op = what;
  };
  if (::ftruncate(fd, length) != 0) failed("truncate");
  else if (s->exists && ::fchmod(fd, s->mode) != 0) failed("chmod");
  else if (::fsync(fd) != 0) failed("sync");
  ::close(fd);
  if (!err && ::rename(s->staging.c_str(), s->target.c_str()) != 0) failed("rename");
  if (err) {
    (void)DiscardStaged(path, name);
    return Parse(ctx, OSError(op, display, err), path);
  }
  // The rename itself survives a crash once the folder is synced.
  int dir = ::open(pathutil::Dir(s->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Error Client::DiscardStaged(std::string_view path, std::string_view name) const {
  auto s = LocateStaging(path, name);
  if (!s) return s.error();
  if (::unlink(s->staging.c_str()) != 0 && errno != ENOENT) return OSError("remove", std::string(path), errno);
  return {};
}

Builder::Builder(std::string server_type, Config config)
    : server_type_(std::move(server_type)), config_(std::move(config)) {
  if (config_.root.empty()) config_.root = "/";
}

Result<bj::object> Builder::LogFields() const {
  auto m = utils::log::MarshalFlattenLogs(config_);
  if (!m) return m;
  (*m)["server_type"] = server_type_;
  return m;
}

Result<ClientPtr> Builder::Init(rpc::Context&, const ClientSourcer& src) const {
  auto s = utils::MapToStruct<Source>(bj::value(src.Source()));
  if (!s) return utils::Fail(s.error());
  Config cfg = config_;
  cfg.root = pathutil::JoinConfined(config_.root, s->root);
  cfg.name = s->name;
  auto c = std::make_shared<filesystem::Client>(server_type_);
  c->Build(std::move(cfg));
  return ClientPtr(c);
}

}  // namespace norvane::files::filesystem
