#include "access/security_guard.h"

#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/testing/security_test_support.h"
#include "access/testing/guard_test_support.h"

namespace kestrovan::access {
namespace {

namespace fs = std::filesystem;
using testing::FieldLogCapture;
using testing::ip;
using testing::MemoryStore;
using testing::put;

constexpr int64_t kGuardNow = 1'700'000'000;

class GuardTest : public testing::AuditFolder {
 protected:
  GuardTest() : testing::AuditFolder({.manual_clock = true}) {}

  std::shared_ptr<SecurityGuard> guard(SecurityConfig config = default_security_config()) {
    return SecurityGuard::create(std::move(config), store_);
  }
  static Block block(Subject s, int64_t until, const char* rule = "rate", uint32_t strikes = 1) {
    return Block{std::move(s), until, rule, strikes};
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  FieldLogCapture logs_;
};

// --- construction ------------------------------------------------------------------------------

TEST_F(GuardTest, ConstructionLoadsTheListTheLaterBlockOfASubjectWinning) {
  store_->set_blocks({block(SubjectIp{ip("192.0.2.1")}, kGuardNow + 100, "rate", 1),
                      block(SubjectAccount{"ann"}, kGuardNow + 50, "login_account", 2),
                      block(SubjectIp{ip("192.0.2.1")}, kGuardNow + 200, "login_ip", 3)});
  auto g = guard();
  EXPECT_THAT(
      g->list_blocks(kGuardNow),
      ::testing::ElementsAre(block(SubjectAccount{"ann"}, kGuardNow + 50, "login_account", 2),
                             block(SubjectIp{ip("192.0.2.1")}, kGuardNow + 200, "login_ip", 3)));
  EXPECT_EQ(store_->loads, 1);  // the version was recorded: listing did not read the list again
  // The later block's strikes are the subject's: the next block is its fourth.
  g->keep_block(SubjectIp{ip("192.0.2.1")}, "rate", 10, kGuardNow);
  EXPECT_EQ(g->list_blocks(kGuardNow).back().strikes, 4u);
}

TEST_F(GuardTest, ALoadFailureIsReportedOnlyWhenTheListExistsAndNotReadAgainUnchanged) {
  store_->fail_load = true;
  guard();
  EXPECT_TRUE(logs_.matching("could not read the blocks").empty());  // no version: no list

  store_->set_blocks({block(SubjectAccount{"ann"}, kGuardNow + 50)});
  auto g = guard();
  const auto warned = logs_.matching("could not read the blocks");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "could not read the blocks: parsing blocks.json: bad list");
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, "kestrovan_access::security");
  const int loads = store_->loads;
  EXPECT_TRUE(g->list_blocks(kGuardNow).empty());
  EXPECT_EQ(store_->loads, loads);  // the same bad version is not read again
  EXPECT_TRUE(logs_.matching("cannot read the block list").empty());
}

TEST_F(GuardTest, OpenKeepsTheListInTheDataFolderAndTheAuditLogWhereConfigured) {
  SecurityConfig config = default_security_config();
  config.audit_path = dir() / "elsewhere" / "audit.log";
  config.audit_max_mib = 0;
  auto g = SecurityGuard::open(config, machine_.root() / "data");
  g->keep_block(SubjectIp{ip("192.0.2.9")}, "rate", 60, kGuardNow);
  EXPECT_TRUE(fs::exists(machine_.root() / "data" / "blocks.json"));
  EXPECT_TRUE(fs::exists(dir() / "elsewhere" / "audit.log"));
  const auto recent = g->recent_audit(5);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_THAT(recent[0], ::testing::HasSubstr("\"event\":\"blocked\""));
  EXPECT_THAT(recent[0], ::testing::HasSubstr("subject=192.0.2.9 rule=rate seconds=60 strikes=1"));
}

TEST_F(GuardTest, WithoutAnAuditPathEventsReachOnlyTheListeners) {
  SecurityConfig config = default_security_config();
  config.audit_path = std::nullopt;
  auto g = SecurityGuard::open(config, machine_.root() / "data");
  std::vector<std::string> seen;
  g->add_audit_listener([&](const AuditEvent& e) { seen.push_back(std::string(e.event)); });
  g->add_audit_listener([&](const AuditEvent& e) { seen.push_back(*e.detail); });
  g->keep_block(SubjectAccount{"ann"}, "login_account", 900, kGuardNow);
  EXPECT_THAT(seen, ::testing::ElementsAre("blocked",
                                           "subject=ann rule=login_account seconds=900 strikes=1"));
  EXPECT_TRUE(g->recent_audit(5).empty());
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(GuardTest, ListedAddressesCompareInCanonicalForm) {
  SecurityConfig config = default_security_config();
  config.listed_ips = {ip("127.0.0.1"), ip("::ffff:192.0.2.5"), ip("2001:db8::1")};
  auto g = guard(config);
  struct Case {
    const char* address;
    bool listed;
  } cases[] = {
      {"127.0.0.1", true},   {"::ffff:127.0.0.1", true}, {"192.0.2.5", true},
      {"2001:db8::1", true}, {"2001:db8::2", false},     {"127.0.0.2", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(g->is_listed(ip(c.address)), c.listed) << c.address;
}

using GuardDeathTest = GuardTest;

TEST_F(GuardDeathTest, AListenerThatThrowsSpoilsTheListenerLock) {
  auto g = guard();
  g->add_audit_listener([](const AuditEvent&) { throw std::runtime_error("listener failed"); });
  EXPECT_THROW(g->emit_audit(audit_event_unblocked("ann")), std::runtime_error);
  EXPECT_DEATH(g->emit_audit(audit_event_unblocked("ann")), "audit listeners");
}

// --- keeping blocks ------------------------------------------------------------------------------

TEST_F(GuardTest, BlocksEscalateAndStopAtTheCeiling) {
  struct Case {
    const char* name;
    bool escalate;
    uint64_t max_block_secs;
    uint64_t base;
    std::vector<uint64_t> durations;  // of the successive blocks of one subject
  } cases[] = {
      {"defaults",
       true,
       86400,
       900,
       {900, 1800, 3600, 7200, 14400, 28800, 57600, 86400, 86400, 86400}},
      {"no escalation", false, 86400, 900, {900, 900, 900, 900}},
      {"base above the ceiling", true, 600, 900, {900, 900, 900}},
      {"factor stops at 2^16",
       true,
       ~uint64_t{0},
       1,
       {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 65536,
        65536}},
      {"overflowing product",
       true,
       86400,
       uint64_t{1} << 60,
       {uint64_t{1} << 60, uint64_t{1} << 60}},
  };
  for (const Case& c : cases) {
    SecurityConfig config = default_security_config();
    config.escalate_blocks = c.escalate;
    config.max_block_secs = c.max_block_secs;
    auto g = guard(config);
    const Subject subject = SubjectAccount{c.name};
    for (size_t i = 0; i < c.durations.size(); ++i) {
      g->keep_block(subject, "login_account", c.base, kGuardNow);
      const auto blocks = g->list_blocks(kGuardNow);
      ASSERT_EQ(blocks.size(), 1u) << c.name;
      EXPECT_EQ(blocks[0].until, kGuardNow + static_cast<int64_t>(c.durations[i]))
          << c.name << " " << i;
      EXPECT_EQ(blocks[0].strikes, i + 1) << c.name;
    }
    g->unblock(subject);
  }
}

TEST_F(GuardTest, AnEndPastTheLargestTimeIsHeldThereAndTheBlockIsInForce) {
  SecurityConfig config = default_security_config();
  config.max_block_secs = ~uint64_t{0};
  auto g = guard(config);
  g->keep_block(SubjectIp{ip("192.0.2.1")}, "rate", ~uint64_t{0} / 2, kGuardNow);
  const auto blocks = g->list_blocks(kGuardNow);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].until, std::numeric_limits<int64_t>::max());
  const auto refused = g->check_request(ip("192.0.2.1"), std::nullopt, kGuardNow);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->retry_after_secs, std::numeric_limits<int64_t>::max() - kGuardNow);
}

TEST_F(GuardTest, KeepingABlockLogsStoresAndAudits) {
  auto g = guard();
  int heard = 0;
  g->add_audit_listener([&](const AuditEvent&) { ++heard; });
  g->keep_block(SubjectAccountFrom{"ann", ip("192.0.2.7")}, "login_account", 900, kGuardNow);
  const auto blocked = logs_.matching("blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].level, log::Level::Warn);
  EXPECT_EQ(blocked[0].fields, (std::map<std::string, std::string>{{"subject", "ann@192.0.2.7"},
                                                                   {"rule", "login_account"},
                                                                   {"seconds", "900"},
                                                                   {"strikes", "1"}}));
  EXPECT_EQ(store_->blocks, std::vector<Block>{block(SubjectAccountFrom{"ann", ip("192.0.2.7")},
                                                     kGuardNow + 900, "login_account", 1)});
  EXPECT_EQ(heard, 1);
  ASSERT_EQ(store_->audit.size(), 1u);
  EXPECT_EQ(store_->audit[0].event, "blocked");
}

TEST_F(GuardTest, ABaseOfZeroDoesNothingAtAll) {
  auto g = guard();
  g->keep_block(SubjectIp{ip("192.0.2.1")}, "rate", 0, kGuardNow);
  EXPECT_TRUE(g->list_blocks(kGuardNow).empty());
  EXPECT_TRUE(store_->blocks.empty());
  EXPECT_TRUE(store_->audit.empty());
  EXPECT_TRUE(logs_.records().empty());
  g->keep_block(SubjectIp{ip("192.0.2.1")}, "rate", 10, kGuardNow);
  EXPECT_EQ(g->list_blocks(kGuardNow)[0].strikes, 1u);  // no strike was counted
}

TEST_F(GuardTest, AFailingStoreKeepsTheBlockInMemory) {
  store_->fail_store = true;
  auto g = guard();
  g->keep_block(SubjectAccount{"ann"}, "login_account", 900, kGuardNow);
  EXPECT_EQ(g->list_blocks(kGuardNow).size(), 1u);
  const auto warned = logs_.matching("could not keep the block");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "could not keep the block: saving blocks to blocks.json: disk full");
  EXPECT_EQ(warned[0].fields.at("subject"), "ann");
  EXPECT_EQ(logs_.matching("blocked").size(), 1u);
}

// --- lifting blocks ------------------------------------------------------------------------------

TEST_F(GuardTest, UnblockingTheMappedFormLiftsBothFormsAndForgetsTheCounts) {
  auto g = guard();
  std::vector<AuditEvent> heard;
  g->add_audit_listener([&](const AuditEvent& e) { heard.push_back(e); });
  g->keep_block(SubjectIp{ip("192.0.2.1")}, "rate", 600, kGuardNow);
  g->keep_block(SubjectIp{ip("::ffff:192.0.2.1")}, "rate", 600, kGuardNow);
  heard.clear();
  store_->forgotten.clear();

  EXPECT_TRUE(g->unblock_by(SubjectIp{ip("::ffff:192.0.2.1")}, "operator"));
  EXPECT_TRUE(g->list_blocks(kGuardNow).empty());
  EXPECT_TRUE(store_->blocks.empty());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event, "unblocked");
  EXPECT_EQ(heard[0].detail, "subject=192.0.2.1");
  EXPECT_EQ(heard[0].user, "operator");
  const std::vector<CountKind> ip_kinds = {CountKind::LoginAccount, CountKind::LoginIp,
                                           CountKind::BadToken, CountKind::AuthzDenial,
                                           CountKind::PerHour};
  EXPECT_EQ(store_->forgotten,
            (std::vector<MemoryStore::Forgot>{{ip_kinds, "192.0.2.1", std::nullopt},
                                              {ip_kinds, "::ffff:192.0.2.1", std::nullopt}}));
  // Strikes were forgotten: the next block is a first one again.
  g->keep_block(SubjectIp{ip("192.0.2.1")}, "rate", 600, kGuardNow);
  EXPECT_EQ(g->list_blocks(kGuardNow)[0].strikes, 1u);

