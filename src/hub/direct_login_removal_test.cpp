#include "hub/direct_login_removal.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/recorded_log_test_support.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::hub {
namespace {

namespace fs = std::filesystem;

constexpr char kRemoved[] = "direct login was removed: took away what it left: ";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
std::vector<std::string> removal_lines(const RecordedLog& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.message.starts_with(kRemoved))
      out.push_back(l.message.substr(sizeof kRemoved - 1));
  return out;
}

class DirectLoginRemoval : public ::testing::Test {
 protected:
  platform::sim::TestMachine machine_;
  const fs::path state_ = machine_.root() / "state";
  const fs::path direct_ = state_ / "direct";
};

// Everything the old feature left goes, in the listed order, with one line naming it all; the
// PC's own audit lines, torn lines and other managed settings stay; a second start finds nothing
// to do.
TEST_F(DirectLoginRemoval, TakesAwayWhatTheOldFeatureLeftOnceAndKeepsTheRest) {
  write(direct_ / "cert.der", "c");
  write(direct_ / "token.key.tmp", "t");
  write(state_ / "direct-sessions.json", "{}");
  write(direct_ / "audit.log",
        "{\"event\":\"pc_pin_set\",\"at\":1}\n{\"event\":\"login_ok\",\"user\":\"a\"}\nnot json\n"
        "{\"event\":\"pc_signed_out\"}");
  write(direct_ / "audit.log.3", "{\"event\":\"login_failed\"}\n{\"event\":7}\n");
  write(direct_ / "audit.log.4", "{\"event\":\"pc_pin_cleared\"}\n");
  write(state_ / "managed.json",
        R"({"apps":[],"accounts":[{"password_hash":"x"}],"policy":{"direct_port":4000,"fixed_udp_port":9}})");
  {
    RecordedLog log;
    remove_direct_login(state_);
    const auto lines = removal_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              (direct_ / "cert.der").string() + ", " + (direct_ / "token.key.tmp").string() + ", " +
                  (state_ / "direct-sessions.json").string() + ", " +
                  (direct_ / "audit.log").string() + " (1 direct sign-in lines), " +
                  (direct_ / "audit.log.3").string() + " (2 direct sign-in lines), " +
                  (state_ / "managed.json").string() + " (the password hash and direct settings)");
  }
  EXPECT_FALSE(fs::exists(direct_ / "cert.der"));
  EXPECT_FALSE(fs::exists(state_ / "direct-sessions.json"));
  // A line that does not parse (a torn write) is not the old feature's: it stays.
  EXPECT_EQ(read(direct_ / "audit.log"),
            "{\"event\":\"pc_pin_set\",\"at\":1}\nnot json\n{\"event\":\"pc_signed_out\"}\n");
  EXPECT_FALSE(fs::exists(direct_ / "audit.log.3"));  // nothing of the PC's own was in it
  EXPECT_EQ(read(direct_ / "audit.log.4"), "{\"event\":\"pc_pin_cleared\"}\n");
  const auto managed = nlohmann::json::parse(read(state_ / "managed.json"));
  EXPECT_EQ(managed, nlohmann::json::parse(R"({"apps":[],"policy":{"fixed_udp_port":9}})"));
  EXPECT_NE(read(state_ / "managed.json").find("\n  \"apps\""), std::string::npos);

  RecordedLog again;
  remove_direct_login(state_);
  EXPECT_TRUE(again.lines().empty());
}

// managed.json: what does not parse goes only when it holds a password hash; a file without the
// old keys, or whose top level is no object, is left as it is.
TEST_F(DirectLoginRemoval, ManagedSettingsAreRewrittenOnlyWhenTheyHoldTheOldKeys) {
  struct Case {
    std::string text;
    bool kept;
    std::string entry;
  };
  const Case cases[] = {
      {R"({"apps":[], "policy":{"fixed_udp_port":9}})", true, ""},
      {"{ not json", true, ""},
      {"[1,2]", true, ""},
      {"{ \"password_hash\": broken", false, " (removed: unreadable, with a password hash)"},
      {R"({"public_ip":"1.2.3.4"})", true, " (the password hash and direct settings)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path managed = state_ / "managed.json";
    write(managed, c.text);
    RecordedLog log;
    remove_direct_login(state_);
    const auto lines = removal_lines(log);
    if (c.entry.empty()) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(read(managed), c.text);
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], managed.string() + c.entry);
    }
    EXPECT_EQ(fs::exists(managed), c.kept);
  }
}

}  // namespace
}  // namespace kestrovan::hub
