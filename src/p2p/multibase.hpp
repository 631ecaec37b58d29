#pragma once
// Text encodings used by peer ids and CIDs: base58btc (bare, as in
// "12D3KooW..."), RFC 4648 base32 lower case without padding, and multibase
// prefixed strings.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace norvane::p2p {

std::string Base58Encode(std::span<const std::uint8_t> data);
utils::Result<std::vector<std::uint8_t>> Base58Decode(std::string_view text);

// Lower-case RFC 4648 alphabet, no padding. Decoding accepts either case but
// not a mix, and rejects padding and non-zero trailing bits.
std::string Base32Encode(std::span<const std::uint8_t> data);
utils::Result<std::vector<std::uint8_t>> Base32Decode(std::string_view text);

// Multibase: the first character names the base. Supported: 'z' (base58btc),
// 'b'/'B' (base32 lower/upper, no padding), 'f'/'F' (hex), 'm'/'u' (base64,
// base64url, no padding).
std::string MultibaseEncodeBase32(std::span<const std::uint8_t> data);  // "b..."
utils::Result<std::vector<std::uint8_t>> MultibaseDecode(std::string_view text);

std::string HexEncode(std::span<const std::uint8_t> data);
utils::Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace norvane::p2p
