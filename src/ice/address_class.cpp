#include "ice/address_class.h"

namespace kestrovan::ice {

std::string_view ip_address_class(const IpAddress& ip) {
  const uint8_t* b = ip.data();
  if (ip.is_v4()) {
    if (ip.is_unspecified())
      return "unspecified IPv4";
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127)
      return "shared (CGNAT) IPv4";
    if (b[0] == 127)
      return "loopback IPv4";
    if (b[0] == 169 && b[1] == 254)
      return "link-local IPv4";
    if (b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168))
      return "private IPv4";
    return "public IPv4";
  }
  if (ip.is_unspecified())
    return "unspecified IPv6";
  bool first15_zero = true;
  for (int i = 0; i < 15; ++i)
    first15_zero = first15_zero && b[i] == 0;
  if (first15_zero && b[15] == 1)
    return "loopback IPv6";
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
    return "link-local IPv6";
  if ((b[0] & 0xfe) == 0xfc)
    return "unique-local IPv6";
  if (b[0] != 0 || b[1] != 0)
    return "global IPv6";
  bool mid_zero = true;
  for (int i = 2; i < 10; ++i)
    mid_zero = mid_zero && b[i] == 0;
  if (mid_zero && b[10] == 0xff && b[11] == 0xff)
    return "IPv4-mapped IPv6";
  return "global IPv6";
}

std::string candidate_class_text(const Candidate& c) {
  std::string out(candidate_type_text(c.candidate_type));
  out += network_type_is_tcp(c.network_type) ? " tcp " : " udp ";
  auto ip = IpAddress::parse(c.address);
  out += ip ? std::string(ip_address_class(*ip)) : std::string("named");
  return out;
}

std::string pair_class_text(const Candidate& local, const Candidate& remote) {
  return candidate_class_text(local) + " \u2194 " + candidate_class_text(remote);
}

}  // namespace kestrovan::ice
