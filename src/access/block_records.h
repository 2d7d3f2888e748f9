// The records of the block list: who is refused (Subject) and until when (Block), the canonical
// form of addresses every rule keys on, the text form log events and audit details show, and the
// blocks.json document.
//
// blocks.json is a JSON array of Block objects written with the keys subject, until, rule,
// strikes in this order, indented by two spaces, without a final line break:
//   [
//     {
//       "subject": {
//         "AccountFrom": [
//           "user1",
//           "192.0.2.7"
//         ]
//       },
//       "until": 1700000900,
//       "rule": "login_account",
//       "strikes": 1
//     }
//   ]
// A subject is an object with exactly one member named after its variant: "Ip" (address text),
// "AccountFrom" (a two-element array: account, address text) or "Account" (account name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "access/audit_events.h"
#include "base/error.h"
#include "base/result.h"

namespace kestrovan::access {

// Same family and the same octets (an IPv6 zone is not compared).
bool same_address(const IpAddress& a, const IpAddress& b);

struct SubjectIp {
  IpAddress ip;
  friend bool operator==(const SubjectIp& a, const SubjectIp& b) {
    return same_address(a.ip, b.ip);
  }
};
struct SubjectAccountFrom {
  std::string account;
  IpAddress ip;
  friend bool operator==(const SubjectAccountFrom& a, const SubjectAccountFrom& b) {
    return a.account == b.account && same_address(a.ip, b.ip);
  }
};
struct SubjectAccount {
  std::string account;
  friend bool operator==(const SubjectAccount&, const SubjectAccount&) = default;
};

// The variants in their serial order 0, 1, 2. Equal when of the same variant with equal payloads
// (texts byte for byte, addresses by family and octets).
struct Subject : std::variant<SubjectIp, SubjectAccountFrom, SubjectAccount> {
  using variant::variant;
  friend bool operator==(const Subject& a, const Subject& b);
};

struct Block {
  Subject subject;
  int64_t until = 0;  // Unix seconds; the block holds while now < until
  std::string rule;   // "login_account", "login_spray", "login_ip", "bad_token", "authz", "rate"...
  uint32_t strikes = 0;
  friend bool operator==(const Block&, const Block&) = default;
};

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes a.b.c.d; every other one stays.
IpAddress canonical_address(const IpAddress& ip);
// The canonical address inside an Ip or AccountFrom subject; an Account subject is unchanged.
Subject canonical_subject(const Subject& subject);

// The standard text of an address: dotted decimal, or the compressed lower-case IPv6 form of
// RFC 5952 (an IPv4-mapped address as ::ffff:a.b.c.d). No zone.
std::string address_text(const IpAddress& ip);
// An address in dotted decimal or standard IPv6 text (no zone); nothing otherwise.
std::optional<IpAddress> parse_address_text(std::string_view text);
// The address text, the account, or account "@" address text.
std::string subject_text(const Subject& subject);

// The blocks.json document of `blocks`. A text that is not valid UTF-8 (an account name or a rule
// given by a caller) is refused: written, it would make the whole document unreadable.
Result<std::string, Error> write_blocks_document(const std::vector<Block>& blocks);
// The blocks of a blocks.json document in document order. Any fault refuses the whole document;
// the error's text says what was wrong and where.
Result<std::vector<Block>, Error> read_blocks_document(std::string_view text);

}  // namespace kestrovan::access

template <>
struct std::hash<kestrovan::access::Subject> {
  size_t operator()(const kestrovan::access::Subject& subject) const noexcept;
};
