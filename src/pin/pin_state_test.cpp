#include "pin/pin_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pin/pin_attempts.h"
#include "pin/pin_crypto.h"
#include "pin/testing/pin_state_test_support.h"
#include "pin/remembered_phones.h"
#include "state/base64.h"

namespace kestrovan::pin {
namespace {

class PinStateTest : public testing::PinFolderTest {
 protected:
  void remember(const std::string& label) {
    remember_phone(state_->phones, "viewer-1", label, "c2FsdA==", pin_now());
  }
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.joined();
    }
    return "(no error)";
  }
};

TEST_F(PinStateTest, SettingStoresSaltAndWAndResetsCountAndPhones) {
  remember("a");
  remember("b");
  record_wrong_pin(*state_, pin_now());
  const PinInfo info = set_pin(*state_, "582093");
  EXPECT_EQ(info, (PinInfo{1, info.salt, "argon2id-m19456-t2-p1", true}));
  auto salt = state::base64_decode(info.salt);
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 16u);

  const std::string text = slurp("pin.json");
  const auto record = state::read_pin_store(direct());
  ASSERT_TRUE(record);
  EXPECT_EQ(text, state::encode_pin_stored(record->stored));
  EXPECT_EQ(record->stored.set_at, kStart);
  auto w = stretch_pin(bytes_of("582093"), *salt);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(std::equal(record->w.begin(), record->w.end(), w->bytes().begin()));
  struct stat st {};
  ASSERT_EQ(::stat((direct() / "pin.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists("pin_attempts.json"));
  EXPECT_FALSE(exists("pin_phones.json"));
  EXPECT_EQ(audit(), std::vector<std::string>{"pc_phones_forgotten count=2 by=pin set"});

  // The same PIN again: a new salt, a new w, a new time, and the phones forgotten again.
  remember("c");
  clock_->advance(std::chrono::seconds(7));
  const PinInfo again = set_pin(*state_, "582093");
  EXPECT_NE(again.salt, info.salt);
  const auto second = state::read_pin_store(direct());
  EXPECT_NE(second->stored.w, record->stored.w);
  EXPECT_EQ(second->stored.set_at, kStart + 7);
  EXPECT_EQ(audit().back(), "pc_phones_forgotten count=1 by=pin set");
  EXPECT_EQ(read_pin_info(*state_), again);
  auto verifier = load_pin_verifier(*state_);
  ASSERT_TRUE(verifier);
  EXPECT_EQ(state::base64_encode(verifier->salt), again.salt);
}

TEST_F(PinStateTest, ABrokenRuleWritesNothing) {
  struct Case {
    const char* pin;
    PinRuleError rule;
  };
  const Case cases[] = {{"", PinRuleError::Length},
                        {"12345", PinRuleError::Length},
                        {" 582093", PinRuleError::Digits},
                        {"58209a", PinRuleError::Digits},
                        {"111111", PinRuleError::Repeated},
                        {"123456", PinRuleError::Sequence},
                        {"1234567890123", PinRuleError::Length}};
  record_wrong_pin(*state_, pin_now());
  for (const Case& c : cases) {
    try {
      set_pin(*state_, c.pin);
      ADD_FAILURE() << c.pin;
    } catch (const PinSetError& e) {
      EXPECT_EQ(e.rule(), c.rule) << c.pin;
      EXPECT_EQ(e.joined(), pin_rule_text(c.rule));
      EXPECT_FALSE(e.pin_in_force());
    }
  }
  EXPECT_FALSE(exists("pin.json"));
  EXPECT_EQ(slurp("pin_attempts.json"), "{\"failures\":1}");
}

TEST_F(PinStateTest, ALaterStepThatFailsLeavesTheNewPinInForce) {
  std::filesystem::create_directories(direct() / "pin_attempts.json" / "in-the-way");
  try {
    set_pin(*state_, "582093");
    ADD_FAILURE();
  } catch (const PinSetError& e) {
    EXPECT_TRUE(e.pin_in_force());
    EXPECT_FALSE(e.rule());
    EXPECT_TRUE(
        e.joined().starts_with("removing " + (direct() / "pin_attempts.json").string() + ": "))
        << e.joined();
  }
  EXPECT_TRUE(read_pin_info(*state_));

  // A pin.json that cannot be written keeps the earlier PIN.
  std::filesystem::remove_all(direct() / "pin_attempts.json");
  const PinInfo before = *read_pin_info(*state_);
  files_->refused_writes = {"pin.json"};
  try {
    set_pin(*state_, "770215");
    ADD_FAILURE();
  } catch (const PinSetError& e) {
    EXPECT_FALSE(e.pin_in_force());
  }
  EXPECT_EQ(read_pin_info(*state_), before);
}

TEST_F(PinStateTest, ClearingWithOrWithoutAPin) {
  EXPECT_FALSE(clear_pin(*state_));
  set_pin(*state_, "582093");
  remember("a");
  record_wrong_pin(*state_, pin_now());
  EXPECT_TRUE(clear_pin(*state_));
  EXPECT_FALSE(exists("pin.json"));
  EXPECT_FALSE(exists("pin_attempts.json"));
  EXPECT_FALSE(exists("pin_phones.json"));
  EXPECT_EQ(audit().back(), "pc_phones_forgotten count=1 by=pin cleared");
  // No PIN: still clears the count and forgets the phones.
  remember("b");
  record_wrong_pin(*state_, pin_now());
  EXPECT_FALSE(clear_pin(*state_));
  EXPECT_FALSE(exists("pin_attempts.json"));
  EXPECT_FALSE(exists("pin_phones.json"));
  // An unreadable pin.json is removed too.
  put("pin.json", "{");
  EXPECT_TRUE(clear_pin(*state_));
  EXPECT_FALSE(read_pin_info(*state_));
}

TEST_F(PinStateTest, AnUnreadableStoreIsNoPinOnlyWhereThatIsHarmless) {
  set_pin(*state_, "582093");
  const std::string good = slurp("pin.json");
  const std::string path = (direct() / "pin.json").string();
  struct Case {
    std::string text;
    std::string error;
  };
  std::string v2 = good;
  v2.replace(v2.find("\"v\": 1"), 6, "\"v\": 2");
  const Case cases[] = {
      {"{", "reading " + path + ": EOF while parsing an object at line 1 column 1"},
      {v2, path + " is of another version (2 argon2id-m19456-t2-p1)"},
  };
  for (const Case& c : cases) {
    put("pin.json", c.text);
    EXPECT_EQ(read_pin_info(*state_), std::nullopt);
    EXPECT_EQ(error_of([&] { load_pin_verifier(*state_); }), c.error);
    PinStatus status = pin_status(*state_, pin_now());
    EXPECT_TRUE(status.unreadable);
    EXPECT_FALSE(status.set);
    EXPECT_FALSE(status.info);
  }
  std::filesystem::remove(direct() / "pin.json");
  EXPECT_EQ(load_pin_verifier(*state_), std::nullopt);
}

TEST_F(PinStateTest, StatusReportsTheLockWhileInForceAndTheCountAfter) {
  PinStatus status = pin_status(*state_, pin_now());
  EXPECT_FALSE(status.set || status.unreadable || status.locked);
  EXPECT_EQ(status.failures, 0u);
  EXPECT_EQ(status.remembered_phones, 0u);

  set_pin(*state_, "582093");
  remember("a");
  for (int i = 0; i < 5; ++i)
    record_wrong_pin(*state_, pin_now());
  status = pin_status(*state_, pin_now());
  EXPECT_TRUE(status.set);
  EXPECT_EQ(status.set_at, kStart);
  EXPECT_EQ(status.info, read_pin_info(*state_));
  EXPECT_TRUE(status.locked);
  EXPECT_EQ(status.locked_until, kStart + 60);
  EXPECT_EQ(status.failures, 5u);
  EXPECT_EQ(status.remembered_phones, 1u);

  status = pin_status(*state_, kStart + 60);
  EXPECT_FALSE(status.locked);
  EXPECT_EQ(status.failures, 5u);
  EXPECT_EQ(pin_status(*state_, kStart + 7'776'000).remembered_phones, 0u);  // expired: not counted
}

TEST_F(PinStateTest, TheClockBefore1970CountsAsZero) {
  clock_->set_system(platform::SystemTime(std::chrono::seconds(-5000)));
  EXPECT_EQ(pin_now(), 0);
  set_pin(*state_, "582093");
  EXPECT_EQ(state::read_pin_store(direct())->stored.set_at, 0);
}

}  // namespace
}  // namespace kestrovan::pin
