#pragma once
// Completion condition for asio::async_write on sockets: offer the kernel the
// whole rest of the buffer at each send. asio's own transfer_all caps each
// send at 64 KiB, which turns a 1 MiB write into sixteen system calls and
// sixteen trips through the TCP stack; the kernel takes what fits anyway.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>

namespace norvane::utils {

struct WriteWhole {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

}  // namespace norvane::utils
