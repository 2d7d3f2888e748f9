#include "access/security_config.h"

#include <algorithm>

#include "access/block_records.h"

namespace kestrovan::access {

namespace {

// Walks `list` for the canonical form of `ip`; an IPv6 query compares its first `v6_bytes`.
bool address_listed(const std::vector<IpAddress>& list, const IpAddress& ip, size_t v6_bytes) {
  const IpAddress query = canonical_address(ip);
  for (const IpAddress& entry : list) {
    if (query.is_v4()) {
      if (entry.is_v4()) {
        if (entry.to_v4() == query.to_v4())
          return true;
      } else if (entry.to_v6().is_v4_mapped()) {
        const auto bytes = entry.to_v6().to_bytes();
        if (std::equal(bytes.begin() + 12, bytes.end(), query.to_v4().to_bytes().begin()))
          return true;
      }
      continue;
    }
    if (!entry.is_v6() || entry.to_v6().is_v4_mapped())
      continue;
    const auto a = entry.to_v6().to_bytes();
    const auto b = query.to_v6().to_bytes();
    if (std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(v6_bytes), b.begin()))
      return true;
  }
  return false;
}

}  // namespace

SecurityConfig default_security_config() {
  return SecurityConfig{};
}

bool is_exempt_ip(const SecurityConfig& config, const IpAddress& ip) {
  return address_listed(config.exempt_ips, ip, 8);
}

bool is_listed_ip(const SecurityConfig& config, const IpAddress& ip) {
  return address_listed(config.listed_ips, ip, 16);
}

}  // namespace kestrovan::access
