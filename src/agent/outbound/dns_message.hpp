#pragma once
// The DNS wire format (RFC 1035) as far as DNS over HTTPS needs it: a query
// with one question, and the answer section of a reply. Pure functions over
// bytes, so the decoder can be fed anything (fuzz/dns_message_fuzz.cpp).
//
// The decoder trusts nothing: every length is checked against the message,
// compression pointers must point backwards (no loops) and a name stays
// within 255 bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace norvane::agent::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;

// The largest message a DNS-over-HTTPS reply may carry.
inline constexpr std::size_t kMaxMessage = 65535;

struct Question {
  std::string name;  // fully qualified, with the trailing "."
  std::uint16_t type = kTypeA;
  std::uint16_t klass = kClassIN;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;
};

struct Reply {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;

  int Rcode() const { return flags & 0xF; }
  bool Truncated() const { return (flags & 0x0200) != 0; }
};

// A standard query (recursion desired) for name; a trailing "." is added when
// missing. Fails on an empty label, a label over 63 bytes or a name over 255.
utils::Result<std::vector<std::uint8_t>> EncodeQuery(std::uint16_t id, std::string_view name,
                                                     std::uint16_t type = kTypeA);

// Parses a whole message: header, questions and answers (authority and
// additional sections are not read).
utils::Result<Reply> DecodeMessage(std::span<const std::uint8_t> msg);

// Decodes a reply to EncodeQuery(id, name, type) and checks that it answers
// it: QR set, RCODE 0 (NOERROR), not truncated, the same id and the question
// echoed. Returns the A and AAAA addresses of the answers, in order, as
// 4- or 16-byte arrays.
struct Addresses {
  std::vector<std::array<std::uint8_t, 4>> v4;
  std::vector<std::array<std::uint8_t, 16>> v6;
  // Both kinds in answer order: 4 or 16 bytes each.
  std::vector<std::vector<std::uint8_t>> in_order;
};
utils::Result<Addresses> DecodeAnswer(std::span<const std::uint8_t> msg, std::uint16_t id, std::string_view name,
                                      std::uint16_t type = kTypeA);

// "example.com" -> "example.com."; "." stays.
std::string Fqdn(std::string_view name);

}  // namespace norvane::agent::dns
