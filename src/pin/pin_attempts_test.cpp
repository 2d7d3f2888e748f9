#include "pin/pin_attempts.h"

#include <gtest/gtest.h>

#include "pin/testing/pin_state_test_support.h"

namespace kestrovan::pin {
namespace {

using state::Attempts;

class PinAttempts : public testing::PinFolderTest {
 protected:
  int64_t now() const { return pin_now(); }
  void advance(int64_t secs) { clock_->advance(std::chrono::seconds(secs)); }
};

TEST(WrongPinWait, DoublesFromTheFifthUpToAnHour) {
  struct Case {
    uint32_t failures;
    int64_t wait;
  };
  const Case cases[] = {{0, 0},     {1, 0},     {4, 0},     {5, 60},
                        {6, 120},   {7, 240},   {8, 480},   {9, 960},
                        {10, 1920}, {11, 3600}, {12, 3600}, {20, 3600},
                        {21, 3600}, {22, 3600}, {69, 3600}, {4294967295u, 3600}};
  for (const Case& c : cases)
    EXPECT_EQ(wrong_pin_wait_secs(c.failures), c.wait) << c.failures;
}

TEST_F(PinAttempts, FiveWrongPinsLockAndEachLaterOneLocksLonger) {
  for (uint32_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(record_wrong_pin(*state_, now()), (WrongPinRecorded{false, now(), n}));
    EXPECT_EQ(slurp("pin_attempts.json"), fmt::format("{{\"failures\":{}}}", n));
  }
  EXPECT_EQ(pin_lock_remaining(*state_, now()), LockRemaining{});
  const int64_t fifth = now();
  EXPECT_EQ(record_wrong_pin(*state_, fifth), (WrongPinRecorded{true, fifth + 60, 5}));
  EXPECT_EQ(slurp("pin_attempts.json"),
            fmt::format("{{\"failures\":5,\"locked_until\":{}}}", fifth + 60));
  EXPECT_EQ(pin_lock_remaining(*state_, now()), (LockRemaining{true, 60}));
  advance(59);
  EXPECT_EQ(pin_lock_remaining(*state_, now()), (LockRemaining{true, 1}));
  advance(1);  // at exactly the lock's end it is over
  EXPECT_FALSE(pin_lock_remaining(*state_, now()).locked);

  // Each later wrong PIN counts from its own time.
  for (auto [n, wait] : {std::pair{6u, 120}, {7u, 240}, {10u, 1920}, {11u, 3600}, {12u, 3600}}) {
    while (true) {
      const auto recorded = record_wrong_pin(*state_, now());
      if (recorded.failures == n) {
        EXPECT_EQ(recorded, (WrongPinRecorded{true, now() + wait, n}));
        break;
      }
    }
    advance(wait);
  }
  // A proven PIN removes the record; afterwards there are no failures.
  clear_wrong_pins(*state_);
  EXPECT_FALSE(exists("pin_attempts.json"));
  EXPECT_EQ(record_wrong_pin(*state_, now()).failures, 1u);
}

TEST_F(PinAttempts, TheLargestCountStaysAndLocksForAnHour) {
  put("pin_attempts.json", "{\"failures\":4294967295}");
  EXPECT_EQ(record_wrong_pin(*state_, now()), (WrongPinRecorded{true, now() + 3600, 4294967295u}));
  EXPECT_EQ(slurp("pin_attempts.json"),
            fmt::format("{{\"failures\":4294967295,\"locked_until\":{}}}", now() + 3600));
}

TEST_F(PinAttempts, AnUnreadableCountIsAMinuteLockWrittenBack) {
  for (const char* text : {"", "[", "{\"failures\":-1}", "{\"failures\":\"3\"}", "null"}) {
    put("pin_attempts.json", text);
    state::Attempts loaded = load_pin_attempts(direct(), state_->attempts_in_memory, now());
    EXPECT_EQ(loaded, (Attempts{5, now() + 60})) << text;
    EXPECT_EQ(slurp("pin_attempts.json"),
              fmt::format("{{\"failures\":5,\"locked_until\":{}}}", now() + 60))
        << text;
    EXPECT_FALSE(state_->attempts_in_memory);
  }
  // Through the gate's question too: the lock is in force at once.
  put("pin_attempts.json", "{");
  EXPECT_EQ(pin_lock_remaining(*state_, now()), (LockRemaining{true, 60}));
}

TEST_F(PinAttempts, AnUnwritableFileKeepsTheCountInMemory) {
  files_->refused_writes = {"pin_attempts.json"};
  for (uint32_t n = 1; n <= 6; ++n)
    EXPECT_EQ(record_wrong_pin(*state_, now()).failures, n);
  EXPECT_FALSE(exists("pin_attempts.json"));
  ASSERT_TRUE(state_->attempts_in_memory);
  EXPECT_EQ(*state_->attempts_in_memory, (Attempts{6, now() + 120}));
  EXPECT_EQ(pin_lock_remaining(*state_, now()), (LockRemaining{true, 120}));

  // A readable file with fewer is merged: the larger count and the later lock.
  put("pin_attempts.json", "{\"failures\":3}");
  EXPECT_EQ(load_pin_attempts(direct(), state_->attempts_in_memory, now()),
            (Attempts{6, now() + 120}));
  EXPECT_EQ(slurp("pin_attempts.json"), "{\"failures\":3}");  // not written back
  put("pin_attempts.json", fmt::format("{{\"failures\":2,\"locked_until\":{}}}", now() + 500));
  EXPECT_EQ(load_pin_attempts(direct(), state_->attempts_in_memory, now()),
            (Attempts{6, now() + 500}));

  // Unreadable as well: the memory record of 5 or more stands, nothing is written.
  put("pin_attempts.json", "x");
  EXPECT_EQ(load_pin_attempts(direct(), state_->attempts_in_memory, now()),
            (Attempts{6, now() + 120}));
  EXPECT_EQ(slurp("pin_attempts.json"), "x");

  // Writable again: the next save empties the memory record.
  files_->refused_writes.clear();
  put("pin_attempts.json", "{\"failures\":1}");
  EXPECT_EQ(record_wrong_pin(*state_, now()), (WrongPinRecorded{true, now() + 240, 7}));
  EXPECT_FALSE(state_->attempts_in_memory);
}

TEST_F(PinAttempts, ClearingForANewPinFailsWhenTheFileStays) {
  std::filesystem::create_directories(direct() / "pin_attempts.json" / "in-the-way");
  EXPECT_THROW(clear_pin_attempts(*state_), Error);
  clear_wrong_pins(*state_);  // logged only
  std::filesystem::remove_all(direct() / "pin_attempts.json");
  clear_pin_attempts(*state_);
  EXPECT_EQ(pin_lock_remaining(*state_, now()), LockRemaining{});
}

}  // namespace
}  // namespace kestrovan::pin