  EXPECT_FALSE(g->unblock(SubjectAccount{"nobody"}));
  EXPECT_EQ(heard.size(), 2u);  // the blocked event only: nothing lifted, no unblocked event
}

TEST_F(GuardTest, LiftingForgetsTheStoredCountsOfEachSubjectKind) {
  auto g = guard();
  store_->forgotten.clear();
  g->unblock(SubjectAccountFrom{"ann", ip("::ffff:192.0.2.3")});
  g->unblock(SubjectAccount{"bob"});
  EXPECT_EQ(store_->forgotten, (std::vector<MemoryStore::Forgot>{
                                   {{CountKind::LoginAccount}, "192.0.2.3", "ann"},
                                   {{CountKind::LoginAccount}, "::ffff:192.0.2.3", "ann"},
                                   {{CountKind::LoginAccount}, std::nullopt, "bob"}}));
}

TEST_F(GuardTest, AFailingStoreStillLiftsTheBlockFromMemory) {
  auto g = guard();
  g->keep_block(SubjectAccount{"ann"}, "login_account", 900, kGuardNow);
  store_->fail_forget = true;
  store_->fail_remove = true;
  EXPECT_TRUE(g->unblock(SubjectAccount{"ann"}));  // removed from memory
  EXPECT_EQ(g->table_sizes().blocks, 0u);
  const auto forget = logs_.matching("could not forget the stored counts");
  const auto lift = logs_.matching("could not lift the stored block");
  ASSERT_EQ(forget.size(), 1u);
  ASSERT_EQ(lift.size(), 1u);
  EXPECT_EQ(forget[0].message, "could not forget the stored counts: forgetting: gone away");
  EXPECT_EQ(lift[0].message,
            "could not lift the stored block: saving blocks to blocks.json: disk full");
  EXPECT_EQ(lift[0].fields.at("subject"), "ann");
}

