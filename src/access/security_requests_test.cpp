#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/security_guard.h"
#include "access/testing/security_test_support.h"
#include "access/testing/guard_test_support.h"

namespace kestrovan::access {
namespace {

using std::chrono::milliseconds;
using testing::FieldLogCapture;
using testing::ip;
using testing::MemoryStore;

constexpr int64_t kT0 = 1'700'000'000;

class RequestTest : public testing::AuditFolder {
 protected:
  RequestTest() : testing::AuditFolder({.manual_clock = true}) {}

  std::shared_ptr<SecurityGuard> guard(SecurityConfig config = default_security_config()) {
    return SecurityGuard::create(std::move(config), store_);
  }
  static std::optional<Block> block_of(const SecurityGuard& g, const Subject& s, int64_t now) {
    for (const Block& b : g.list_blocks(now)) {
      if (b.subject == s)
        return b;
    }
    return std::nullopt;
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  FieldLogCapture logs_;
};

// --- login throttling
// ------------------------------------------------------------------------------

struct Failure {
  const char* account;
  int repeat = 1;
};

TEST_F(RequestTest, LoginRulesBlockAtTheirThresholds) {
  const IpAddress a = ip("192.0.2.7");
  struct Case {
    const char* name;
    std::vector<Failure> failures;  // in order, one second apart, all from `a`
    Subject subject;                // blocked by the last failure, not before
    const char* rule;
    int64_t seconds;
    uint32_t strikes;
  } cases[] = {
      {"fifth failure of one account",
       {{"ann", 5}},
       SubjectAccountFrom{"ann", a},
       "login_account",
       900,
       1},
      {"twentieth failure from one address",
       {{"ann", 19}, {"ann"}},
       SubjectIp{a},
       "login_ip",
       3600,
       1},
      {"fifth distinct account",
       {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}},
       SubjectIp{a},
       "login_spray",
       3600,
       1},
      // Both address rules fire: "login_ip" replaces "login_spray" with one strike more.
      {"spray and address at once",
       {{"ann", 16}, {"b"}, {"c"}, {"d"}, {"e"}},
       SubjectIp{a},
       "login_ip",
       7200,
       2},
  };
  for (const Case& c : cases) {
    store_ = std::make_shared<MemoryStore>();
    auto g = guard();
    std::vector<const char*> sequence;
    for (const Failure& f : c.failures)
      sequence.insert(sequence.end(), f.repeat, f.account);
    int64_t now = kT0;
    for (size_t i = 0; i < sequence.size(); ++i, ++now) {
      if (i + 1 == sequence.size()) {
        const auto before = block_of(*g, c.subject, now);
        EXPECT_TRUE(!before || before->rule != c.rule) << c.name;
      }
      g->check_login_throttle(sequence[i], a, now);
    }
    --now;
    const auto b = block_of(*g, c.subject, now);
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->rule, c.rule) << c.name;
    EXPECT_EQ(b->until, now + c.seconds) << c.name;
    EXPECT_EQ(b->strikes, c.strikes) << c.name;
  }
}

TEST_F(RequestTest, LoginDelaysDoubleUpToTheirCeiling) {
  auto g = guard();
  const int64_t expected[] = {200, 400, 800, 1600, 2000, 2000, 2000};
  for (size_t i = 0; i < std::size(expected); ++i) {
    const LoginVerdict v = g->check_login_throttle("ann", ip("192.0.2.1"), kT0 + i);
    EXPECT_EQ(v, (LoginVerdict{i + 1, milliseconds(expected[i])})) << i;
  }
  SecurityConfig no_delay = default_security_config();
  no_delay.login.delay_base_ms = 0;
  EXPECT_EQ(guard(no_delay)->check_login_throttle("ann", ip("192.0.2.1"), kT0).delay,
            milliseconds(0));
}

TEST_F(RequestTest, AccountScopeBlocksTheAccountFromEveryAddress) {
  SecurityConfig config = default_security_config();
  config.login.lock_scope = LockScope::Account;
  auto g = guard(config);
  for (int i = 0; i < 5; ++i)
    g->check_login_throttle("ann", ip("192.0.2.1"), kT0);
  const auto refused = g->check_request(ip("198.51.100.1"), "ann", kT0);
  EXPECT_EQ(refused, (AccessRefusal{"login_account", 900}));
}

TEST_F(RequestTest, FailuresSlideButTheSprayWindowIsFixed) {
  auto g = guard();
  const IpAddress a = ip("192.0.2.1");
  for (int i = 0; i < 4; ++i)
    g->check_login_throttle("ann", a, kT0 + i);
  // 600 s after the first: that one has left the window.
  EXPECT_EQ(g->check_login_throttle("ann", a, kT0 + 600).failures, 4u);
  EXPECT_EQ(g->check_login_throttle("ann", a, kT0 + 1203).failures, 1u);

  // Four accounts at the window's start; a fifth 600 s later opens a new window.
  auto h = guard();
  const IpAddress b = ip("192.0.2.2");
  for (const char* account : {"a", "b", "c", "d"})
    h->check_login_throttle(account, b, kT0);
  h->check_login_throttle("e", b, kT0 + 599 + 1);
  EXPECT_FALSE(h->check_request(b, std::nullopt, kT0 + 600));
  // A spray window does not slide: four more accounts within it, the fifth blocks.
  for (const char* account : {"f", "g", "h"})
    h->check_login_throttle(account, b, kT0 + 1000);
  h->check_login_throttle("i", b, kT0 + 1199);
  EXPECT_EQ(h->check_request(b, std::nullopt, kT0 + 1199), (AccessRefusal{"login_spray", 3600}));
}

TEST_F(RequestTest, ClearingLoginFailuresResetsTheDelayOnly) {
  auto g = guard();
  const IpAddress a = ip("::ffff:192.0.2.1");
  for (const char* account : {"ann", "b", "c", "d"})
    g->check_login_throttle(account, a, kT0);
  for (int i = 0; i < 3; ++i)
    g->check_login_throttle("ann", a, kT0);
  g->clear_login_failures("ann", a);
  EXPECT_EQ(store_->forgotten.back(),
            (MemoryStore::Forgot{{CountKind::LoginAccount}, "192.0.2.1", "ann"}));
  EXPECT_EQ(g->check_login_throttle("ann", a, kT0 + 1), (LoginVerdict{1, milliseconds(200)}));
  // The spray window kept its four accounts: a fifth blocks the address.
  g->check_login_throttle("e", a, kT0 + 2);
  EXPECT_EQ(g->check_request(ip("192.0.2.1"), std::nullopt, kT0 + 2),
            (AccessRefusal{"login_spray", 3600}));

  store_->fail_forget = true;
  g->clear_login_failures("ann", a);
  const auto warned = logs_.matching("could not clear the stored login failures");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "could not clear the stored login failures: forgetting: gone away");
  EXPECT_EQ(warned[0].fields,
            (std::map<std::string, std::string>{{"user", "ann"}, {"ip", "192.0.2.1"}}));
}

