/*
 * Converts bytes to and from base58, base32 and hex text, and decodes base64 when it arrives
 * behind a multibase prefix. Base58 treats the input as one large number and converts it digit by
 * digit, while base32 and base64 pass bits through a small accumulator. MultibaseDecode picks the
 * decoder from the first character and hands it the rest. Malformed text gives an error, never
 * partial output.
 */
#include "p2p/multibase.hpp"

#include <array>

namespace norvane::p2p {

namespace {
constexpr std::string_view kB58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kB32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Base58 is quadratic; no legitimate value we parse comes near this.
constexpr std::size_t kMaxBase58Text = 4096;

// Maps each character to its position in the alphabet. 0 is a valid position, so -1 marks the
// characters outside it. The cast to unsigned char keeps the index from going negative where char
// is signed.
std::array<int, 256> ReverseTable(std::string_view alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}

utils::Result<std::vector<std::uint8_t>> Base64DecodeWith(std::string_view text, std::string_view alphabet) {
  static const auto std_table = ReverseTable(kB64);
  static const auto url_table = ReverseTable(kB64Url);
  const auto& table = alphabet == kB64 ? std_table : url_table;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Padding is already gone here. One character left over from groups of four holds 6 bits, too
  // few for a byte.
  if (text.size() % 4 == 1) return utils::Fail("base64: invalid length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return utils::Fail("base64: invalid character");
    // Old bits may fall off the top of acc, since only the low bits not yet written are used. "TQ"
    // gives 19 and 16, so acc is 1232 with 12 bits; shifting right by 4 gives 77, the byte for
    // 'M'.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero, so that one value cannot be spelled in several ways: "TR" would
  // otherwise decode to the same byte as "TQ".
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return utils::Fail("base64: non-zero trailing bits");
  return out;
}
}  // namespace

std::string Base58Encode(std::span<const std::uint8_t> data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256)/log(58) ~ 1.37
  std::vector<std::uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
  // Number of base58 digits in use, counted from the back of digits. The inner loop must cover
  // them all even when the carry is 0, as each still has to be multiplied by 256.
  std::size_t len = 0;
  for (std::size_t i = zeros; i < data.size(); ++i) {
    std::uint32_t carry = data[i];
    std::size_t j = 0;
    for (auto it = digits.rbegin(); (carry != 0 || j < len) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    len = j;
  }
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - len);
  while (it != digits.end() && *it == 0) ++it;
  // Leading zero bytes do not change the number, so each is written as a '1' of its own. The bytes
  // 00 3a give "1" for the zero and "21" for 58, together "121".
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kB58[*it]);
  return out;
}

utils::Result<std::vector<std::uint8_t>> Base58Decode(std::string_view text) {
  static const auto table = ReverseTable(kB58);
  if (text.size() > kMaxBase58Text) return utils::Fail("base58: text too long");
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // log(58)/log(256) is about 0.7322, so 733/1000 rounds up slightly, and the extra 1 makes up for
  // the integer division.
  std::vector<std::uint8_t> b256((text.size() - zeros) * 733 / 1000 + 1, 0);
  std::size_t len = 0;
  for (std::size_t i = zeros; i < text.size(); ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return utils::Fail("base58: invalid character");
    std::uint32_t carry = static_cast<std::uint32_t>(v);
    std::size_t j = 0;
    for (auto it = b256.rbegin(); (carry != 0 || j < len) && it != b256.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry % 256);
      carry /= 256;
    }
    len = j;
  }
  // With no digits in use this is already the end, so a text of only '1's decodes to that many
  // zero bytes and an empty text to none.
  auto it = b256.begin() + static_cast<std::ptrdiff_t>(b256.size() - len);
  while (it != b256.end() && *it == 0) ++it;
  std::vector<std::uint8_t> out(zeros, 0);
  out.insert(out.end(), it, b256.end());
  return out;
}

std::string Base32Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      // The mask drops bits already written, which stay in the upper part of acc.
      out.push_back(kB32[(acc >> bits) & 31]);
    }
  }
  // The last group is filled with zero bits on the right. The byte ff gives 31, then its last
  // three bits become 11100 = 28, so the text is "74".
  if (bits > 0) out.push_back(kB32[(acc << (5 - bits)) & 31]);
  return out;
}

utils::Result<std::vector<std::uint8_t>> Base32Decode(std::string_view text) {
  bool lower = false, upper = false;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  // Lengths 1, 3, 6 (mod 8) cannot come from whole bytes.
  std::size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return utils::Fail("base32: invalid length");
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') {
      v = c - 'a';
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
      upper = true;
    } else if (c >= '2' && c <= '7') {
      // Digits have no case and follow the 26 letters, so '2' is 26 and '7' is 31; they do not
      // count towards the mixed-case check.
      v = c - '2' + 26;
    } else {
      return utils::Fail("base32: invalid character");
    }
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (lower && upper) return utils::Fail("base32: mixed case");
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return utils::Fail("base32: non-zero trailing bits");
  return out;
}

std::string MultibaseEncodeBase32(std::span<const std::uint8_t> data) { return "b" + Base32Encode(data); }

utils::Result<std::vector<std::uint8_t>> MultibaseDecode(std::string_view text) {
  // Tested first because text[0] is read below. A prefix with nothing after it is valid and
  // decodes to no bytes.
  if (text.empty()) return utils::Fail("multibase: empty text");
  std::string_view rest = text.substr(1);
  switch (text[0]) {
    case 'z':
      return Base58Decode(rest);
    case 'b':
    case 'B': {
      // Base32Decode accepts text that is all of either case, so the match with the prefix has to
      // be checked here.
      for (char c : rest) {
        bool is_upper = c >= 'A' && c <= 'Z';
        bool is_lower = c >= 'a' && c <= 'z';
        if ((text[0] == 'b' && is_upper) || (text[0] == 'B' && is_lower))
          return utils::Fail("multibase: base32 case does not match its prefix");
      }
      return Base32Decode(rest);
    }
    case 'f':
    case 'F':
      // HexDecode reads both cases, so 'f' and 'F' are treated alike.
      return HexDecode(rest);
    case 'm':
      return Base64DecodeWith(rest, kB64);
    case 'u':
      return Base64DecodeWith(rest, kB64Url);
    default:
      return utils::Fail(utils::Error::Format("multibase: unsupported prefix '{}'", text[0]));
  }
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

utils::Result<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2) return utils::Fail("hex: odd length");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
    // nib returns -1 for a character that is not hex, so both halves are tested before they are
    // combined.
    if (hi < 0 || lo < 0) return utils::Fail("hex: invalid character");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace norvane::p2p
