// Update offers: the slot and its notice, the checks of a download from the hub double over real
// TLS, the refusals, and a replacement that fails and leaves the old program in place.
#include "hub/update_offer.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/program_file.h"
#include "hub/testing/https_double.h"
#include "hub/update_replace.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::hub {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::HttpsDouble;
using testing::LogCapture;
using testing::ScriptedHub;
using testing::TestAuthority;

// An installer as the hub serves it: "MZ", a version marker, the server-URL trailer at the end.
std::string installer(std::string_view version,
                      bool marker = true,
                      bool trailer = true,
                      std::string_view start = "MZ") {
  std::string out(start);
  out += std::string(300, '\x90');
  if (marker)
    out += "KESTROVAN-VERSION=" + std::string(version) + std::string(1, '\0');
  out += std::string(3000, '\x01');
  if (trailer) {
    const std::string url = "https://hub.example";
    out += url + std::string("\x13\x00\x00\x00", 4) + "KVA-SRV1";
  }
  return out;
}

TEST(UpdateChecks, EveryCheckMustPass) {
  const std::string good = installer("0.6.0");
  const std::string sha = core::sha256_hex(good);
  std::string upper = sha;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string bytes, sha256;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {good, sha, ""},
      {installer("0.5.11"), core::sha256_hex(installer("0.5.11")), ""},  // the same version
      {good, upper, "not the update the server announced"},
      {good, std::string(64, '0'), "not the update the server announced"},
      {installer("0.6.0", true, true, "ZM"), core::sha256_hex(installer("0.6.0", true, true, "ZM")),
       "not a Kestrovan installer"},
      {installer("0.6.0", true, false), core::sha256_hex(installer("0.6.0", true, false)),
       "not a Kestrovan installer"},
      {installer("0.6.0", false), core::sha256_hex(installer("0.6.0", false)),
       "an installer from before versions were marked: older than this 0.5.11"},
      {installer("0.5.9"), core::sha256_hex(installer("0.5.9")),
       "version 0.5.9 is older than this one (0.5.11); not installed"},
  };
  for (const auto& c : cases) {
    auto refused = check_update_installer(c.bytes, c.sha256, "0.5.11");
    EXPECT_EQ(refused ? refused->joined() : "", c.refusal) << c.refusal;
  }
  EXPECT_EQ(marked_program_version(), "0.5.11");
}

class UpdateInstall : public ::testing::Test {
 protected:
  UpdateInstall()
      : authority_(machine_.root() / "tls"),
        hub_(authority_.issue("hub", "DNS:localhost"), scripted_.handler()) {
    setenv("SSL_CERT_FILE", authority_.ca_file().c_str(), 1);
    options_.facts.user_install = true;
    options_.own_version = "0.5.11";
    options_.replace = [this](const std::string& bytes, const std::string& server) {
      replaced_.push_back({bytes, server});
    };
  }
  ~UpdateInstall() override { unsetenv("SSL_CERT_FILE"); }

  platform::sim::TestMachine machine_;
  TestAuthority authority_;
  ScriptedHub scripted_;
  HttpsDouble hub_;
  UpdateInstallOptions options_;
  std::vector<std::pair<std::string, std::string>> replaced_;
  LogCapture logs_;
};

TEST_F(UpdateInstall, AWrongHashIsRefusedAndNothingIsReplaced) {
  const std::string bytes = installer("0.6.0");
  scripted_.add("/download/windows", {200, bytes, {{"content-type", "application/octet-stream"}}});
  const std::string server = hub_.base_url();  // ends in "/"
  const std::string url = server.substr(0, server.size() - 1) + "/download/windows";
  EXPECT_EQ(error_of([&] { update_offer_install(server, std::string(64, 'a'), options_); }),
            "the download from " + url + ": not the update the server announced");
  EXPECT_TRUE(replaced_.empty());
  EXPECT_EQ(hub_.requests().back().target, "/download/windows");

  update_offer_install(server, core::sha256_hex(bytes), options_);
  ASSERT_EQ(replaced_.size(), 1u);
  EXPECT_EQ(replaced_[0].first, bytes);
  EXPECT_EQ(replaced_[0].second, server);
  EXPECT_EQ(logs_
                .matching("installing the update; the streamer restarts bytes=" +
                          std::to_string(bytes.size()))
                .size(),
            1u);
}

