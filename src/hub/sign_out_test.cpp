// Sign-out against the hub double over real TLS, the local forgetting with its audit event, and
// the launcher watch's rewrite of the Run value.
#include "hub/sign_out.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error.h"
#include "hub/testing/https_double.h"
#include "hub/launcher_watch.h"
#include "hub/pairing_status.h"
#include "platform/run_value.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::hub {
namespace {

namespace fs = std::filesystem;
using testing::HttpsDouble;
using testing::LogCapture;
using testing::ScriptedHub;
using testing::TestAuthority;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "{}";
}

class SignOutStatus final : public PairingEvents {
 public:
  SignOutStatus() { set_pairing_status(this); }
  ~SignOutStatus() override { set_pairing_status(nullptr); }
  void show_pairing_code(const std::string&,
                         int64_t,
                         const std::string&,
                         const std::string&) override {}
  void paired(const std::string&) override {}
  void changed() override {}
  void audit(const fs::path& folder, std::string_view kind, std::string_view detail) override {
    events.push_back(folder.filename().string() + " " + std::string(kind) + " " +
                     std::string(detail));
  }
  std::vector<std::string> events;
};

TEST(SignOutRemote, OutcomeByStatus) {
  platform::sim::TestMachine machine;
  TestAuthority authority(machine.root() / "tls");
  setenv("SSL_CERT_FILE", authority.ca_file().c_str(), 1);
  LogCapture logs;
  struct Case {
    unsigned status;
    SignOutOutcome::Kind kind;
    const char* error;
  };
  const Case cases[] = {{204, SignOutOutcome::Kind::Removed, ""},
                        {401, SignOutOutcome::Kind::Unknown, ""},
                        {404, SignOutOutcome::Kind::Failed, "the server answered 404 Not Found"}};
  for (const auto& c : cases) {
    ScriptedHub scripted;
    scripted.add("/base/api/streamers/self", {c.status, ""});
    HttpsDouble hub(authority.issue("hub", "DNS:localhost"), scripted.handler());
    auto outcome = sign_out_remote(hub.base_url() + "base/", "tok-9", "sign_out");
    EXPECT_EQ(outcome.kind, c.kind) << c.status;
    EXPECT_EQ(outcome.error, c.error) << c.status;
    auto seen = hub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].target, "/base/api/streamers/self?why=sign_out");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-9");
  }
  EXPECT_EQ(logs.matching("the server took this PC off its account why=sign_out").size(), 1u);
  EXPECT_EQ(logs.matching("could not have the server take this PC off its account: the server "
                          "answered 404 Not Found why=sign_out")
                .size(),
            1u);
  // Nothing listening: a failure with the client's text.
  EXPECT_EQ(sign_out_remote("https://127.0.0.1:1", "tok-9", "sign_out").kind,
            SignOutOutcome::Kind::Failed);
  EXPECT_EQ(logs.all().find("tok-9"), std::string::npos);
  unsetenv("SSL_CERT_FILE");
}

TEST(SignOutLocal, ForgetsTheAccountButKeepsThePin) {
  platform::sim::TestMachine machine;
  SignOutStatus status;
  const fs::path cfg = machine.root() / "cfg";
  for (const char* name : {"streamer.json", "direct/pin_phones.json", "direct/pin_attempts.json",
                           "direct/pin.json", "direct/audit.log"})
    touch(cfg / name);
  EXPECT_EQ(sign_out_local(cfg / "streamer.json", "sign out"), 3);
  EXPECT_EQ(status.events, std::vector<std::string>{"direct pc_signed_out by=sign_out files=3"});
  EXPECT_FALSE(fs::exists(cfg / "streamer.json"));
  EXPECT_FALSE(fs::exists(cfg / "direct/pin_phones.json"));
  EXPECT_TRUE(fs::exists(cfg / "direct/pin.json"));
  EXPECT_TRUE(fs::exists(cfg / "direct/audit.log"));

  // Nothing left to remove and no "direct" folder: no audit event.
  const fs::path bare = machine.root() / "bare";
  fs::create_directories(bare);
  EXPECT_EQ(sign_out_local(bare / "streamer.json", "pair again"), 0);
  EXPECT_EQ(status.events.size(), 1u);

  // A file that cannot be removed (here a folder that is not empty) stops it there.
  touch(cfg / "managed.json" / "x");
  touch(cfg / "streamer.json");
  try {
    sign_out_local(cfg / "streamer.json", "sign out");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "removing " + (cfg / "managed.json").string());
  }
  EXPECT_TRUE(fs::exists(cfg / "streamer.json"));
  EXPECT_EQ(status.events.size(), 1u);
}

TEST(LauncherWatch, RewritesTheRunValueOnlyWhenTheLauncherIsGone) {
  platform::sim::TestMachine machine;
  LogCapture logs;
  const fs::path present = machine.root() / "Programs" / "Kestrovan.exe";
  touch(present);
  const std::string gone = (machine.root() / "Gone" / "KESTROVAN.EXE").string();
  struct Case {
    std::string value, after;
  };
  const Case cases[] = {
      {"\"" + gone + "\" conhost --headless agent.exe run", "conhost --headless agent.exe run"},
      {gone + "\tconhost agent.exe", "conhost agent.exe"},
      {"conhost --headless agent.exe run", "conhost --headless agent.exe run"},
      {"\"" + present.string() + "\" conhost agent.exe",
       "\"" + present.string() + "\" conhost agent.exe"},
      {"\"" + gone + "\"", "\"" + gone + "\""},  // nothing to start instead: left alone
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::run_value().write(c.value));
    launcher_watch_round();
    EXPECT_EQ(platform::run_value().read(), c.after) << c.value;
  }
  EXPECT_EQ(logs.matching("the launcher is gone (an antivirus program, most likely)").size(), 2u);
}

}  // namespace
}  // namespace kestrovan::hub
