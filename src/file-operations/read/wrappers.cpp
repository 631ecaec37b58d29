/*
 * Forwards reads to the wrapped reader and reports or sums the byte counts on the way, returning
 * the inner result unchanged.
 */
#include "file-operations/read/wrappers.hpp"

namespace norvane::files {

Result<std::size_t> ProxyReader::Read(std::span<std::uint8_t> buf) {
  auto n = inner_->Read(buf);
  on_read_(n ? *n : 0);
  return n;
}

Result<std::size_t> ProxyReaderAt::ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  auto n = inner_->ReadAt(buf, offset);
  on_read_(n ? *n : 0);
  return n;
}

Result<std::size_t> IOMonitor::Read(std::span<std::uint8_t> buf) {
  auto n = inner_->Read(buf);
  // Failed reads add nothing, so the total covers successful reads alone.
  if (n) total_ += static_cast<std::int64_t>(*n);
  return n;
}

Result<void> IOMonitor::Close() {
  // Runs before the inner close and may be empty, in which case it counts as success.
  Error first = on_close_ ? on_close_(total_) : Error();
  auto closed = inner_->Close();
  if (first) return utils::Fail(first);
  return closed;
}

void TryClose(Closer* c, const utils::log::Logger& logger) {
  if (!c) return;
  auto r = c->Close();
  if (r) return;
  std::string text = r.error().Message();
  // Recognised by message text, so a reader that was closed earlier passes silently; rewording
  // that message would bring the log entries back.
  if (text.find("file already closed") != std::string::npos) return;
  logger.Error("Error closing reader", utils::log::String("error", text));
}

}  // namespace norvane::files