TEST_F(GuardTest, ABlockOnlyTheStoreHoldsCountsAsLifted) {
  auto g = guard();
  store_->set_blocks({block(SubjectAccount{"bob"}, kGuardNow + 10)});
  EXPECT_TRUE(g->unblock(SubjectAccount{"bob"}));
  EXPECT_TRUE(store_->blocks.empty());
}

// --- reloading and listing
// -------------------------------------------------------------------------

TEST_F(GuardTest, AReloadTakesTheStoredListAndRaisesStrikesOnly) {
  auto g = guard();
  g->keep_block(SubjectAccount{"ann"}, "login_account", 900, kGuardNow);
  g->keep_block(SubjectAccount{"ann"}, "login_account", 900, kGuardNow);  // strike 2
  store_->set_blocks({block(SubjectAccount{"ann"}, kGuardNow + 10, "login_account", 1),
                      block(SubjectIp{ip("192.0.2.4")}, kGuardNow + 20, "rate", 1),
                      block(SubjectIp{ip("192.0.2.4")}, kGuardNow + 30, "rate", 5)});
  EXPECT_EQ(g->list_blocks(kGuardNow),
            (std::vector<Block>{block(SubjectAccount{"ann"}, kGuardNow + 10, "login_account", 1),
                                block(SubjectIp{ip("192.0.2.4")}, kGuardNow + 30, "rate", 5)}));
  EXPECT_EQ(logs_.matching("reloaded the block list").size(), 1u);
  g->keep_block(SubjectAccount{"ann"}, "login_account", 900, kGuardNow);
  g->keep_block(SubjectIp{ip("192.0.2.4")}, "rate", 1, kGuardNow);
  for (const Block& b : g->list_blocks(kGuardNow)) {
    if (b.subject == Subject(SubjectAccount{"ann"}))
      EXPECT_EQ(b.strikes, 3u);  // 2 kept, never lowered to the file's 1
    else
      EXPECT_EQ(b.strikes, 6u);  // raised to the file's 5
  }
}

