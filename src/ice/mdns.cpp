#include "ice/mdns.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>

#include "base/log.h"

namespace kestrovan::ice {
namespace {
constexpr std::string_view kLogMdns = "kestrovan_ice::mdns";
}

std::string generate_mdns_name() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system source failed: fall back to the thread's generator; the name is not a secret.
    for (auto& x : b)
      x = static_cast<uint8_t>(std::rand());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4 (RFC 4122 section 4.4)
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex + ".local";
}

Result<std::unique_ptr<MdnsConnection>, IceError> create_mdns(
    SteadyTime now,
    MdnsMode mode,
    const std::string& local_name,
    std::optional<IpAddress> local_ip,
    std::optional<std::chrono::nanoseconds> query_timeout,
    const MdnsFactory& factory) {
  if (mode == MdnsMode::Disabled)
    return std::unique_ptr<MdnsConnection>();
  MdnsConfig config;
  config.query_timeout = query_timeout;
  if (mode == MdnsMode::QueryAndGather) {
    IpAddress ip = local_ip.value_or(*IpAddress::parse("127.0.0.1"));
    KLOG_INFO(kLogMdns, "mDNS is using " + ip.to_string() + " as local ip");
    config.local_names.push_back(local_name);
    config.local_ip = ip;
  }
  if (!factory)
    return Err{ice_error(IceErrorKind::Mdns, "no mDNS endpoint available")};
  return factory(now, config);
}

}  // namespace kestrovan::ice
