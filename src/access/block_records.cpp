#include "access/block_records.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "protocol/json_map.h"

namespace kestrovan::access {

namespace json = protocol::json;

namespace {

constexpr std::string_view kSubjectNames[] = {"Ip", "AccountFrom", "Account"};

bool fail_address(json::Source& s, std::string_view text) {
  // The text may be anything a file holds; show no more than its length.
  s.fail(fmt::format("invalid IP address syntax ({} bytes)", text.size()));
  return false;
}

bool read_address(json::Source& s, IpAddress& out) {
  std::string text;
  if (!json::read_value(s, text))
    return false;
  auto ip = parse_address_text(text);
  if (!ip)
    return fail_address(s, text);
  out = *ip;
  return true;
}

}  // namespace

bool read_value(json::Source& s, Subject& out);
void write_value(json::JsonWriter& w, const Subject& subject);
bool read_value(json::Source& s, Block& out);
void write_value(json::JsonWriter& w, const Block& block);

namespace {

constexpr json::FieldSpec kBlockFields[] = {
    json::field<&Block::subject>("subject"),
    json::field<&Block::until>("until"),
    json::field<&Block::rule>("rule"),
    json::field<&Block::strikes>("strikes"),
};
constexpr json::RecordSpec kBlockSpec{"struct Block", kBlockFields};

}  // namespace

bool same_address(const IpAddress& a, const IpAddress& b) {
  if (a.is_v4() != b.is_v4())
    return false;
  if (a.is_v4())
    return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

bool operator==(const Subject& a, const Subject& b) {
  using Base = std::variant<SubjectIp, SubjectAccountFrom, SubjectAccount>;
  return static_cast<const Base&>(a) == static_cast<const Base&>(b);
}

// A subject: an object with exactly one member, named after the variant.
bool read_value(json::Source& s, Subject& out) {
  json::Scalar v;
  if (!s.scalar(v))
    return false;
  if (v.kind != json::Kind::Map) {
    s.fail(fmt::format("invalid type: {}, expected enum Subject", json::describe(v)));
    return false;
  }
  if (!s.begin_map())
    return false;
  std::string_view key;
  bool done = false;
  if (!s.next_key(key, done, true))
    return false;
  if (done) {
    s.fail_container("expected one variant of enum Subject");
    return false;
  }
  size_t index = std::size(kSubjectNames);
  for (size_t i = 0; i < std::size(kSubjectNames); ++i) {
    if (key == kSubjectNames[i])
      index = i;
  }
  if (index == std::size(kSubjectNames)) {
    s.fail(json::unknown_variant_text(key, kSubjectNames));
    return false;
  }
  if (index == 0) {
    SubjectIp ip;
    if (!read_address(s, ip.ip))
      return false;
    out = ip;
  } else if (index == 1) {
    std::vector<std::string> pair;
    if (!json::read_value(s, pair))
      return false;
    if (pair.size() != 2) {
      s.fail(fmt::format("invalid length {}, expected 2 elements in sequence", pair.size()));
      return false;
    }
    auto ip = parse_address_text(pair[1]);
    if (!ip)
      return fail_address(s, pair[1]);
    out = SubjectAccountFrom{std::move(pair[0]), *ip};
  } else {
    SubjectAccount account;
    if (!json::read_value(s, account.account))
      return false;
    out = std::move(account);
  }
  if (!s.next_key(key, done, false))
    return false;
  if (!done) {
    s.fail_container("expected exactly one variant of enum Subject");
    return false;
  }
  return s.end_map();
}

void write_value(json::JsonWriter& w, const Subject& subject) {
  w.begin_object();
  w.key(kSubjectNames[subject.index()]);
  if (const auto* ip = std::get_if<SubjectIp>(&subject)) {
    w.string(address_text(ip->ip));
  } else if (const auto* from = std::get_if<SubjectAccountFrom>(&subject)) {
    w.begin_array();
    w.string(from->account);
    w.string(address_text(from->ip));
    w.end_array();
  } else {
    w.string(std::get<SubjectAccount>(subject).account);
  }
  w.end_object();
}

bool read_value(json::Source& s, Block& out) {
  return json::read_record(s, kBlockSpec, &out);
}

void write_value(json::JsonWriter& w, const Block& block) {
  json::write_record(w, kBlockSpec, &block);
}

IpAddress canonical_address(const IpAddress& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

Subject canonical_subject(const Subject& subject) {
  if (const auto* ip = std::get_if<SubjectIp>(&subject))
    return SubjectIp{canonical_address(ip->ip)};
  if (const auto* from = std::get_if<SubjectAccountFrom>(&subject))
    return SubjectAccountFrom{from->account, canonical_address(from->ip)};
  return subject;
}

// RFC 5952 section 4: lower-case hex groups without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::"; section 5: an IPv4-mapped address ends in
// dotted decimal. The octets only: a zone is no part of a subject. (The C library writes the
// deprecated IPv4-compatible ::a.b.c.d in dotted decimal too, which RFC 5952 does not.)
std::string address_text(const IpAddress& ip) {
  if (ip.is_v4())
    return ip.to_v4().to_string();
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped())
    return "::ffff:" + canonical_address(ip).to_v4().to_string();
  const auto bytes = v6.to_bytes();
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0)
      ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':')
      out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::optional<IpAddress> parse_address_text(std::string_view text) {
  // Zones ("fe80::1%eth0") are refused: they are not compared and could not be written back.
  if (text.find('%') != std::string_view::npos || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  boost::system::error_code ec;
  const std::string owned(text);
  IpAddress ip = boost::asio::ip::make_address(owned, ec);
  if (ec)
    return std::nullopt;
  return ip;
}

std::string subject_text(const Subject& subject) {
  if (const auto* ip = std::get_if<SubjectIp>(&subject))
    return address_text(ip->ip);
  if (const auto* from = std::get_if<SubjectAccountFrom>(&subject))
    return fmt::format("{}@{}", from->account, address_text(from->ip));
  return std::get<SubjectAccount>(subject).account;
}

Result<std::string, Error> write_blocks_document(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    const std::string* account = nullptr;
    if (const auto* from = std::get_if<SubjectAccountFrom>(&b.subject))
      account = &from->account;
    if (const auto* only = std::get_if<SubjectAccount>(&b.subject))
      account = &only->account;
    if (account && !is_valid_utf8(*account))
      return Err{Error("an account name is not valid UTF-8")};
    if (!is_valid_utf8(b.rule))
      return Err{Error("a rule name is not valid UTF-8")};
  }
  std::string out;
  json::JsonWriter w(out, json::JsonWriter::Style::Pretty);
  json::write_value(w, blocks);
  return out;
}

Result<std::vector<Block>, Error> read_blocks_document(std::string_view text) {
  // Strings are checked as they are read, but skipped members are not: check the whole text.
  if (!is_valid_utf8(text))
    return Err{Error("the text is not valid UTF-8")};
  auto blocks = json::read_text_as<std::vector<Block>>(text);
  if (!blocks.ok())
    return Err{Error(blocks.error().message)};
  return std::move(blocks).value();
}

}  // namespace kestrovan::access

size_t std::hash<kestrovan::access::Subject>::operator()(
    const kestrovan::access::Subject& subject) const noexcept {
  using namespace kestrovan::access;
  auto mix = [](size_t seed, size_t v) {
    return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  auto address_hash = [](const IpAddress& ip) {
    if (ip.is_v4())
      return std::hash<uint32_t>{}(ip.to_v4().to_uint());
    const auto bytes = ip.to_v6().to_bytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
  size_t seed = subject.index();
  if (const auto* ip = std::get_if<SubjectIp>(&subject))
    return mix(seed, address_hash(ip->ip));
  if (const auto* from = std::get_if<SubjectAccountFrom>(&subject))
    return mix(mix(seed, std::hash<std::string>{}(from->account)), address_hash(from->ip));
  return mix(seed, std::hash<std::string>{}(std::get<SubjectAccount>(subject).account));
}
