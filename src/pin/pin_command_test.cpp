#include "pin/pin_command.h"

#include <gtest/gtest.h>

#include <utility>

#include "pin/testing/pin_state_test_support.h"
#include "platform/standard_input.h"

namespace kestrovan::pin {
namespace {

TEST(PinCommand, OnlyLineEndsAreDroppedFromTheStdinLine) {
  struct Case {
    std::string line, pin;
  };
  const Case cases[] = {{"582093", "582093"},
                        {"582093\r", "582093"},
                        {"582093\r\r", "582093"},
                        {"582093\r\n", "582093"},
                        {" 582093", " 582093"},
                        {"582093 \r", "582093 "},
                        {"58\r2093", "58\r2093"},
                        {"", ""},
                        {"\r\n\r", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(pin_from_stdin_line(c.line), c.pin) << c.line;
}

TEST(PinCommand, StatusLinesInTheirOrder) {
  struct Case {
    PinStatus status;
    std::string text;
  };
  PinStatus on_locked;
  on_locked.set = true;
  on_locked.set_at = 1700000000;
  on_locked.locked = true;
  on_locked.locked_until = 1700000060;
  on_locked.failures = 5;
  on_locked.remembered_phones = 2;
  PinStatus run_out = on_locked;
  run_out.locked = false;
  PinStatus unreadable;
  unreadable.unreadable = true;
  unreadable.failures = 3;
  unreadable.locked_until = 1700000060;
  const Case cases[] = {
      {PinStatus{}, "pin: off\nfailures: 0\nremembered_phones: 0\n"},
      {on_locked,
       "pin: on\nset_at: 1700000000\nfailures: 5\nlocked_until: 1700000060\nremembered_phones: "
       "2\n"},
      {run_out, "pin: on\nset_at: 1700000000\nfailures: 5\nremembered_phones: 2\n"},
      {unreadable, "pin: unreadable\nfailures: 3\nremembered_phones: 0\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pin_status_text(c.status), c.text);
}

class PinCommandFolder : public testing::PinFolderTest {};

TEST_F(PinCommandFolder, AMoveMarkerNamingAFolderLeadsThere) {
  const auto config = root_ / "user" / "streamer.json";
  const auto elevated = root_ / "elevated";
  std::filesystem::create_directories(config.parent_path());
  EXPECT_EQ(pin_command_folder(config), root_ / "user" / "direct");

  std::filesystem::create_directories(elevated);
  std::ofstream(root_ / "user" / "moved-to-elevated.txt") << " " << elevated.string() << " \r\nx\n";
  EXPECT_EQ(pin_command_folder(config), elevated / "direct");

  // A marker naming no folder, or a streamer.json still there: the given path stays.
  std::ofstream(root_ / "user" / "moved-to-elevated.txt") << (root_ / "nowhere").string();
  EXPECT_EQ(pin_command_folder(config), root_ / "user" / "direct");
  std::ofstream(root_ / "user" / "moved-to-elevated.txt") << elevated.string();
  std::ofstream(config) << "{}";
  EXPECT_EQ(pin_command_folder(config), root_ / "user" / "direct");
}

// Standard input that is no terminal and holds the given line (or nothing at all).
class GivenInput final : public platform::StandardInput {
 public:
  explicit GivenInput(std::optional<std::string> line) : line_(std::move(line)) {}
  bool is_terminal() override { return false; }
  platform::Outcome<std::optional<std::string>> read_line() override {
    return std::exchange(line_, std::nullopt);
  }

 private:
  std::optional<std::string> line_;
};

class PinSetCommand : public testing::PinFolderTest {
 protected:
  std::string set_from(std::optional<std::string> line) {
    scope_->services().standard_input = std::make_unique<GivenInput>(std::move(line));
    try {
      run_pin_command(root_ / "streamer.json", core::pin::Set{true});
    } catch (const Error& e) {
      return e.joined();
    }
    return "(set)";
  }
};

TEST_F(PinSetCommand, RefusedPinsChangeNothingAndAreNotAudited) {
  for (const auto& line : std::vector<std::optional<std::string>>{std::nullopt, "", "\r", "12345"})
    EXPECT_EQ(set_from(line), "a PIN has 6 to 12 digits");
  EXPECT_EQ(set_from("123456\r"), "a PIN may not be a straight run like 123456 or 654321");
  EXPECT_EQ(set_from("58209 3"), "a PIN has only the digits 0-9");
  EXPECT_FALSE(exists("pin.json"));
  EXPECT_TRUE(audit().empty());
}

TEST_F(PinSetCommand, APinInForceIsAuditedEvenWhenALaterStepFails) {
  std::filesystem::create_directories(direct() / "pin_attempts.json" / "in-the-way");
  const std::string error = set_from("582093\r");
  EXPECT_TRUE(error.starts_with("removing " + (direct() / "pin_attempts.json").string())) << error;
  EXPECT_TRUE(read_pin_info(*state_));
  EXPECT_EQ(audit(), std::vector<std::string>{"pc_pin_set cli"});
  EXPECT_EQ(error.find("582093"), std::string::npos);
}

}  // namespace
}  // namespace kestrovan::pin