TEST_F(RequestTest, AThresholdOfZeroTurnsOnlyItsRuleOff) {
  SecurityConfig config = default_security_config();
  config.login.account_failures = 0;
  config.login.spray_accounts = 0;
  auto g = guard(config);
  const IpAddress a = ip("192.0.2.1");
  for (int i = 0; i < 20; ++i)
    g->check_login_throttle(i % 2 ? "ann" : fmt::format("user{}", i).c_str(), a, kT0);
  const auto blocks = g->list_blocks(kT0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].rule, "login_ip");
}

TEST_F(RequestTest, ExemptAddressesAreNeitherCountedNorChecked) {
  auto g = guard();
  const IpAddress local = ip("::ffff:127.0.0.1");
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(g->check_login_throttle(fmt::format("u{}", i), local, kT0), LoginVerdict{});
    g->note_bad_token(local, kT0);
    g->note_authz_denial(local, kT0);
    EXPECT_TRUE(g->allow_per_hour(local, kT0).allowed);
  }
  g->keep_block(SubjectIp{ip("127.0.0.1")}, "rate", 60, kT0);
  EXPECT_FALSE(g->check_request(local, "u1", kT0));
  const GuardTableSizes sizes = g->table_sizes();
  EXPECT_EQ(sizes.login_failures + sizes.address_failures + sizes.spray_windows + sizes.bad_tokens +
                sizes.authz_denials + sizes.hour_times + sizes.rate_buckets,
            0u);
  // The per-minute limit knows no exemption.
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(g->allow_per_minute("127.0.0.1", kT0));
  EXPECT_FALSE(g->allow_per_minute("127.0.0.1", kT0));
}