TEST_F(GuardTest, ABlockInForceThatVanishesFromTheListIsForgotten) {
  auto g = guard();
  g->keep_block(SubjectAccount{"ann"}, "login_account", 900, kGuardNow);
  g->keep_block(SubjectAccount{"gone"}, "login_account", 1, kGuardNow);  // expired by kGuardNow + 5
  store_->set_blocks({});
  EXPECT_TRUE(g->list_blocks(kGuardNow + 5).empty());
  g->keep_block(SubjectAccount{"ann"}, "login_account", 900, kGuardNow + 5);
  g->keep_block(SubjectAccount{"gone"}, "login_account", 1, kGuardNow + 5);
  const auto blocks = g->list_blocks(kGuardNow + 5);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].strikes, 2u);  // "gone" had expired: its strikes stayed
  EXPECT_EQ(blocks[1].strikes, 1u);  // "ann" vanished in force: forgotten
}

TEST_F(GuardTest, AnUnreadableListIsReportedOnceAndItsRecoveryOnce) {
  store_->set_blocks({block(SubjectAccount{"ann"}, kGuardNow + 100)});
  auto g = guard();
  store_->fail_load = true;
  store_->set_blocks({});
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(g->list_blocks(kGuardNow).size(), 1u);
  store_->fail_load = false;
  store_->fail_version = true;
  g->list_blocks(kGuardNow);
  const auto warned = logs_.matching("cannot read the block list");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message,
            "cannot read the block list: parsing blocks.json: bad list; going on with the one in "
            "memory");
  store_->fail_version = false;
  EXPECT_TRUE(g->list_blocks(kGuardNow).empty());
  EXPECT_TRUE(g->list_blocks(kGuardNow).empty());
  EXPECT_EQ(logs_.matching("the block list can be read again").size(), 1u);
  EXPECT_EQ(logs_.matching("cannot read the block list").size(), 1u);
}

