/*
 * Serves reads from memory and pumps a reader into a writer, stopping at the first error without
 * telling how many bytes were already written.
 */
#include "file-operations/io.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace norvane::files {

Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> buf) {
  // pos_ never passes the end, so the subtraction cannot wrap; at the end n is 0.
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::int64_t> Copy(Writer& dst, Reader& src) {
  std::vector<std::uint8_t> buf(32 * 1024);
  std::int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return utils::Fail(n.error());
    if (*n == 0) return total;
    auto w = dst.Write(std::span<const std::uint8_t>(buf.data(), *n));
    if (!w) return utils::Fail(w.error());
    total += static_cast<std::int64_t>(*n);
  }
}

}  // namespace norvane::files
