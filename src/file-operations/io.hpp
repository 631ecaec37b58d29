#pragma once
// Byte streams between the file layer and its callers (the transfer server,
// the URL upload job). Blocking and synchronous: callers that live on an
// event loop run them on a blocking thread pool, so the file layer never
// depends on asio.
//
// Conventions:
// - Read fills at most buf.size() bytes and returns how many; 0 means the end
//   of the stream (for a non-empty buf). An error carries no bytes.
// - ReadAt reads from an absolute offset; a short count means the end of the
//   data was reached, 0 at or after the end.
// - Write and WriteAt write all of data or fail.
// - Close releases the stream; closing twice fails with a text containing
//   "file already closed".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "utils/error.hpp"

namespace norvane::files {

using utils::Error;
using utils::Result;

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<void> Close() = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
};

class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual Result<std::size_t> WriteAt(std::span<const std::uint8_t> data, std::int64_t offset) = 0;
};

// A stream whose file can be cut to a length (an upload that replaces a
// longer file must not keep the old tail).
class Truncater {
 public:
  virtual ~Truncater() = default;
  virtual Result<void> Truncate(std::int64_t size) = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class ReadAtCloser : public virtual ReaderAt, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class WriteAtCloser : public virtual WriterAt, public virtual Closer {};

using ReadCloserPtr = std::unique_ptr<ReadCloser>;
using ReadAtCloserPtr = std::unique_ptr<ReadAtCloser>;
using WriteCloserPtr = std::unique_ptr<WriteCloser>;
using WriteAtCloserPtr = std::unique_ptr<WriteAtCloser>;

// A reader of nothing.
class EmptyReader final : public ReadCloser {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return 0; }
  Result<void> Close() override { return {}; }
};

// A reader over bytes held in memory (tests, small payloads).
class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<void> Close() override { return {}; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Copies src into dst until src ends; returns the bytes copied. The buffer
// size is 32 KiB.
Result<std::int64_t> Copy(Writer& dst, Reader& src);

}  // namespace norvane::files
