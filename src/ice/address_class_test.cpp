#include "ice/address_class.h"

#include <gtest/gtest.h>

#include "ice/testing/ice_test_util.h"
#include "ice/mdns.h"

namespace kestrovan::ice {
namespace {

TEST(AddressClass, ClassesByTheRules) {
  struct Case {
    std::string_view ip;
    std::string_view cls;
  } cases[] = {
      {"0.0.0.0", "unspecified IPv4"},
      {"100.63.255.255", "public IPv4"},
      {"100.64.0.1", "shared (CGNAT) IPv4"},
      {"100.128.0.1", "public IPv4"},
      {"127.0.0.1", "loopback IPv4"},
      {"169.254.1.1", "link-local IPv4"},
      {"169.253.1.1", "public IPv4"},
      {"172.15.0.1", "public IPv4"},
      {"172.16.0.1", "private IPv4"},
      {"172.31.255.254", "private IPv4"},
      {"172.32.0.1", "public IPv4"},
      {"10.1.2.3", "private IPv4"},
      {"192.168.0.1", "private IPv4"},
      {"0.1.2.3", "public IPv4"},
      {"::", "unspecified IPv6"},
      {"::1", "loopback IPv6"},
      {"fe80::1", "link-local IPv6"},
      {"febf::1", "link-local IPv6"},
      {"fec0::1", "global IPv6"},
      {"fd00::1", "unique-local IPv6"},
      {"::ffff:192.168.1.1", "IPv4-mapped IPv6"},
      {"::192.168.1.1", "global IPv6"},
      {"::2", "global IPv6"},
      {"2001:db8::1", "global IPv6"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ip_address_class(*IpAddress::parse(c.ip)), c.cls) << c.ip;
}

TEST(AddressClass, CandidateAndPairTexts) {
  auto r =
      std::move(new_candidate_relay({{"", "tcp", "10.0.0.1", 1, 1, 0, ""}, "", 0, std::nullopt}))
          .value();
  EXPECT_EQ(candidate_class_text(r), "relay tcp private IPv4");
  auto m = testing::host("abc.local", 1);
  EXPECT_EQ(candidate_class_text(m), "host udp named");
  EXPECT_EQ(pair_class_text(m, r), "host udp named \u2194 relay tcp private IPv4");
}

TEST(Mdns, GeneratedNamesAndSessions) {
  auto name = generate_mdns_name();
  EXPECT_EQ(name.size(), 42u);
  EXPECT_EQ(std::count(name.begin(), name.end(), '.'), 1);
  EXPECT_TRUE(name.ends_with(".local"));
  EXPECT_EQ(name[14], '4') << "version 4";

  testing::LogCapture logs;
  MdnsConfig seen;
  MdnsFactory factory =
      [&](SteadyTime, const MdnsConfig& c) -> Result<std::unique_ptr<MdnsConnection>, IceError> {
    seen = c;
    return Err{ice_error(IceErrorKind::Mdns, "scripted")};
  };
  EXPECT_TRUE(create_mdns({}, MdnsMode::Disabled, name, std::nullopt, std::nullopt, factory).ok());
  (void)create_mdns({}, MdnsMode::QueryAndGather, name, std::nullopt, std::nullopt, factory);
  EXPECT_EQ(seen.local_names, std::vector<std::string>{name});
  EXPECT_EQ(seen.local_ip, IpAddress::parse("127.0.0.1"));
  EXPECT_EQ(seen.query_interval, std::chrono::seconds(1));
  EXPECT_EQ(logs.count("mDNS is using 127.0.0.1 as local ip"), 1);
  (void)create_mdns({}, MdnsMode::QueryOnly, name, std::nullopt, std::chrono::seconds(3), factory);
  EXPECT_TRUE(seen.local_names.empty());
  EXPECT_FALSE(seen.local_ip);
  EXPECT_EQ(seen.query_timeout, std::chrono::seconds(3));
}

}  // namespace
}  // namespace kestrovan::ice
