/*
 * Carries bytes to file descriptors, to memory or to another writer. The descriptor-based writers
 * share WriteAllFd, which takes no lock; FileWriter adds a mutex around it, while the standard
 * stream writers call it directly.
 */
#include "utils/log/writer.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace norvane::utils::log {

namespace {

// "write /path: no such file or directory", the way the platform's own
// file errors read.
Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  // strerror texts start with a capital, which reads wrongly after the colon.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(fmt::format("{} {}: {}", op, path, text));
}

Result<std::size_t> WriteAllFd(int fd, std::span<const std::uint8_t> data, std::string_view path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal that arrives before any byte is written is no failure, so the call is repeated.
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Does not own its descriptor: without a destructor that closes it, standard output and error stay
// open.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return WriteAllFd(fd_, data, name_); }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

WriterPtr StdoutWriter() {
  static WriterPtr w = std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout");
  return w;
}

WriterPtr StderrWriter() {
  static WriterPtr w = std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
  return w;
}

Result<std::shared_ptr<FileWriter>> FileWriter::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return std::shared_ptr<FileWriter>(new FileWriter(fd, path));
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileWriter::Write(std::span<const std::uint8_t> data) {
  // Held for the whole loop in WriteAllFd, so a line written in several pieces stays together and
  // Close cannot take the descriptor away midway.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Fail(fmt::format("write {}: file already closed", path_));
  return WriteAllFd(fd_, data, path_);
}

Result<void> FileWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Fail(fmt::format("close {}: file already closed", path_));
  int rc = ::close(fd_);
  // Marks the file closed whatever close returned. Later calls then fail with a message, and the
  // destructor does not close a number that may since belong to another file.
  fd_ = -1;
  if (rc != 0) return Fail(SysError("close", path_, errno));
  return {};
}

Result<std::size_t> SafeBuffer::Write(std::span<const std::uint8_t> data) {
  std::unique_lock lock(mu_);
  buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return data.size();
}

std::string SafeBuffer::String() const {
  std::shared_lock lock(mu_);
  return buf_;
}

std::vector<std::uint8_t> SafeBuffer::Bytes() const {
  std::shared_lock lock(mu_);
  return std::vector<std::uint8_t>(buf_.begin(), buf_.end());
}

std::size_t SafeBuffer::Size() const {
  std::shared_lock lock(mu_);
  return buf_.size();
}

Result<std::size_t> LockedWriter::Write(std::span<const std::uint8_t> data) {
  // Orders just the writes made through this object; code that uses the inner writer directly is
  // not held back.
  std::lock_guard lock(mu_);
  return inner_->Write(data);
}

}  // namespace norvane::utils::log
