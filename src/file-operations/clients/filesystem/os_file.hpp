#pragma once
// Operating-system errors and open files as the file layer sees them.

#include <cstdint>
#include <string>

#include "file-operations/io.hpp"
#include "utils/context.hpp"

namespace norvane::files::filesystem {

// An OS call that failed on a path: "<op> <path>: <reason>". The path is the
// one the job gave (relative to the client root), so error details never
// reveal where the root lies on the disk.
class PathError final : public utils::ErrorObject {
 public:
  PathError(std::string op, std::string path, int err, std::string reason = {});
  std::string Message() const override;
  std::string Kind() const override { return "*fs.PathError"; }
  std::optional<boost::json::object> Data() const override;
  int Errno() const { return err_; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  int err_;
  std::string reason_;
};

Error OSError(std::string op, std::string path, int err);
// "<op> <path>: file already closed".
Error ErrClosed(std::string op, std::string path);
// The errno carried by err or any error it wraps; 0 when none.
int ErrnoOf(const Error& err);
// The OS's text for an errno, lower-cased at the start ("no such file or directory").
std::string ErrnoText(int err);

// An open file descriptor as every stream kind. Closing twice fails with
// "file already closed"; the destructor closes a file left open.
class OSFile final : public ReadCloser,
                     public ReadAtCloser,
                     public WriteCloser,
                     public WriteAtCloser,
                     public Truncater {
 public:
  OSFile(int fd, std::string display_path) : fd_(fd), path_(std::move(display_path)) {}
  ~OSFile() override;
  OSFile(const OSFile&) = delete;
  OSFile& operator=(const OSFile&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  Result<std::size_t> WriteAt(std::span<const std::uint8_t> data, std::int64_t offset) override;
  Result<void> Close() override;
  Result<void> Truncate(std::int64_t size) override;

  int Fd() const { return fd_; }
  // Hands the descriptor over to the caller; the file is then closed.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  const std::string& DisplayPath() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// A writer that refuses every write once ctx has ended (with ctx's error).
class ContextWriter final : public Writer {
 public:
  ContextWriter(Writer& inner, const utils::Context& ctx) : inner_(inner), ctx_(ctx) {}
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;

 private:
  Writer& inner_;
  const utils::Context& ctx_;
};

}  // namespace norvane::files::filesystem