TEST_F(UpdateInstall, RefusedDownloadsAndCopiesThatAreNotUpdatedThisWay) {
  scripted_.add("/download/windows", {404, "no such file"});
  EXPECT_EQ(error_of([&] { update_offer_install(hub_.base_url(), "x", options_); }),
            "downloading " + hub_.base_url() + "download/windows: 404 Not Found");

  struct Case {
    UpdateFacts facts;
    const char* refusal;
  };
  const Case cases[] = {
      {{.from_package = true, .user_install = true},
       "this streamer is the Microsoft Store's package; the Store updates it"},
      {{}, "this streamer was not installed by setup; update it the way it was installed"},
      {{.user_install = true, .elevated = true},
       "running with administrator rights, this streamer is not updated from the web; an "
       "administrator updates the program under Program Files"},
  };
  for (const auto& c : cases) {
    options_.facts = c.facts;
    EXPECT_EQ(error_of([&] { update_offer_install(hub_.base_url(), "x", options_); }), c.refusal);
    EXPECT_FALSE(is_updatable(c.facts));
  }
  EXPECT_EQ(hub_.requests().size(), 1u);  // refusals ask nothing of the hub
  EXPECT_TRUE(is_updatable({.machine_install = true, .elevated = true}));
  EXPECT_TRUE(replaced_.empty());
}

TEST(UpdateOffers, OneNoticePerVersionAndOneLogLinePerChange) {
  platform::sim::TestMachine machine;
  LogCapture logs;
  const fs::path folder = machine.root() / "cfg" / "direct";
  std::vector<std::string> shown;
  const auto show = [&](const NoticeText& n) { shown.push_back(n.title); };
  update_offer_forget();

  update_offer_received(protocol::UpdateOffered{"0.6.0", "aa"}, "https://hub");
  update_offer_received(protocol::UpdateOffered{"0.6.0", "aa"}, "https://hub");
  EXPECT_EQ(logs.matching("the server offers a newer program version=0.6.0").size(), 1u);
  announce_update_offer(folder, false, true, show, false);
  announce_update_offer(folder, false, true, show, false);
  EXPECT_EQ(shown, std::vector<std::string>{"Kestrovan 0.6.0 is available"});
  EXPECT_EQ(update_notice_already_shown(folder), "0.6.0");

  // A new connection repeats it, a new sha256 alone changes it: logged, but no second balloon.
  update_offer_forget();
  EXPECT_FALSE(current_update_offer());
  update_offer_received(protocol::UpdateOffered{"0.6.0", "bb"}, "https://hub");
  EXPECT_EQ(logs.matching("the server offers a newer program").size(), 2u);
  announce_update_offer(folder, false, true, show, false);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(update_notice_pending(true).kind, UpdateNotice::Kind::Offer);
  EXPECT_EQ(update_notice_pending(false).kind, UpdateNotice::Kind::NotHeardOrNotUpdatable);
  update_offer_received(std::nullopt, "https://hub");
  EXPECT_EQ(update_notice_pending(true).kind, UpdateNotice::Kind::NoOffer);
  EXPECT_EQ(update_menu_label("0.6.0", true, true), "새 버전 0.6.0 설치");
  EXPECT_FALSE(update_menu_label(std::nullopt, true, false));
  update_offer_forget();
}

std::optional<std::string> accept_signature(const fs::path&, const fs::path&) {
  return std::nullopt;
}

TEST(UpdateReplace, AnUpdateWhoseSignerIsRefusedChangesNothing) {
  platform::sim::TestMachine machine;
  const fs::path folder = machine.root() / "install";
  fs::create_directories(folder);
  const fs::path target = folder / "KestrovanAgent.exe";
  std::ofstream(target) << "old program";
  fs::path checked;
  const auto refuse = [&](const fs::path& update, const fs::path&) -> std::optional<std::string> {
    checked = update;
    std::ifstream in(update);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new program");
    return "the update is signed by CN=Other (ab), not by CN=Us like this program; not installed";
  };
  EXPECT_EQ(error_of([&] {
              replace_after_update_at({target, false}, "new program", "https://hub", refuse);
            }),
            "the update is signed by CN=Other (ab), not by CN=Us like this program; not installed");
  EXPECT_EQ(checked, folder / "KestrovanAgent.exe.new");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old program");
  EXPECT_FALSE(fs::exists(folder / "KestrovanAgent.exe.new"));
  EXPECT_FALSE(fs::exists(folder / "KestrovanAgent.exe.old"));
  // Without a check nothing is installed either.
  EXPECT_EQ(error_of([&] {
              replace_after_update_at({target, false}, "new program", "https://hub", {});
            }),
            "the update's signature cannot be checked");
}