TEST_F(GuardTest, ReloadChecksAreSpacedByTheStoresInterval) {
  store_->interval = std::chrono::seconds(5);
  auto g = guard();
  store_->set_blocks({block(SubjectAccount{"ann"}, kGuardNow + 100)});
  EXPECT_TRUE(g->list_blocks(kGuardNow).empty());  // constructed just now: not yet
  machine_.clock().advance(std::chrono::seconds(4));
  EXPECT_TRUE(g->list_blocks(kGuardNow).empty());
  machine_.clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(g->list_blocks(kGuardNow).size(), 1u);
}

TEST_F(GuardTest, ListingDropsExpiredBlocksAndSortsByEnd) {
  auto g = guard();
  EXPECT_TRUE(g->list_blocks(kGuardNow).empty());
  g->keep_block(SubjectAccount{"c"}, "x", 30, kGuardNow);
  g->keep_block(SubjectAccount{"a"}, "x", 10, kGuardNow);
  g->keep_block(SubjectAccount{"b"}, "x", 20, kGuardNow);
  auto ends = [](const std::vector<Block>& blocks) {
    std::vector<int64_t> out;
    for (const Block& b : blocks)
      out.push_back(b.until - kGuardNow);
    return out;
  };
  EXPECT_EQ(ends(g->list_blocks(kGuardNow)), (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(ends(g->list_blocks(kGuardNow + 20)), (std::vector<int64_t>{30}));
  EXPECT_EQ(g->table_sizes().blocks, 1u);
  EXPECT_EQ(g->table_sizes().strikes, 3u);  // strikes outlive their blocks
}

TEST_F(GuardTest, ManyThreadsKeepingAndCheckingAgree) {
  auto g = guard();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const IpAddress a = boost::asio::ip::make_address_v4(0xC0000200u + t);
        g->keep_block(SubjectIp{a}, "rate", 1, kGuardNow);
        EXPECT_TRUE(g->check_request(a, std::nullopt, kGuardNow));
        g->list_blocks(kGuardNow);
        g->unblock(SubjectIp{a});
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_TRUE(g->list_blocks(kGuardNow).empty());
}

}  // namespace
}  // namespace kestrovan::access