// --- bad tokens and denials
// ------------------------------------------------------------------------

TEST_F(RequestTest, BadTokensAndDenialsBlockTheAddress) {
  struct Case {
    const char* name;
    void (SecurityGuard::*note)(const IpAddress&, int64_t) const;
    int threshold;
    const char* rule;
  } cases[] = {
      {"bad tokens", &SecurityGuard::note_bad_token, 5, "bad_token"},
      {"denials", &SecurityGuard::note_authz_denial, 3, "authz"},
  };
  for (const Case& c : cases) {
    store_ = std::make_shared<MemoryStore>();
    auto g = guard();
    const IpAddress a = ip("2001:db8::5");
    for (int i = 0; i + 1 < c.threshold; ++i)
      (g.get()->*c.note)(a, kT0 + i);
    EXPECT_FALSE(g->check_request(a, std::nullopt, kT0 + 10)) << c.name;
    (g.get()->*c.note)(a, kT0 + 599);  // the first is still inside the 600 s window
    EXPECT_EQ(g->check_request(a, std::nullopt, kT0 + 599), (AccessRefusal{c.rule, 3600}))
        << c.name;
  }
  SecurityConfig off = default_security_config();
  off.tokens.bad_tokens = 0;
  auto g = guard(off);
  for (int i = 0; i < 10; ++i)
    g->note_bad_token(ip("192.0.2.1"), kT0);
  EXPECT_EQ(g->table_sizes().bad_tokens, 0u);
}

// --- the request check
// ------------------------------------------------------------------------------

TEST_F(RequestTest, TheFirstCandidateInForceDecides) {
  auto g = guard();
  const IpAddress mapped = ip("::ffff:192.0.2.1");
  g->keep_block(SubjectAccount{"ann"}, "login_account", 100, kT0);
  g->keep_block(SubjectAccountFrom{"bob", mapped}, "login_account", 50, kT0);
  g->keep_block(SubjectIp{ip("192.0.2.2")}, "authz", 300, kT0);
  g->keep_block(SubjectIp{ip("::ffff:192.0.2.2")}, "rate", 200, kT0);
  struct Case {
    const char* address;
    std::optional<const char*> account;
    std::optional<AccessRefusal> answer;
  } cases[] = {
      {"192.0.2.1", std::nullopt, std::nullopt},
      {"192.0.2.1", "ann", AccessRefusal{"login_account", 100}},
      {"192.0.2.1", "bob", std::nullopt},  // kept for the mapped form only
      {"::ffff:192.0.2.1", "bob", AccessRefusal{"login_account", 50}},
      // The canonical address first, then the accounts, then the form given.
      {"::ffff:192.0.2.2", "ann", AccessRefusal{"authz", 300}},
      {"192.0.2.2", std::nullopt, AccessRefusal{"authz", 300}},
  };
  for (const Case& c : cases) {
    const auto account =
        c.account ? std::optional<std::string_view>(*c.account) : std::optional<std::string_view>();
    EXPECT_EQ(g->check_request(ip(c.address), account, kT0), c.answer)
        << c.address << " " << c.account.value_or("-");
  }
  g->unblock(SubjectIp{ip("::ffff:192.0.2.2")});  // lifts both forms
  EXPECT_FALSE(g->check_request(ip("::ffff:192.0.2.2"), std::nullopt, kT0));
  // The mapped form's own block is found too.
  g->keep_block(SubjectIp{mapped}, "rate", 70, kT0);
  EXPECT_EQ(g->check_request(mapped, std::nullopt, kT0 + 10), (AccessRefusal{"rate", 60}));
}