TEST(UpdateReplace, ANewProgramThatEndsAtOnceLeavesTheOldOneInPlace) {
  platform::sim::TestMachine machine;
  const fs::path folder = machine.root() / "install";
  fs::create_directories(folder);
  const fs::path target = folder / "KestrovanAgent.exe";
  std::ofstream(target) << "old program";
  const std::string quits = "#!/bin/sh\nexit 3\n";
  // The install code puts the old program back; here a plain rename stands in for it.
  std::vector<bool> swaps;
  UpdateInstallSteps steps;
  steps.swap_program_files = [&](const fs::path& to, const fs::path& old,
                                 bool moved) -> std::optional<Error> {
    swaps.push_back(moved);
    fs::rename(old, to);
    return std::nullopt;
  };
  install_update_install_steps(steps);
  EXPECT_EQ(error_of([&] {
              replace_after_update_at({target, false}, quits, "https://hub", accept_signature);
            }),
            "the new program ended as soon as it started; staying on this version");
  install_update_install_steps({});
  EXPECT_EQ(swaps, std::vector<bool>{true});
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old program");
  EXPECT_FALSE(fs::exists(folder / "KestrovanAgent.exe.new"));
}

TEST(UpdateReplace, ANewProgramThatKeepsRunningTakesOverAndThisOneEnds) {
  platform::sim::TestMachine machine({.manual_clock = true});
  const fs::path folder = machine.root() / "install";
  fs::create_directories(folder);
  const fs::path target = folder / "KestrovanAgent.exe";
  std::ofstream(target) << "old program";
  const fs::path started = folder / "started.txt";
  const std::string stays =
      "#!/bin/sh\necho \"$KESTROVAN_REPLACING $*\" > " + started.string() + "\nsleep 1\n";
  EXPECT_EXIT(
      {
        // The 20 s watch runs on the manual clock, moved on by this thread.
        std::thread([&] {
          for (;;) {
            machine.clock().advance(std::chrono::milliseconds(250));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }).detach();
        replace_after_update_at({target, false}, stays, "https://hub", accept_signature);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(target), old(folder / "KestrovanAgent.exe.old");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stays);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old program");
  for (int i = 0; i < 500 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream said(started);
  std::string line;
  std::getline(said, line);
  EXPECT_EQ(line, "1 run --server https://hub");
}

TEST(StorePackage, DataFoldersAreRedirectedIntoThePackageCache) {
  platform::sim::TestMachine machine;
  machine.set_package("Kestrovan.App_0.5.11.0_x64__8wekyb3d8bbwe");
  EXPECT_EQ(package_family_name(), "Kestrovan.App_8wekyb3d8bbwe");
  const fs::path roaming = *platform::machine().env("APPDATA");
  const fs::path local = *platform::machine().env("LOCALAPPDATA");
  const fs::path cache = local / "Packages" / "Kestrovan.App_8wekyb3d8bbwe" / "LocalCache";
  const fs::path config = roaming / "Kestrovan" / "config" / "streamer.json";
  EXPECT_EQ(store_package_data_dirs(config, false), config);
  // Neither exists: the package's copy.
  EXPECT_EQ(store_package_data_dirs(config, true),
            cache / "Roaming" / "Kestrovan" / "config" / "streamer.json");
  // Only the unchanged path exists: it is used.
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "{}";
  EXPECT_EQ(store_package_data_dirs(config, true), config);
  EXPECT_EQ(store_package_data_dirs(local / "x.log", true), cache / "Local" / "x.log");
  EXPECT_EQ(store_package_data_dirs("/elsewhere/y", true), fs::path("/elsewhere/y"));
}

}  // namespace
}  // namespace kestrovan::hub
