#pragma once
// Byte sinks for log output: the Writer interface and its adapters (standard
// streams, files, an in-memory buffer, a lock that serialises whole writes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace norvane::utils::log {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails; returns the number of bytes written.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;

  Result<std::size_t> WriteString(std::string_view s) {
    return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
};

using WriterPtr = std::shared_ptr<Writer>;

// Standard output and standard error (unbuffered, one write(2) per call).
WriterPtr StdoutWriter();
WriterPtr StderrWriter();

// A file opened for appending (created with permission bits 0644).
class FileWriter final : public Writer {
 public:
  static Result<std::shared_ptr<FileWriter>> Open(const std::string& path);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  Result<void> Close();

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::mutex mu_;
  int fd_;
  std::string path_;
};

// A growable in-memory buffer guarded by a reader/writer lock: appends are
// exclusive, reads share the lock and return copies, so a reader's snapshot
// never changes under it.
class SafeBuffer final : public Writer {
 public:
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  std::string String() const;
  std::vector<std::uint8_t> Bytes() const;
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::string buf_;
};

// Serialises whole writes to another writer, so concurrent lines never
// interleave even when the destination would split them.
class LockedWriter final : public Writer {
 public:
  explicit LockedWriter(WriterPtr inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;

 private:
  std::mutex mu_;
  WriterPtr inner_;
};

}  // namespace norvane::utils::log