TEST_F(RequestTest, ABlockEndingNowHasExpired) {
  auto g = guard();
  g->keep_block(SubjectIp{ip("192.0.2.1")}, "authz", 100, kT0);
  EXPECT_EQ(g->check_request(ip("192.0.2.1"), std::nullopt, kT0 + 99), (AccessRefusal{"authz", 1}));
  EXPECT_FALSE(g->check_request(ip("192.0.2.1"), std::nullopt, kT0 + 100));
  EXPECT_EQ(g->table_sizes().blocks, 0u);
  EXPECT_EQ(g->table_sizes().strikes, 1u);
}

TEST_F(RequestTest, TheBurstPassesThenTheAddressIsBlockedForRate) {
  auto g = guard();
  const IpAddress a = ip("192.0.2.1");
  for (int i = 0; i < 200; ++i)
    ASSERT_FALSE(g->check_request(a, std::nullopt, kT0)) << i;
  EXPECT_EQ(g->check_request(a, std::nullopt, kT0), (AccessRefusal{"rate", 600}));
  EXPECT_EQ(g->check_request(a, std::nullopt, kT0 + 1), (AccessRefusal{"rate", 599}));
  ASSERT_EQ(store_->blocks.size(), 1u);
  EXPECT_EQ(store_->blocks[0].rule, "rate");
  // After the block the bucket has refilled and requests pass at the refill rate.
  EXPECT_FALSE(g->check_request(a, std::nullopt, kT0 + 600));

  SecurityConfig slow = default_security_config();
  slow.rate.per_second = 2;
  slow.rate.burst = 0;  // the capacity is the larger: 2
  auto h = guard(slow);
  const IpAddress b = ip("192.0.2.9");
  EXPECT_FALSE(h->check_request(b, std::nullopt, kT0));
  EXPECT_FALSE(h->check_request(b, std::nullopt, kT0));
  EXPECT_EQ(h->check_request(b, std::nullopt, kT0), (AccessRefusal{"rate", 600}));

  SecurityConfig off = default_security_config();
  off.rate.per_second = 0;
  auto k = guard(off);
  for (int i = 0; i < 1000; ++i)
    ASSERT_FALSE(k->check_request(ip("192.0.2.200"), std::nullopt, kT0));
  EXPECT_EQ(k->table_sizes().rate_buckets, 0u);
}

// --- rate limits
// -----------------------------------------------------------------------------------

TEST_F(RequestTest, PerMinuteRefusalsCount) {
  auto g = guard();
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(g->allow_per_minute("key", kT0 + i)) << i;
  EXPECT_FALSE(g->allow_per_minute("key", kT0 + 10));
  // Twelve attempts in every minute: the refused ones keep the key refused.
  for (int64_t t = kT0 + 15; t < kT0 + 600; t += 5)
    EXPECT_FALSE(g->allow_per_minute("key", t)) << t - kT0;
  EXPECT_TRUE(g->allow_per_minute("KEY", kT0 + 600));  // the key's text exactly
  EXPECT_TRUE(g->allow_per_minute("key", kT0 + 700));
}

TEST_F(RequestTest, PerHourRefusalsWaitForTheOldest) {
  auto g = guard();
  const IpAddress a = ip("192.0.2.1");
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(g->allow_per_hour(a, kT0 + 100 * i).allowed) << i;
  EXPECT_EQ(g->allow_per_hour(a, kT0 + 2000), (HourlyVerdict{false, 1600}));
  EXPECT_EQ(g->allow_per_hour(ip("::ffff:192.0.2.1"), kT0 + 3599), (HourlyVerdict{false, 1}));
  EXPECT_TRUE(g->allow_per_hour(a, kT0 + 3600).allowed);  // the oldest is an hour old
  EXPECT_EQ(g->allow_per_hour(a, kT0 + 3601), (HourlyVerdict{false, 99}));
}

