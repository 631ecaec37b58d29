#pragma once
// The agent's log file: rotated by size, keeping a bounded number of files.
//
// The current file is Dir/FileName. Before each write the file is rotated
// when it has reached SizeLimit: it is renamed to "<base>-YYYYMMDD-HHMMSS.log"
// (base = FileName up to its last dot, local time) and a new one is opened;
// older copies are removed so that at most MaxFiles of this writer's files
// remain after the rotation, the new current file included. Other files in
// Dir are never touched.
//
// Writes share a lock and may reach the file together; a rotation takes the
// lock exclusively and waits for them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "utils/log/value.hpp"
#include "utils/log/writer.hpp"

namespace norvane::utils::log {

using ClockFn = std::function<TimePoint()>;

class RotateWriter final : public Writer {
 public:
  // Opens (creating Dir with 0755 and the file with 0644) and rotates at once
  // when the existing file has already reached size_limit.
  static Result<std::shared_ptr<RotateWriter>> New(std::string dir, std::string file_name, int max_files,
                                                   std::int64_t size_limit);
  // The same with the clock that names rotated copies (tests).
  static Result<std::shared_ptr<RotateWriter>> New(std::string dir, std::string file_name, int max_files,
                                                   std::int64_t size_limit, ClockFn clock);

  ~RotateWriter() override;
  RotateWriter(const RotateWriter&) = delete;
  RotateWriter& operator=(const RotateWriter&) = delete;

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  // Closes the current file; a later write opens it again.
  Result<void> Close();

  const std::string& Dir() const { return dir_; }
  const std::string& FileName() const { return file_name_; }
  int MaxFiles() const { return max_files_; }
  std::int64_t SizeLimit() const { return size_limit_; }

 private:
  RotateWriter(std::string dir, std::string file_name, int max_files, std::int64_t size_limit,
               ClockFn clock);
  bool NeedsRotation() const;
  Result<void> Open();
  Result<void> Rotate();

  std::string dir_;
  std::string file_name_;
  int max_files_;
  std::int64_t size_limit_;
  ClockFn clock_;
  mutable std::shared_mutex mu_;
  int fd_ = -1;
};

}  // namespace norvane::utils::log
