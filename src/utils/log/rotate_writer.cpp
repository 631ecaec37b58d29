/*
 * Appends log bytes to one file and, when a check before writing finds it at the size limit, moves
 * it aside under a timestamped name and starts a new one. New and Write ask NeedsRotation and then
 * call Rotate, which closes, prunes, renames and ends in Open. These private steps take no lock
 * themselves, so their callers hold mu_ exclusively. The mutex guards fd_, where -1 means closed.
 */
#include "utils/log/rotate_writer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace norvane::utils::log {

namespace {

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(fmt::format("{} {}: {}", op, path, text));
}

// An empty dir yields the bare name, which the system resolves against the working directory.
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// mkdir -p with 0755 for every directory it creates.
Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/var/log" gives "/var" first, then npos
    // makes the last part the whole path.
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", part, errno));
  }
  // The EEXIST accepted above also covers a plain file of that name, so the full path is checked
  // to be a directory.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", dir, ENOTDIR));
  return {};
}

// FileName without its extension (from the last dot).
std::string BaseName(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<base>-YYYYMMDD-HHMMSS.log", or with "_N" after the time when several
// rotations fell into the same second.
bool IsRotatedCopy(std::string_view name, std::string_view base) {
  // Base, dash, 15-character stamp and ".log": with base "agent" that is at least 25 characters.
  // This minimum keeps the fixed positions read from stamp below in range.
  if (name.size() < base.size() + 1 + 15 + 4) return false;
  if (name.substr(0, base.size()) != base || name[base.size()] != '-') return false;
  if (name.substr(name.size() - 4) != ".log") return false;
  std::string_view stamp = name.substr(base.size() + 1, name.size() - base.size() - 1 - 4);
  if (!AllDigits(stamp.substr(0, 8)) || stamp[8] != '-' || !AllDigits(stamp.substr(9, 6))) return false;
  std::string_view rest = stamp.substr(15);
  return rest.empty() || (rest.front() == '_' && AllDigits(rest.substr(1)));
}

}  // namespace

RotateWriter::RotateWriter(std::string dir, std::string file_name, int max_files, std::int64_t size_limit,
                           ClockFn clock)
    : dir_(std::move(dir)),
      file_name_(std::move(file_name)),
      max_files_(max_files),
      size_limit_(size_limit),
      clock_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })) {}

Result<std::shared_ptr<RotateWriter>> RotateWriter::New(std::string dir, std::string file_name, int max_files,
                                                        std::int64_t size_limit) {
  return New(std::move(dir), std::move(file_name), max_files, size_limit, nullptr);
}

Result<std::shared_ptr<RotateWriter>> RotateWriter::New(std::string dir, std::string file_name, int max_files,
                                                        std::int64_t size_limit, ClockFn clock) {
  // Rotate compares this name with plain directory entries, so it must not contain a slash.
  if (file_name.empty() || file_name.find('/') != std::string::npos)
    return Fail(fmt::format("invalid log file name \"{}\"", file_name));
  std::shared_ptr<RotateWriter> w(
      new RotateWriter(std::move(dir), std::move(file_name), max_files, size_limit, std::move(clock)));
  // Declared after w, so a failed return unlocks the mutex before w is destroyed with it.
  std::unique_lock lock(w->mu_);
  if (auto r = w->Open(); !r) return Fail(r.error());
  if (w->NeedsRotation())
    if (auto r = w->Rotate(); !r) return Fail(r.error());
  return w;
}

RotateWriter::~RotateWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotateWriter::NeedsRotation() const {
  // A closed file counts as due, as does one that cannot be measured; Rotate then opens it again.
  if (fd_ < 0) return true;
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return true;
  return st.st_size >= size_limit_;
}

Result<void> RotateWriter::Open() {
  if (auto r = MakeDirs(dir_); !r) return r;
  std::string path = Join(dir_, file_name_);
  // O_APPEND puts each write at the current end of the file, so writers that hold the lock
  // together do not overwrite one another.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("open", path, errno));
  fd_ = fd;
  return {};
}

Result<void> RotateWriter::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // From here on a failed return leaves the writer closed, which makes the next Write try the
    // rotation again.
    fd_ = -1;
  }

  const std::string base = BaseName(file_name_);
  std::vector<std::string> copies;
  bool current_present = false;
  {
    DIR* d = ::opendir(dir_.empty() ? "." : dir_.c_str());
    if (!d) return Fail(SysError("open", dir_, errno));
    // readdir returns null both at the end and on an error, and errno tells them apart: it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == file_name_) current_present = true;
      else if (IsRotatedCopy(name, base)) copies.emplace_back(name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(SysError("readdirent", dir_, err));
  }

  if (current_present || !copies.empty()) {
    // Oldest first by name; the current file always counts as the newest,
    // even when its name would sort before its copies (no extension).
    std::sort(copies.begin(), copies.end());
    std::vector<std::string> files = std::move(copies);
    if (current_present) files.push_back(file_name_);
    std::size_t first = 0;
    // Makes room for the file Open creates. With max_files_ 3, three copies and the current file,
    // the counts 4 and 3 each remove the oldest and 2 stops: one copy, the renamed file and the
    // new one make three. The test for more than 0 ends the loop when max_files_ is 0 or less.
    while (files.size() - first > 0 && static_cast<std::int64_t>(files.size() - first) >= max_files_) {
      std::string path = Join(dir_, files[first]);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", path, errno));
      // With MaxFiles below 2 the current file itself goes: there is then
      // nothing left to rename, and logging goes on in a fresh file.
      if (files[first] == file_name_) current_present = false;
      ++first;
    }

    if (current_present) {
      std::time_t t = Clock::to_time_t(clock_());
      std::tm local{};
      ::localtime_r(&t, &local);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
      // A second rotation within the same second must not replace the first
      // copy: number the later ones so they sort after it.
      std::string target = Join(dir_, fmt::format("{}-{}.log", base, stamp));
      for (int n = 1; ::access(target.c_str(), F_OK) == 0; ++n)
        target = Join(dir_, fmt::format("{}-{}_{:03d}.log", base, stamp, n));
      std::string from = Join(dir_, file_name_);
      if (::rename(from.c_str(), target.c_str()) != 0)
        return Fail(SysError("rename", fmt::format("{} {}", from, target), errno));
    }
  }
  return Open();
}

Result<std::size_t> RotateWriter::Write(std::span<const std::uint8_t> data) {
  {
    std::unique_lock lock(mu_);
    if (NeedsRotation())
      if (auto r = Rotate(); !r) return Fail(r.error());
  }
  // The exclusive lock cannot be turned into a shared one, so it is released first. Close may run
  // in between, which is why fd_ is tested again.
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Fail(fmt::format("write {}: file already closed", Join(dir_, file_name_)));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", Join(dir_, file_name_), errno));
    }
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> RotateWriter::Close() {
  std::unique_lock lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close failed, so that neither a later Close nor the destructor closes the
  // same number again.
  fd_ = -1;
  if (rc != 0) return Fail(SysError("close", Join(dir_, file_name_), errno));
  return {};
}

}  // namespace norvane::utils::log
