#include "ice/ice_url.h"

#include <gtest/gtest.h>

namespace kestrovan::ice {
namespace {

TEST(IceUrl, ParsesAndWritesTheFourSchemes) {
  struct Case {
    std::string_view text;
    SchemeType scheme;
    std::string_view host;
    uint16_t port;
    ProtoType proto;
    std::string_view written;
  } cases[] = {
      {"stun:example.org", SchemeType::Stun, "example.org", 3478, ProtoType::Udp,
       "stun:example.org:3478"},
      {"stuns:example.org", SchemeType::Stuns, "example.org", 5349, ProtoType::Tcp,
       "stuns:example.org:5349"},
      {"STUN:example.org?", SchemeType::Stun, "example.org", 3478, ProtoType::Udp,
       "stun:example.org:3478"},
      {"turn:192.0.2.1:3478?transport=tcp", SchemeType::Turn, "192.0.2.1", 3478, ProtoType::Tcp,
       "turn:192.0.2.1:3478?transport=tcp"},
      {"turn:192.0.2.1", SchemeType::Turn, "192.0.2.1", 3478, ProtoType::Udp,
       "turn:192.0.2.1:3478?transport=udp"},
      {"turns:example.org", SchemeType::Turns, "example.org", 5349, ProtoType::Tcp,
       "turns:example.org:5349?transport=tcp"},
      {"turn:[2001:DB8::1]:3479", SchemeType::Turn, "2001:db8::1", 3479, ProtoType::Udp,
       "turn:[2001:db8::1]:3479?transport=udp"},
      {"stun:[2001:db8:1:2:3:4:5:6]", SchemeType::Stun, "2001:db8:1:2:3:4:5:6", 3478,
       ProtoType::Udp, "stun:2001:db8:1:2:3:4:5:6:3478"},
  };
  for (const auto& c : cases) {
    auto u = ice_url_parse(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().text;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->proto, c.proto) << c.text;
    EXPECT_TRUE(u->username.empty() && u->password.empty());
    EXPECT_EQ(ice_url_fmt(*u), c.written) << c.text;
  }
}

TEST(IceUrl, RefusesWithTheTexts) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"stun://example.org", "invalid url"},
      {"example.org", "unknown scheme type"},
      {"http:example.org", "unknown scheme type"},
      {"stun:example.org:70000", "url parse: invalid port number"},
      {"stun:", "invalid hostname"},
      {"stun:example.org?transport=udp", "queries not supported in stun address"},
      {"turn:example.org?transport=TCP", "invalid transport protocol type"},
      {"turn:example.org?transport=udp&x=y", "invalid query"},
      {"turn:example.org?proto=udp", "invalid query"},
  };
  for (const auto& c : cases) {
    auto u = ice_url_parse(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().text, c.message) << c.text;
  }
}

}  // namespace
}  // namespace kestrovan::ice
