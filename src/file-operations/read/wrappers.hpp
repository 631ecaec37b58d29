#pragma once
// Stream wrappers used around file readers: byte counting, known lengths,
// a total on close, and closing without caring whether a value can be closed.

#include <cstdint>
#include <functional>
#include <memory>

#include "file-operations/io.hpp"
#include "utils/log/logger.hpp"

namespace norvane::files {

// Calls on_read with the count of every read (0 too, also when it failed).
class ProxyReader final : public ReadCloser {
 public:
  ProxyReader(std::shared_ptr<ReadCloser> inner, std::function<void(std::size_t)> on_read)
      : inner_(std::move(inner)), on_read_(std::move(on_read)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<void> Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<ReadCloser> inner_;
  std::function<void(std::size_t)> on_read_;
};

class ProxyReaderAt final : public ReadAtCloser {
 public:
  ProxyReaderAt(std::shared_ptr<ReadAtCloser> inner, std::function<void(std::size_t)> on_read)
      : inner_(std::move(inner)), on_read_(std::move(on_read)) {}
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override;
  Result<void> Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<ReadAtCloser> inner_;
  std::function<void(std::size_t)> on_read_;
};

// A reader with its known length.
class ReaderWithLen final : public ReadCloser {
 public:
  ReaderWithLen(std::shared_ptr<ReadCloser> inner, std::int64_t len) : inner_(std::move(inner)), len_(len) {}
  std::int64_t Len() const { return len_; }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_->Read(buf); }
  Result<void> Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<ReadCloser> inner_;
  std::int64_t len_;
};

class ReadAtWithLen final : public ReadAtCloser {
 public:
  ReadAtWithLen(std::shared_ptr<ReadAtCloser> inner, std::int64_t len) : inner_(std::move(inner)), len_(len) {}
  std::int64_t Len() const { return len_; }
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override {
    return inner_->ReadAt(buf, offset);
  }
  Result<void> Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<ReadAtCloser> inner_;
  std::int64_t len_;
};

// Adds up the bytes read; on close hands the total to on_close, then closes
// the wrapped reader. The first error of the two is returned; the wrapped
// reader is closed even when on_close fails.
class IOMonitor final : public ReadCloser {
 public:
  IOMonitor(std::shared_ptr<ReadCloser> inner, std::function<Error(std::int64_t total)> on_close)
      : inner_(std::move(inner)), on_close_(std::move(on_close)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<void> Close() override;
  std::int64_t Total() const { return total_; }

 private:
  std::shared_ptr<ReadCloser> inner_;
  std::function<Error(std::int64_t)> on_close_;
  std::int64_t total_ = 0;
};

// Closes c when it is a Closer; a failure other than "file already closed" is
// logged at error level as "Error closing reader".
void TryClose(Closer* c, const utils::log::Logger& logger);
template <typename T>
void TryClose(T* v, const utils::log::Logger& logger) {
  TryClose(dynamic_cast<Closer*>(v), logger);
}
template <typename T>
void TryClose(const std::unique_ptr<T>& v, const utils::log::Logger& logger) {
  TryClose(v.get(), logger);
}
template <typename T>
void TryClose(const std::shared_ptr<T>& v, const utils::log::Logger& logger) {
  TryClose(v.get(), logger);
}

}  // namespace norvane::files
