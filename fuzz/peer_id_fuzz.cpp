// Peer id text (base58btc and CID forms) and binary multihashes.
#include <cstdlib>
#include <string_view>

#include "p2p/peer_id.hpp"

using norvane::p2p::PeerId;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = PeerId::Parse(text)) {
    // Both text forms must lead back to the same id, whichever form the input used.
    auto again = PeerId::Parse(id->ToString());
    if (!again || *again != *id) std::abort();
    auto cid = PeerId::Parse(id->ToCidString());
    if (!cid || *cid != *id) std::abort();
    if (auto key = id->ExtractPublicKey()) (void)id->MatchesPublicKey(*key);
  }
  // The raw bytes are tried whether or not the text parsed, and accepted ones must be returned
  // exactly, down to the length.
  if (auto id = PeerId::FromBytes({data, size})) {
    if (id->Bytes() != std::vector<std::uint8_t>(data, data + size)) std::abort();
  }
  return 0;
}
