// Multiaddr binary and text parsing; whatever parses must round-trip.
#include <cstdlib>
#include <string_view>

#include "p2p/multiaddr.hpp"

using norvane::p2p::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto ma = Multiaddr::FromBytes(in)) {
    // Accepted bytes must come back unchanged, so an input that decodes but is stored in another
    // form aborts here.
    if (ma->Bytes() != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
    auto text = ma->ToString();
    auto again = Multiaddr::Parse(text);
    if (!again || *again != *ma) std::abort();
    (void)ma->SplitP2P();
    (void)ma->Host();
    (void)ma->TcpPort();
    (void)ma->ProtocolNames();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same input is tried again as text. Only parsed values are compared, so ToString may spell
  // the address differently from the input.
  if (auto ma = Multiaddr::Parse(text)) {
    auto back = Multiaddr::FromBytes(ma->Bytes());
    if (!back || *back != *ma) std::abort();
    // A failed parse becomes a default Multiaddr, which aborts unless *ma equals it.
    if (Multiaddr::Parse(ma->ToString()).value_or(Multiaddr()) != *ma) std::abort();
  }
  return 0;
}
