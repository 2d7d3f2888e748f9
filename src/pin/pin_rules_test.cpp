#include "pin/pin_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "pin/pin_crypto.h"
#include "pin/testing/test_hex.h"

namespace kestrovan::pin {
namespace {

using testing::hex;
using testing::repeated;
using testing::unhex;

// n, the order of P-256.
constexpr std::string_view kOrderHex =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST(CheckPinRules, RefusesEachRuleWithItsCodeAndTextInOrder) {
  struct Case {
    std::string pin;
    std::optional<PinRuleError> error;
  };
  const Case cases[] = {
      {"123456", PinRuleError::Sequence},
      {"654321", PinRuleError::Sequence},
      {"0123456789", PinRuleError::Sequence},
      {"9876543210", PinRuleError::Sequence},
      {"000000", PinRuleError::Repeated},
      {"999999999999", PinRuleError::Repeated},
      {"12345", PinRuleError::Length},
      {"1357913579135", PinRuleError::Length},
      {"", PinRuleError::Length},
      // Digits is checked before the length: a short PIN with a letter is Digits.
      {"12a", PinRuleError::Digits},
      {"1234 67", PinRuleError::Digits},
      {"\xef\xbc\x91\xef\xbc\x93\xef\xbc\x95\xef\xbc\x97\xef\xbc\x99\xef\xbc\x90",  // full width
       PinRuleError::Digits},
      {"12345\x80", PinRuleError::Digits},
      {"121212", std::nullopt},
      {"112233", std::nullopt},
      {"123457", std::nullopt},
      {"890123", std::nullopt},  // runs do not wrap around 9 to 0
      {"210987", std::nullopt},
      {"135792468024", std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = check_pin_rules(bytes_of(c.pin));
    if (!c.error) {
      EXPECT_TRUE(result.ok()) << c.pin << " refused as " << result.error();
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.pin;
    EXPECT_EQ(result.error(), *c.error) << c.pin;
  }
  struct Text {
    PinRuleError error;
    int code;
    const char* text;
  };
  const Text texts[] = {
      {PinRuleError::Length, 0, "a PIN has 6 to 12 digits"},
      {PinRuleError::Digits, 1, "a PIN has only the digits 0-9"},
      {PinRuleError::Repeated, 2, "a PIN may not be one digit repeated"},
      {PinRuleError::Sequence, 3, "a PIN may not be a straight run like 123456 or 654321"},
  };
  for (const Text& t : texts) {
    EXPECT_EQ(static_cast<int>(t.error), t.code);
    EXPECT_EQ(pin_rule_text(t.error), t.text);
  }
}

TEST(StretchPin, NeedsAnEightByteSaltAndIsAFunctionOfPinAndSalt) {
  auto short_salt = stretch_pin(bytes_of("482913"), repeated(1, 7));
  ASSERT_FALSE(short_salt.ok());
  EXPECT_EQ(short_salt.error().kind(), PinAuthErrorKind::Salt);
  EXPECT_EQ(short_salt.error().text(), "salt too short");

  auto first = stretch_pin(bytes_of("482913"), repeated(1, 8));
  auto again = stretch_pin(bytes_of("482913"), repeated(1, 8));
  auto other_salt = stretch_pin(bytes_of("482913"), repeated(2, 8));
  auto other_pin = stretch_pin(bytes_of("482914"), repeated(1, 8));
  ASSERT_TRUE(first.ok() && again.ok() && other_salt.ok() && other_pin.ok());
  EXPECT_EQ(first->bytes().size(), 32u);
  EXPECT_EQ(hex(first->bytes()), hex(again->bytes()));
  EXPECT_NE(hex(first->bytes()), hex(other_salt->bytes()));
  EXPECT_NE(hex(first->bytes()), hex(other_pin->bytes()));
  // What it yields reads back as a stored w.
  EXPECT_TRUE(w_from_bytes(first->bytes()).ok());
}

TEST(Argon2id, MatchesRfc9106Section53) {
  // Argon2id with every input of the RFC's test: 32 KiB, 3 passes, 4 lanes, a secret and
  // associated data.
  std::vector<uint8_t> tag(32);
  ASSERT_TRUE(argon2id({32, 3, 4}, repeated(0x01, 32), repeated(0x02, 16), repeated(0x03, 8),
                       repeated(0x04, 12), tag));
  EXPECT_EQ(hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(WFromBytes, TakesExactly32BytesBelowTheOrder) {
  auto order = unhex(kOrderHex);
  auto below = order;
  below.back() -= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  const Case cases[] = {
      {"zero", repeated(0, 32), true},
      {"n - 1", below, true},
      {"n", order, false},
      {"all ones", repeated(0xff, 32), false},
      {"31 bytes", repeated(1, 31), false},
      {"33 bytes", repeated(0, 33), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    auto w = w_from_bytes(c.bytes);
    EXPECT_EQ(w.ok(), c.ok) << c.name;
    if (w.ok()) {
      EXPECT_EQ(hex(w->bytes()), hex(c.bytes)) << c.name;
    } else {
      EXPECT_EQ(w.error().kind(), PinAuthErrorKind::InvalidW) << c.name;
      EXPECT_EQ(w.error().text(), "not a valid w") << c.name;
    }
  }
}

TEST(W, DebugFormHidesTheValue) {
  for (uint8_t fill : {0x00, 0x42}) {
    auto w = w_from_bytes(repeated(fill, 32));
    ASSERT_TRUE(w.ok());
    std::ostringstream out;
    out << *w;
    EXPECT_EQ(out.str(), "W(..)");
  }
}

}  // namespace
}  // namespace kestrovan::pin
