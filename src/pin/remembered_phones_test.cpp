#include "pin/remembered_phones.h"

#include <gtest/gtest.h>

#include "pin/pin_crypto.h"
#include "pin/testing/pin_state_test_support.h"
#include "state/base64.h"

namespace kestrovan::pin {
namespace {

using state::Phone;

constexpr int64_t kNow = testing::PinFolderTest::kStart;

std::vector<uint8_t> id_bytes(uint8_t n) {
  return std::vector<uint8_t>(kCredentialIdSize, n);
}

// A stored phone with id bytes all `n`, the key of secret bytes all `n`.
Phone phone(uint8_t n,
            std::string label,
            int64_t last_used_at,
            std::string account = "viewer-1",
            std::string salt = "c2FsdHNhbHRzYWx0c2FsdA==") {
  const SecretBytes secret(std::vector<uint8_t>(kCredentialSecretSize, n));
  return Phone{state::base64_encode(id_bytes(n)),
               state::base64_encode(remembered_phone_key(secret).bytes),
               std::move(account),
               std::move(label),
               std::move(salt),
               last_used_at - 10,
               last_used_at};
}

class RememberedPhonesTest : public testing::PinFolderTest {
 protected:
  RememberedPhones& store() { return state_->phones; }
  void store_phones(const std::vector<Phone>& phones) { state::write_phones(direct(), phones); }
  std::vector<std::string> stored_labels() {
    std::vector<std::string> out;
    for (const Phone& p : state::read_phones(direct()))
      out.push_back(p.label);
    return out;
  }
};

TEST(PhoneExpiry, NinetyDaysUnusedToTheSecond) {
  struct Case {
    int64_t last_used_at;
    bool expired;
  };
  const Case cases[] = {
      {kNow - 7'776'000, true}, {kNow - 7'775'999, false}, {kNow, false},
      {kNow + 5, false},        {INT64_MIN, true},         {INT64_MAX, false},
      {kNow - 7'776'001, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(phone_expired(c.last_used_at, kNow), c.expired) << c.last_used_at;
  EXPECT_FALSE(phone_expired(INT64_MAX, INT64_MIN));
  EXPECT_TRUE(phone_expired(INT64_MIN, INT64_MAX));
}

TEST_F(RememberedPhonesTest, ChecksGoByIdExpiryAccountSaltThenKey) {
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA==";
  Phone broken = phone(5, "broken key", kNow);
  broken.key = "a2V5";  // 3 bytes
  store_phones({phone(1, "Ann's phone", kNow), phone(2, "old", kNow - 7'776'000),
                phone(3, "older", kNow - 9'000'000), broken});
  struct Case {
    uint8_t id;
    std::string account;
    std::string salt;
    std::optional<PhoneRefusal> refusal;  // none: the key
  };
  const Case cases[] = {
      {9, "viewer-1", salt, PhoneRefusal::Unknown},
      {1, "viewer-2", "b3RoZXI=", PhoneRefusal::OtherAccount},  // the account comes first
      {1, "viewer-1", "b3RoZXI=", PhoneRefusal::OtherPin},
      {5, "viewer-1", salt, PhoneRefusal::Unknown},
      {1, "viewer-1", salt, std::nullopt},
  };
  for (const Case& c : cases) {
    PhoneCheck check = check_remembered_phone(store(), id_bytes(c.id), c.account, c.salt, kNow);
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<PhoneRefusal>(check)) << int(c.id);
      EXPECT_EQ(std::get<PhoneRefusal>(check), *c.refusal) << int(c.id);
    } else {
      ASSERT_TRUE(std::holds_alternative<CredentialKey>(check));
      const SecretBytes secret(std::vector<uint8_t>(kCredentialSecretSize, 1));
      EXPECT_TRUE(
          ct_equal(std::get<CredentialKey>(check).bytes, remembered_phone_key(secret).bytes));
    }
  }
  EXPECT_EQ(stored_labels().size(), 4u);  // checks change nothing
  EXPECT_TRUE(audit().empty());

  // An expired phone removes every expired phone, audits each and is refused.
  PhoneCheck check = check_remembered_phone(store(), id_bytes(2), "viewer-1", salt, kNow);
  EXPECT_EQ(std::get<PhoneRefusal>(check), PhoneRefusal::Expired);
  EXPECT_EQ(stored_labels(), (std::vector<std::string>{"Ann's phone", "broken key"}));
  EXPECT_EQ(audit(), (std::vector<std::string>{"pc_phone_expired label=old",
                                               "pc_phone_expired label=older"}));
  EXPECT_EQ(phone_refusal_text(PhoneRefusal::OtherPin), "another PIN");
}

TEST_F(RememberedPhonesTest, TheTwentyFirstPhonePushesOutTheLeastRecentlyUsed) {
  std::vector<Phone> phones;
  for (uint8_t n = 1; n <= 20; ++n)
    phones.push_back(phone(n, fmt::format("p{}", n), n == 4 || n == 7 ? kNow - 500 : kNow - n));
  store_phones(phones);
  Credential credential = remember_phone(store(), "viewer-9", "new", "c2FsdA==", kNow);
  auto labels = stored_labels();
  ASSERT_EQ(labels.size(), 20u);
  // p4 and p7 were used at the same, oldest second: the first in the file goes.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "p4"), 0);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "p7"), 1);
  EXPECT_EQ(labels.back(), "new");

  const Phone added = state::read_phones(direct()).back();
  EXPECT_EQ(added.id, state::base64_encode(credential.id));
  EXPECT_EQ(added.account, "viewer-9");
  EXPECT_EQ(added.salt, "c2FsdA==");
  EXPECT_EQ(added.created_at, kNow);
  EXPECT_EQ(added.last_used_at, kNow);
  EXPECT_EQ(added.key, state::base64_encode(remembered_phone_key(credential.secret).bytes));
  EXPECT_TRUE(std::holds_alternative<CredentialKey>(
      check_remembered_phone(store(), credential.id, "viewer-9", "c2FsdA==", kNow)));

  // The next one: p7 is now the least recently used.
  remember_phone(store(), "viewer-9", "newer", "c2FsdA==", kNow);
  labels = stored_labels();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "p7"), 0);
}