// --- counting in the store
// ----------------------------------------------------------------------------

TEST_F(RequestTest, AStoreThatCountsIsBelievedAndItsFailuresReportedOnce) {
  auto g = guard();
  const IpAddress a = ip("192.0.2.1");
  store_->counts = StoreCounts{.first = 20, .second = 5, .third = 1};
  const LoginVerdict v = g->check_login_throttle("ann", a, kT0);
  EXPECT_EQ(v, (LoginVerdict{5, milliseconds(2000)}));
  EXPECT_EQ(g->table_sizes().login_failures, 0u);
  EXPECT_EQ(block_of(*g, SubjectAccountFrom{"ann", a}, kT0)->rule, "login_account");
  EXPECT_EQ(block_of(*g, SubjectIp{a}, kT0)->rule, "login_ip");
  store_->counts = StoreCounts{.first = 11};
  EXPECT_FALSE(g->allow_per_minute("k", kT0));

  store_->fail_count = true;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g->check_login_throttle("bob", a, kT0).failures, i + 1u);
    EXPECT_TRUE(g->allow_per_hour(a, kT0).allowed);
  }
  EXPECT_EQ(g->table_sizes().hour_times, 1u);
  const auto warned = logs_.matching("cannot count in the database");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message,
            "cannot count in the database: counting: gone away; counting here alone");

  store_->fail_count = false;
  store_->hourly = HourlyCount{HourlyCount::Verdict::Refused, kT0 - 3000};
  EXPECT_EQ(g->allow_per_hour(a, kT0), (HourlyVerdict{false, 600}));
  store_->hourly = HourlyCount{HourlyCount::Verdict::Allowed, 0};
  EXPECT_TRUE(g->allow_per_hour(a, kT0).allowed);
  g->note_bad_token(a, kT0);
  EXPECT_EQ(logs_.matching("counting in the database again").size(), 1u);
  EXPECT_EQ(logs_.matching("cannot count in the database").size(), 1u);
}

// --- bounded tables
// -------------------------------------------------------------------------------

TEST_F(RequestTest, AHundredThousandClientsOverSimulatedHoursStayUnderTheLimits) {
  auto g = guard();
  constexpr int kClients = 100'000;
  constexpr int64_t kStep = 4;  // seconds between new clients: 900 an hour
  int64_t now = kT0;
  size_t largest_bucket_table = 0;
  for (int i = 0; i < kClients; ++i, now += kStep) {
    machine_.clock().advance(std::chrono::seconds(kStep));
    const IpAddress a = boost::asio::ip::make_address_v4(0x0A000000u + i);
    const std::string account = fmt::format("user{}", i);
    g->check_request(a, account, now);
    g->check_login_throttle(account, a, now);
    g->note_bad_token(a, now);
    g->note_authz_denial(a, now);
    g->allow_per_minute(account, now);
    g->allow_per_hour(a, now);
    {
      const GuardTableSizes s = g->table_sizes();
      ASSERT_LE(s.login_failures, kClientTableSweep) << i;
      ASSERT_LE(s.address_failures, kClientTableSweep) << i;
      ASSERT_LE(s.spray_windows, kClientTableSweep) << i;
      ASSERT_LE(s.bad_tokens, kClientTableSweep) << i;
      ASSERT_LE(s.authz_denials, kClientTableSweep) << i;
      ASSERT_LE(s.minute_times, kClientTableSweep) << i;
      // Swept in the call that finds it over its limit, after which one entry may join.
      ASSERT_LE(s.hour_times, kHourTableSweep + 1) << i;
      // Swept at most once a minute: up to a minute of new clients may join in between.
      ASSERT_LE(s.rate_buckets, kBucketTableSweep + 60 / kStep + 1) << i;
      largest_bucket_table = std::max(largest_bucket_table, s.rate_buckets);
    }
  }
  EXPECT_GT(largest_bucket_table, kBucketTableSweep);  // the bucket sweep was reached
  EXPECT_TRUE(g->list_blocks(now).empty());
}

}  // namespace
}  // namespace kestrovan::access
