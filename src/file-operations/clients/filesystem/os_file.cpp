/*
 * Turns errno values into errors that carry a path, and puts reads, writes, truncation and closing
 * over one file descriptor. The descriptor doubles as the open flag: once it is negative, every
 * operation fails before reaching the OS. Failures are built from the stored display path, and
 * ErrnoOf later recovers the number for callers that branch on it.
 */
#include "file-operations/clients/filesystem/os_file.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

namespace norvane::files::filesystem {

std::string ErrnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string t(s ? s : "");
  // Lower-cases a capital only when no second capital follows, so text that starts with an acronym
  // keeps its case.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z'))
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

PathError::PathError(std::string op, std::string path, int err, std::string reason)
    : op_(std::move(op)), path_(std::move(path)), err_(err), reason_(std::move(reason)) {
  // Tests the member, since the parameter has already been moved from. A reason given by the
  // caller wins over the errno text.
  if (reason_.empty()) reason_ = ErrnoText(err_);
}

std::string PathError::Message() const {
  if (path_.empty()) return fmt::format("{}: {}", op_, reason_);
  return fmt::format("{} {}: {}", op_, path_, reason_);
}

std::optional<boost::json::object> PathError::Data() const {
  return boost::json::object{{"Op", op_}, {"Path", path_}, {"Err", err_}};
}

Error OSError(std::string op, std::string path, int err) {
  return utils::MakeError<PathError>(std::move(op), std::move(path), err);
}

Error ErrClosed(std::string op, std::string path) {
  return utils::MakeError<PathError>(std::move(op), std::move(path), EBADF, "file already closed");
}

int ErrnoOf(const Error& err) {
  const auto* pe = err.As<PathError>();
  return pe ? pe->Errno() : 0;
}

OSFile::~OSFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Makes one successful read, so the count may be short before the end of the file; 0 for a
// non-empty buffer means the end.
Result<std::size_t> OSFile::Read(std::span<std::uint8_t> buf) {
  if (fd_ < 0) return utils::Fail(ErrClosed("read", path_));
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return utils::Fail(OSError("read", path_, errno));
  }
}

// Loops until buf is full, so a short count means end of file. With 100 bytes on disk, offset 90
// and a 20-byte buffer, the first pread gives 10, the next gives 0, and 10 is returned.
Result<std::size_t> OSFile::ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  if (fd_ < 0) return utils::Fail(ErrClosed("read", path_));
  if (offset < 0) return utils::Fail(utils::MakeError<PathError>("readat", path_, EINVAL, "negative offset"));
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Fail(OSError("read", path_, errno));
    }
    if (n == 0) break;  // end of file
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Continues after partial writes, so success means all of data was taken. On an error the bytes
// already written stay in the file and their count is not reported.
Result<std::size_t> OSFile::Write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return utils::Fail(ErrClosed("write", path_));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Fail(OSError("write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> OSFile::WriteAt(std::span<const std::uint8_t> data, std::int64_t offset) {
  if (fd_ < 0) return utils::Fail(ErrClosed("write", path_));
  if (offset < 0) return utils::Fail(utils::MakeError<PathError>("writeat", path_, EINVAL, "negative offset"));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Fail(OSError("write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> OSFile::Close() {
  if (fd_ < 0) return utils::Fail(ErrClosed("close", path_));
  int fd = fd_;
  // Cleared before the close call, so neither a second Close nor the destructor can close a number
  // the OS has since given to another file.
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error.
  if (::close(fd) != 0 && errno != EINTR) return utils::Fail(OSError("close", path_, errno));
  return {};
}

Result<void> OSFile::Truncate(std::int64_t size) {
  if (fd_ < 0) return utils::Fail(ErrClosed("truncate", path_));
  if (size < 0) return utils::Fail(OSError("truncate", path_, EINVAL));
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return utils::Fail(OSError("truncate", path_, errno));
  return {};
}

// The context is checked once per call, before writing; a write already under way is not
// interrupted.
Result<std::size_t> ContextWriter::Write(std::span<const std::uint8_t> data) {
  if (ctx_.Done()) return utils::Fail(ctx_.Err());
  return inner_.Write(data);
}

}  // namespace norvane::files::filesystem