TEST_F(RememberedPhonesTest, RememberingDropsExpiredPhonesAndReplacesAnotherVersion) {
  store_phones({phone(1, "gone", kNow - 7'776'000), phone(2, "kept", kNow - 7'775'999)});
  remember_phone(store(), "viewer-1", "new", "c2FsdA==", kNow);
  EXPECT_EQ(stored_labels(), (std::vector<std::string>{"kept", "new"}));
  EXPECT_EQ(audit(), std::vector<std::string>{"pc_phone_expired label=gone"});

  put("pin_phones.json", "{\"v\":2,\"phones\":[]}");
  EXPECT_TRUE(list_remembered_phones(store(), kNow).empty());
  remember_phone(store(), "viewer-1", "alone", "c2FsdA==", kNow);
  EXPECT_TRUE(slurp("pin_phones.json").starts_with("{\n  \"v\": 1,"));
  EXPECT_EQ(stored_labels(), std::vector<std::string>{"alone"});

  // A list that cannot be saved fails the request and leaves the file as it was.
  const std::string before = slurp("pin_phones.json");
  files_->refused_writes = {"pin_phones.json"};
  EXPECT_THROW(remember_phone(store(), "viewer-1", "refused", "c2FsdA==", kNow), Error);
  EXPECT_EQ(slurp("pin_phones.json"), before);
}

TEST_F(RememberedPhonesTest, ListingNewestFirstKeepsFileOrderAmongEqualTimes) {
  store_phones({phone(1, "a", kNow - 100), phone(2, "b", kNow - 5), phone(3, "c", kNow - 100),
                phone(4, "expired", kNow - 7'776'000), phone(5, "d", kNow - 5)});
  std::vector<std::string> labels;
  for (const PhoneSummary& s : list_remembered_phones(store(), kNow))
    labels.push_back(s.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(stored_labels().size(), 5u);  // listing saves nothing
  EXPECT_EQ(remembered_phone_label(store(), id_bytes(4)), "expired");
  EXPECT_EQ(remembered_phone_label(store(), id_bytes(8)), std::nullopt);
}

TEST_F(RememberedPhonesTest, NotingAUseMovesOnlyThatPhone) {
  store_phones({phone(1, "a", kNow - 100), phone(2, "expired", kNow - 8'000'000)});
  EXPECT_FALSE(note_phone_use(store(), id_bytes(7), kNow));
  EXPECT_TRUE(note_phone_use(store(), id_bytes(1), kNow + 3));
  const auto phones = state::read_phones(direct());
  ASSERT_EQ(phones.size(), 2u);  // expired phones are kept by a noted use
  EXPECT_EQ(phones[0].last_used_at, kNow + 3);
  EXPECT_EQ(phones[1].last_used_at, kNow - 8'000'000);
}

TEST_F(RememberedPhonesTest, ForgettingCountsUnexpiredPhonesAndAuditsOnlyAForget) {
  EXPECT_EQ(forget_remembered_phones(*state_, "cli"), 0u);  // no file
  EXPECT_TRUE(audit().empty());
  store_phones({phone(1, "a", kNow), phone(2, "expired", kNow - 7'776'000), phone(3, "b", kNow)});
  EXPECT_EQ(forget_remembered_phones(*state_, "tray"), 2u);
  EXPECT_FALSE(exists("pin_phones.json"));
  EXPECT_EQ(audit(), std::vector<std::string>{"pc_phones_forgotten count=2 by=tray"});
  store_phones({phone(2, "expired", kNow - 7'776'000)});
  EXPECT_EQ(forget_remembered_phones(*state_, "cli"), 0u);
  EXPECT_FALSE(exists("pin_phones.json"));  // removed even when nothing counted
  EXPECT_EQ(audit().size(), 1u);
  put("pin_phones.json", "not json");
  EXPECT_EQ(forget_remembered_phones(*state_, "cli"), 0u);
  EXPECT_FALSE(exists("pin_phones.json"));
}

}  // namespace
}  // namespace kestrovan::pin
