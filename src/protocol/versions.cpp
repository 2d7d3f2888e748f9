#include "protocol/versions.h"

#include <charconv>
#include <vector>

#include "protocol/text_checks.h"

namespace kestrovan::protocol {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                  : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

uint64_t dotted_part_value(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (!all_digits(part)) return 0;
  uint64_t v = 0;
  auto res = std::from_chars(part.data(), part.data() + part.size(), v);
  return res.ec == std::errc() ? v : 0;
}

bool parse_number(std::string_view s, uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros when
// `numeric_rule` (pre-release) holds.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  for (std::string_view id : split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '-';
      if (!ok) return false;
    }
    if (numeric_rule && all_digits(id) && id.size() > 1 && id.front() == '0') return false;
  }
  return true;
}

// Semantic Versioning 2.0.0 section 11.4: identifiers one by one; numeric ones compare as numbers
// and rank below alphanumeric ones; a longer list wins when all before are equal.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // a release ranks above
  auto pa = split(a, '.');
  auto pb = split(b, '.');
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = all_digits(pa[i]);
    bool nb = all_digits(pb[i]);
    if (na && nb) {
      if (pa[i].size() != pb[i].size()) return pa[i].size() <=> pb[i].size();
      if (auto c = pa[i].compare(pb[i]); c != 0) return c <=> 0;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pa[i].compare(pb[i]); c != 0) {
      return c <=> 0;
    }
  }
  return pa.size() <=> pb.size();
}

}  // namespace

bool is_dotted_version(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() > 4) return false;
  for (std::string_view p : parts) {
    if (p.size() > 5 || !all_digits(p)) return false;
  }
  return true;
}

std::strong_ordering compare_dotted_versions(std::string_view a, std::string_view b) {
  auto pa = split(a, '.');
  auto pb = split(b, '.');
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    uint64_t va = i < pa.size() ? dotted_part_value(pa[i]) : 0;
    uint64_t vb = i < pb.size() ? dotted_part_value(pb[i]) : 0;
    if (va != vb) return va <=> vb;
  }
  return std::strong_ordering::equal;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
  return a.build.compare(b.build) <=> 0;
}

std::optional<SemVer> parse_version(std::string_view text) {
  text = trim_white_space(text);
  SemVer v;
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return std::nullopt;
  }
  return v;
}

bool is_newer_version(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  return va && vb && compare(*va, *vb) == std::strong_ordering::greater;
}

}  // namespace kestrovan::protocol
