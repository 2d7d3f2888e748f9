#include "access/security_config.h"

#include <gtest/gtest.h>

#include "access/testing/security_test_support.h"
#include "protocol/json_map.h"

namespace kestrovan::access {
namespace {

using testing::ip;

TEST(SecurityConfig, DefaultsAreTheDocumentedOnes) {
  const SecurityConfig c = default_security_config();
  EXPECT_EQ(c.audit_path, std::filesystem::path("./data/audit.log"));
  ASSERT_EQ(c.exempt_ips.size(), 1u);
  EXPECT_EQ(c.exempt_ips[0], ip("127.0.0.1"));
  EXPECT_TRUE(c.listed_ips.empty());
  EXPECT_FALSE(c.extra_text_1 || c.extra_text_2);
  EXPECT_EQ(c.login.window_secs, 600u);
  EXPECT_EQ(c.login.account_block_secs, 900u);
  EXPECT_EQ(c.login.ip_block_secs, 3600u);
  EXPECT_EQ(c.login.account_failures, 5u);
  EXPECT_EQ(c.login.ip_failures, 20u);
  EXPECT_EQ(c.login.spray_accounts, 5u);
  EXPECT_EQ(c.login.delay_base_ms, 200u);
  EXPECT_EQ(c.login.delay_max_ms, 2000u);
  EXPECT_EQ(c.login.lock_scope, LockScope::AccountFrom);
  EXPECT_EQ(static_cast<int>(LockScope::AccountFrom), 1);
  EXPECT_EQ(c.audit_max_mib, 10u);
  EXPECT_EQ(c.max_block_secs, 86400u);
  EXPECT_EQ(c.tokens.block_secs, 3600u);
  EXPECT_EQ(c.tokens.bad_tokens, 5u);
  EXPECT_EQ(c.authorization.block_secs, 3600u);
  EXPECT_EQ(c.authorization.denials, 3u);
  EXPECT_EQ(c.rate.block_secs, 600u);
  EXPECT_EQ(c.rate.per_second, 20u);
  EXPECT_EQ(c.rate.burst, 200u);
  EXPECT_EQ(c.rate.per_minute, 10u);
  EXPECT_EQ(c.rate.per_hour, 20u);
  EXPECT_EQ(c.rate.extra_limit, 10000u);
  EXPECT_EQ(c.extra_count, 90u);
  EXPECT_TRUE(c.escalate_blocks);
  EXPECT_EQ(static_cast<int>(c.operator_2fa), 2);
  EXPECT_EQ(c.audit_keep, 5u);
}

TEST(SecurityConfig, ExemptAndListedAddresses) {
  struct Case {
    std::vector<const char*> entries;
    const char* query;
    bool exempt;
    bool listed;
  };
  const Case cases[] = {
      {{"127.0.0.1"}, "127.0.0.1", true, true},
      {{"127.0.0.1"}, "::ffff:127.0.0.1", true, true},
      {{"127.0.0.1"}, "::1", false, false},
      {{"127.0.0.1"}, "127.0.0.2", false, false},
      {{"::ffff:10.0.0.1"}, "10.0.0.1", true, true},
      {{"::ffff:10.0.0.1"}, "::ffff:10.0.0.1", true, true},
      // An IPv6 entry exempts its /64 and lists only itself.
      {{"2001:db8:1:2::5"}, "2001:db8:1:2:ffff::9", true, false},
      {{"2001:db8:1:2::5"}, "2001:db8:1:2::5", true, true},
      {{"2001:db8:1:2::5"}, "2001:db8:1:3::5", false, false},
      // A plain IPv6 entry never matches an IPv4 query, nor a mapped entry an IPv6 one.
      {{"::a00:1"}, "10.0.0.1", false, false},
      {{"::ffff:10.0.0.1"}, "::a00:1", false, false},
      {{"2001:db8::1", "192.0.2.9"}, "192.0.2.9", true, true},
      {{}, "192.0.2.9", false, false},
      {{}, "::1", false, false},
  };
  for (const Case& c : cases) {
    SecurityConfig config = default_security_config();
    config.exempt_ips.clear();
    for (const char* e : c.entries) {
      config.exempt_ips.push_back(ip(e));
      config.listed_ips.push_back(ip(e));
    }
    EXPECT_EQ(is_exempt_ip(config, ip(c.query)), c.exempt) << c.query;
    EXPECT_EQ(is_listed_ip(config, ip(c.query)), c.listed) << c.query;
  }
}

TEST(SecurityConfig, HostReadsTheRecordsByMemberNames) {
  auto read = protocol::json::read_text_as<SecurityConfig>(R"({
    "audit_path": null,
    "exempt_ips": ["::1", "10.0.0.0"],
    "login": {"lock_scope": "Account", "delay_base_ms": 0, "unknown": [1]},
    "rate": {"per_hour": 0},
    "operator_2fa": "Off",
    "escalate_blocks": false,
    "extra_text_1": "x"
  })");
  ASSERT_TRUE(read.ok()) << read.error().message;
  SecurityConfig expected = default_security_config();
  expected.audit_path.reset();
  expected.exempt_ips = {ip("::1"), ip("10.0.0.0")};
  expected.login.lock_scope = LockScope::Account;
  expected.login.delay_base_ms = 0;
  expected.rate.per_hour = 0;
  expected.operator_2fa = Operator2fa::Off;
  expected.escalate_blocks = false;
  expected.extra_text_1 = "x";
  const SecurityConfig& got = read.value();
  EXPECT_EQ(got.audit_path, expected.audit_path);
  EXPECT_EQ(got.exempt_ips, expected.exempt_ips);
  EXPECT_EQ(got.login.lock_scope, expected.login.lock_scope);
  EXPECT_EQ(got.login.delay_base_ms, 0u);
  EXPECT_EQ(got.login.window_secs, 600u);
  EXPECT_EQ(got.rate.per_hour, 0u);
  EXPECT_EQ(got.rate.burst, 200u);
  EXPECT_EQ(got.operator_2fa, Operator2fa::Off);
  EXPECT_FALSE(got.escalate_blocks);
  EXPECT_EQ(got.extra_text_1, "x");
  auto defaults = protocol::json::read_text_as<SecurityConfig>("{}");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value().audit_path, std::filesystem::path("./data/audit.log"));
  EXPECT_EQ(defaults.value().exempt_ips, std::vector<IpAddress>{ip("127.0.0.1")});

  struct Bad {
    const char* text;
    const char* names;
  };
  const Bad bad[] = {
      {R"({"login": 5})", "struct LoginRules"},
      {R"({"tokens": "x"})", "struct TokenRules"},
      {R"({"authorization": 7})", "struct AuthorizationRules"},
      {R"({"rate": true})", "struct RateRules"},
      {R"({"login": {"lock_scope": "Everyone"}})", "AccountFrom"},
      {R"({"login": {"lock_scope": 1}})", "expected value"},
      {R"({"operator_2fa": "Maybe"})", "`Required`"},
      {R"("x")", "struct SecurityConfig"},
      {R"({"exempt_ips": ["localhost"]})", "invalid IP address"},
  };
  for (const Bad& b : bad) {
    auto refused = protocol::json::read_text_as<SecurityConfig>(b.text);
    ASSERT_FALSE(refused.ok()) << b.text;
    EXPECT_NE(refused.error().message.find(b.names), std::string::npos)
        << b.text << ": " << refused.error().message;
  }
}

}  // namespace
}  // namespace kestrovan::access
