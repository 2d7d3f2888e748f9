#include "install/elevated_autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "base/testing/recorded_log_test_support.h"
#include "install/autostart.h"
#include "install/state_move.h"
#include "install/testing/autostart_test_support.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "state/config_paths.h"

namespace kestrovan::install {
namespace {

namespace fs = std::filesystem;
using testing::kUserSid;
using testing::PlatformPathFactsScope;
using testing::read_text;
using testing::RunningProgramAt;
using testing::write_text;

constexpr char kPairing[] =
    "{\"server\":\"https://hub.test\",\"streamer_id\":\"0b5c5f4e-9d35-4c1e-8a51-0f4c8f0d9a11\","
    "\"token\":\"t0k\",\"name\":\"Den PC\"}";
const std::string kTaskName = std::string("Kestrovan ") + kUserSid;

// The machine with the program under Program Files, this user's pairing files and the folders
// taken from the machine; the process runs elevated unless a test says otherwise.
class ElevatedAutostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder counts as the user's; keep it on the machine's drive.
    const char* tmp = std::getenv("TMP");
    saved_tmp_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    ::setenv("TMP", (m_.root() / "drive_c" / "Users" / "kv-user" / "Temp").c_str(), 1);
    program_ = m_.drive_folder("Program Files/Kestrovan") / "KestrovanAgent.exe";
    write_text(program_, "agent");
    m_.services().program_update = std::make_unique<RunningProgramAt>(program_);
    m_.set_default_identity(platform::Elevation::Full);
    pairing_ = state::streamer_json_path();
    user_ = pairing_.parent_path();
    folder_ = state::protected_state_dir();
    options_.program = program_;
    options_.extra_args = {"--server", "https://hub.test"};
  }
  void TearDown() override {
    if (saved_tmp_)
      ::setenv("TMP", saved_tmp_->c_str(), 1);
    else
      ::unsetenv("TMP");
  }

  fs::path marker() const { return user_ / "moved-to-elevated.txt"; }
  // The registered task's entry in the machine's task file; null when there is none.
  nlohmann::json task() const {
    const auto file = m_.read_json("tasks/tasks.json");
    if (!file.is_object() || !file.contains("tasks") || !file["tasks"].contains(kTaskName))
      return nullptr;
    return file["tasks"][kTaskName];
  }
  bool task_registered() const { return !task().is_null(); }

  platform::sim::TestMachine m_;
  PlatformPathFactsScope folders_;
  std::optional<std::string> saved_tmp_;
  fs::path program_;
  fs::path pairing_;
  fs::path user_;
  fs::path folder_;
  AutostartOptions options_;
};

TEST(ProgramLocation, UserFoldersProgramFilesAndElsewhere) {
  const std::vector<std::string> program_files = {"C:\\Program Files"};
  const std::vector<std::string> users = {"C:\\Users\\kv\\AppData\\Local",
                                          "C:\\Users\\kv\\AppData\\Roaming", "C:\\Users\\kv",
                                          "C:\\Users\\kv\\AppData\\Local\\Temp\\"};
  struct Case {
    const char* program;
    ProgramLocation kind;
  };
  const Case cases[] = {
      {"C:\\Users\\kv\\AppData\\Local\\Programs\\Kestrovan\\KestrovanAgent.exe",
       ProgramLocation::UserFolder},
      {"C:\\Users\\kv\\Desktop\\KestrovanAgent.exe", ProgramLocation::UserFolder},
      {"C:\\Users\\kv\\AppData\\Local\\Temp\\x\\KestrovanAgent.exe", ProgramLocation::UserFolder},
      {"C:\\Program Files\\Kestrovan\\KestrovanAgent.exe", ProgramLocation::ProgramFiles},
      {"c:/PROGRAM FILES/Kestrovan/KestrovanAgent.exe", ProgramLocation::ProgramFiles},
      {"\\\\?\\C:\\Program Files\\Kestrovan\\KestrovanAgent.exe", ProgramLocation::ProgramFiles},
      {"C:\\Program Files\\..\\Tools\\KestrovanAgent.exe", ProgramLocation::Elsewhere},
      {"C:\\Program Files\\.\\Kestrovan\\KestrovanAgent.exe", ProgramLocation::Elsewhere},
      {"D:\\Program Files\\Kestrovan\\KestrovanAgent.exe", ProgramLocation::Elsewhere},
      {"C:\\Program FilesX\\KestrovanAgent.exe", ProgramLocation::Elsewhere},
      {"C:\\Tools\\KestrovanAgent.exe", ProgramLocation::Elsewhere},
  };
  for (const auto& c : cases)
    EXPECT_EQ(program_location_kind(c.program, program_files, users), c.kind) << c.program;
  EXPECT_EQ(program_location_kind("C:\\x.exe", {}, std::vector<std::string>{""}),
            ProgramLocation::Elsewhere);
}

TEST(StateMove, PathsMarkerAndPairingText) {
  const fs::path pairing = fs::path("cfg") / "streamer.json";
  EXPECT_EQ(state_file_paths(pairing),
            (std::vector<fs::path>{pairing, fs::path("cfg") / "direct/pin.json",
                                   fs::path("cfg") / "direct/pin_attempts.json",
                                   fs::path("cfg") / "direct/pin_phones.json",
                                   fs::path("cfg") / "direct/pin_reminded"}));
  EXPECT_EQ(state_file_paths("streamer.json")[1], fs::path("direct/pin.json"));
  EXPECT_EQ(elevated_marker_text("C:\\ProgramData\\Kestrovan\\S-1"),
            "C:\\ProgramData\\Kestrovan\\S-1\r\nThis PC's Kestrovan runs from the administrators' "
            "logon task (install-autostart --elevated); its pairing is in that folder.\r\n");
  EXPECT_EQ(product_file_path("C:\\ProgramData", "x.json"),
            fs::path("C:\\ProgramData") / "Kestrovan" / "x.json");

  auto read = read_pairing_text(kPairing, "p.json");
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(read->name, "Den PC");
  read = read_pairing_text("{", "p.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain().front(), "parsing p.json");
  std::string bad_server = kPairing;
  bad_server.replace(bad_server.find("https://hub.test"), 16, "ftp://hub.test");
  read = read_pairing_text(bad_server, "p.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain().front(), "the server in p.json");
}

TEST(StateMove, NoticesInBothLanguages) {
  using core::UiLang;
  EXPECT_EQ(elevated_elsewhere_notice("F", UiLang::English),
            "This PC's Kestrovan runs from the administrators' logon task: install-autostart "
            "--elevated moved its pairing to F. So it was not started here; it starts when you "
            "sign in. To run it as before, an administrator runs uninstall-autostart.");
  EXPECT_EQ(elevated_elsewhere_notice("F", UiLang::Korean),
            "이 PC의 Kestrovan은 관리자의 로그온 작업으로 실행합니다: install-autostart "
            "--elevated가 연결 정보를 F(으)로 옮겼습니다. 그래서 여기서는 켜지 않았고, 로그인할 "
            "때 켜집니다. 전처럼 쓰려면 관리자가 uninstall-autostart를 실행합니다.");
  EXPECT_EQ(run_as_admin_refused_notice(UiLang::English),
            "Kestrovan runs as the signed-in user, not as administrator, so it was not started. "
            "Start it without \"Run as administrator\": Kestrovan in the Start menu, or sign in "
            "again. (To have it run with administrator rights at every sign-in, an administrator "
            "sets that up once with install-autostart --elevated.)");
  EXPECT_EQ(run_as_admin_refused_notice(UiLang::Korean),
            "Kestrovan은 관리자가 아니라 로그인한 사용자로 실행하므로 켜지 않았습니다. \"관리자 "
            "권한으로 실행\" 없이 켜세요: 시작 메뉴의 Kestrovan을 누르거나 다시 로그인하면 "
            "됩니다. (로그인할 때마다 관리자 권한으로 켜려면 관리자가 install-autostart "
            "--elevated로 한 번 설정합니다.)");
}

TEST_F(ElevatedAutostart, CopyKeepsExistingPinTargetsAndMoveBackCases) {
  const fs::path from = m_.drive_folder("from");
  const fs::path to = m_.drive_folder("to");
  write_text(from / "streamer.json", kPairing);
  write_text(from / "direct" / "pin.json", "new pin");
  write_text(from / "direct" / "pin_attempts.json", "attempts");
  write_text(to / "direct" / "pin.json", "");
  bool left = false;
  ASSERT_TRUE(copy_state_files(state_file_paths(from / "streamer.json"),
                               state_file_paths(to / "streamer.json"), true, &left));
  EXPECT_TRUE(left);
  EXPECT_EQ(read_text(to / "direct" / "pin.json"), "");
  EXPECT_EQ(read_text(to / "direct" / "pin_attempts.json"), "attempts");
  EXPECT_EQ(read_text(to / "streamer.json"), kPairing);
  EXPECT_FALSE(fs::exists(to / "direct" / "pin_phones.json"));

  // The profile holds a pairing of its own: it is kept, the marker goes, and only PIN files the
  // profile lacks come back.
  const fs::path profile = m_.drive_folder("profile");
  write_text(profile / "streamer.json", "{\"own\":1}");
  write_text(profile / "direct" / "pin.json", "own pin");
  write_text(profile / "moved-to-elevated.txt", "x");
  auto back = move_pairing_back(from, profile / "streamer.json");
  ASSERT_TRUE(back) << back.error().joined();
  EXPECT_TRUE(back->kept_existing);
  EXPECT_FALSE(back->moved);
  EXPECT_TRUE(back->pins_left);
  EXPECT_EQ(read_text(profile / "streamer.json"), "{\"own\":1}");
  EXPECT_EQ(read_text(profile / "direct" / "pin.json"), "own pin");
  EXPECT_EQ(read_text(profile / "direct" / "pin_attempts.json"), "attempts");
  EXPECT_FALSE(fs::exists(profile / "moved-to-elevated.txt"));

  // No pairing in the administrators' folder: its PIN files still come back.
  const fs::path pins_only = m_.drive_folder("pins-only");
  write_text(pins_only / "direct" / "pin.json", "pin");
  const fs::path empty_profile = m_.drive_folder("empty-profile");
  write_text(empty_profile / "moved-to-elevated.txt", "x");
  back = move_pairing_back(pins_only, empty_profile / "streamer.json");
  ASSERT_TRUE(back) << back.error().joined();
  EXPECT_FALSE(back->moved || back->kept_existing || back->pins_left);
  EXPECT_FALSE(fs::exists(empty_profile / "streamer.json"));
  EXPECT_EQ(read_text(empty_profile / "direct" / "pin.json"), "pin");
  EXPECT_FALSE(fs::exists(empty_profile / "moved-to-elevated.txt"));

  // A pairing that does not decode is not moved back.
  write_text(pins_only / "streamer.json", "not json");
  back = move_pairing_back(pins_only, m_.drive_folder("third") / "streamer.json");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().chain().front(), "parsing " + (pins_only / "streamer.json").string());
}

TEST_F(ElevatedAutostart, RefusedOutsideProgramFilesChangingNothing) {
  write_text(pairing_, kPairing);
  const fs::path in_profile =
      m_.drive_folder("Users/kv-user/AppData/Local/Programs/Kestrovan") / "KestrovanAgent.exe";
  const fs::path on_c = m_.drive_folder("Tools") / "KestrovanAgent.exe";
  struct Case {
    fs::path program;
    std::string starts;
  };
  const Case cases[] = {
      {in_profile, "--elevated would run " + in_profile.string() +
                       " with the highest privileges at every logon, from a folder this user can "
                       "change: any program running as this user could replace it"},
      {on_c,
       "--elevated runs the program with the highest privileges at every logon, so it must "
       "be where only an administrator can change it; " +
           on_c.string() + " is not under Program Files (elsewhere, a folder on C:\\ for one"},
  };
  for (const auto& c : cases) {
    AutostartOptions options = options_;
    options.program = c.program;
    auto done = install_autostart(options, true);
    ASSERT_FALSE(done) << c.program;
    EXPECT_TRUE(done.error().joined().starts_with(c.starts)) << done.error().joined();
    EXPECT_TRUE(done.error().joined().ends_with(
        "Put the program under Program Files (as an administrator) and run install-autostart "
        "--elevated from there"));
  }
  // A folder on the way that others may change, or a link, refuses as well.
  const fs::path kestrovan = program_.parent_path();
  ASSERT_EQ(::chmod(kestrovan.c_str(), 0777), 0);
  auto done = install_autostart(options_, true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain().front(),
            "--elevated runs " + program_.string() +
                " with the highest privileges at every logon, so only an administrator may "
                "change it and the folders it lies in");
  EXPECT_NE(done.error().joined().find("may be changed by others than administrators"),
            std::string::npos)
      << done.error().joined();
  ASSERT_EQ(::chmod(kestrovan.c_str(), 0755), 0);
  const fs::path linked = m_.drive_folder("Program Files") / "Linked";
  fs::create_directory_symlink(kestrovan, linked);
  AutostartOptions through_link = options_;
  through_link.program = linked / "KestrovanAgent.exe";
  done = install_autostart(through_link, true);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().joined().find("is a link"), std::string::npos) << done.error().joined();

  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(task_registered());
  EXPECT_EQ(read_text(pairing_), kPairing);
  EXPECT_FALSE(fs::exists(marker()));
}

// The whole road: the pairing and PIN files move, the task is registered, the Run values go;
// uninstall-autostart as an administrator brings everything back.
TEST_F(ElevatedAutostart, MovesThePairingAndBringsItBack) {
  write_text(pairing_, kPairing);
  write_text(user_ / "direct" / "pin.json", "pin");
  write_text(user_ / "direct" / "pin_reminded", "1");
  write_text(user_ / "streamer.toml", "[apps]\n");
  // A stale PIN file in the administrators' folder from before.
  write_text(folder_ / "direct" / "pin_phones.json", "stale");
  ASSERT_TRUE(write_run_value("old"));

  auto done = install_autostart(options_, true);
  ASSERT_TRUE(done) << done.error().joined();
  EXPECT_EQ(*done,
            "The streamer starts at logon with the highest privileges you have (scheduled task \"" +
                kTaskName + "\"). Its settings and log are in " + folder_.string() +
                ", which only administrators may change.\nMoved this PC's pairing (Den PC on "
                "https://hub.test) to " +
                folder_.string() + ".\n" + (user_ / "streamer.toml").string() +
                " is not read when Kestrovan runs with administrator rights; if it is wanted, an "
                "administrator checks it and copies it to " +
                (folder_ / "streamer.toml").string() + ".");
  EXPECT_TRUE(task_registered());
  EXPECT_TRUE(task().value("highest", false));
  const std::string xml = task().value("xml", std::string());
  EXPECT_NE(xml.find("--protected-state"), std::string::npos);
  EXPECT_NE(xml.find((folder_ / "streamer.log").string()), std::string::npos);
  EXPECT_EQ(read_text(folder_ / "streamer.json"), kPairing);
  EXPECT_EQ(read_text(folder_ / "direct" / "pin.json"), "pin");
  EXPECT_EQ(read_text(folder_ / "direct" / "pin_reminded"), "1");
  EXPECT_FALSE(fs::exists(folder_ / "direct" / "pin_phones.json"));
  EXPECT_FALSE(fs::exists(pairing_));
  EXPECT_FALSE(fs::exists(user_ / "direct" / "pin.json"));
  EXPECT_TRUE(fs::exists(user_ / "streamer.toml"));
  EXPECT_EQ(read_text(marker()), elevated_marker_text(folder_));
  EXPECT_FALSE(read_run_value());

  // Once more with nothing left in the profile: the pairing already there is kept.
  done = install_autostart(options_, true);
  ASSERT_TRUE(done) << done.error().joined();
  EXPECT_NE(done->find("Kept the pairing already in " + folder_.string() + "."), std::string::npos);
  EXPECT_EQ(read_text(folder_ / "streamer.json"), kPairing);

  auto undone = uninstall_autostart();
  ASSERT_TRUE(undone) << undone.error().joined();
  EXPECT_EQ(*undone,
            "The streamer no longer starts at logon.\nMoved this PC's pairing (Den PC on "
            "https://hub.test) to " +
                user_.string() + ".\nRemoved " + folder_.string() + ".");
  EXPECT_FALSE(task_registered());
  EXPECT_EQ(read_text(pairing_), kPairing);
  EXPECT_EQ(read_text(user_ / "direct" / "pin.json"), "pin");
  EXPECT_EQ(read_text(user_ / "direct" / "pin_reminded"), "1");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(folder_));
}

// A failed registration takes the move back: the pairing and PIN files stay in the profile, the
// administrators' folder and the marker go.
TEST_F(ElevatedAutostart, AFailedRegistrationUndoesTheMove) {
  write_text(pairing_, kPairing);
  write_text(user_ / "direct" / "pin.json", "pin");
  m_.fault({.point = "tasks.register_sddl", .error = 0x80070005});
  auto done = install_autostart(options_, true);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().joined().starts_with("could not create the scheduled task"))
      << done.error().joined();
  EXPECT_EQ(read_text(pairing_), kPairing);
  EXPECT_EQ(read_text(user_ / "direct" / "pin.json"), "pin");
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(fs::exists(marker()));

  // Without a pairing: the PIN files copied in go again, the user's stay.
  fs::remove(pairing_);
  done = install_autostart(options_, true);
  ASSERT_FALSE(done);
  EXPECT_EQ(read_text(user_ / "direct" / "pin.json"), "pin");
  EXPECT_FALSE(fs::exists(folder_ / "direct" / "pin.json"));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(task_registered());
}

// Ended after the copy and the marker, before the task: the user's files are all there, so
// uninstall-autostart keeps them and clears the rest, and install-autostart --elevated completes.
TEST_F(ElevatedAutostart, AnInterruptedMoveCompletesNextTime) {
  write_text(pairing_, kPairing);
  write_text(user_ / "direct" / "pin.json", "pin");
  write_text(folder_ / "streamer.json", kPairing);
  write_text(folder_ / "direct" / "pin.json", "pin");
  write_text(marker(), elevated_marker_text(folder_));
  auto undone = uninstall_autostart();
  ASSERT_TRUE(undone) << undone.error().joined();
  EXPECT_EQ(*undone, "The streamer was not set to start at logon.\nKept the pairing already in " +
                         user_.string() + ".\nRemoved " + folder_.string() + ".");
  EXPECT_EQ(read_text(pairing_), kPairing);
  EXPECT_EQ(read_text(user_ / "direct" / "pin.json"), "pin");
  EXPECT_FALSE(fs::exists(marker()));

  write_text(folder_ / "streamer.json", kPairing);
  write_text(folder_ / "direct" / "pin_phones.json", "stale");
  write_text(marker(), elevated_marker_text(folder_));
  auto done = install_autostart(options_, true);
  ASSERT_TRUE(done) << done.error().joined();
  EXPECT_TRUE(task_registered());
  EXPECT_FALSE(fs::exists(pairing_));
  EXPECT_EQ(read_text(folder_ / "direct" / "pin.json"), "pin");
  EXPECT_FALSE(fs::exists(folder_ / "direct" / "pin_phones.json"));
}

TEST_F(ElevatedAutostart, ABadPairingEndsTheMoveBeforeAnyCopy) {
  struct Case {
    std::string text;
    std::string context;
  };
  std::string bad_server = kPairing;
  bad_server.replace(bad_server.find("https://hub.test"), 16, "hub test");
  const Case cases[] = {{"{\"server\":", "parsing " + pairing_.string()},
                        {bad_server, "the server in " + pairing_.string()}};
  for (const auto& c : cases) {
    write_text(pairing_, c.text);
    write_text(user_ / "direct" / "pin.json", "pin");
    auto done = install_autostart(options_, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain().front(), c.context);
    EXPECT_FALSE(fs::exists(folder_ / "streamer.json"));
    EXPECT_FALSE(fs::exists(folder_ / "direct" / "pin.json"));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(read_text(pairing_), c.text);
    EXPECT_FALSE(task_registered());
  }
}

// The per-user autostart brings a moved pairing back; without the administrators' folder a
// leftover marker goes.
TEST_F(ElevatedAutostart, MoveBackFromThePerUserAutostart) {
  write_text(folder_ / "streamer.json", kPairing);
  write_text(folder_ / "direct" / "pin_attempts.json", "2");
  write_text(marker(), elevated_marker_text(folder_));
  EXPECT_EQ(move_state_back_from_elevated({}),
            (std::vector<std::string>{
                "Moved this PC's pairing (Den PC on https://hub.test) to " + user_.string() + ".",
                "Removed " + folder_.string() + "."}));
  EXPECT_EQ(read_text(user_ / "direct" / "pin_attempts.json"), "2");
  write_text(marker(), "x");
  EXPECT_TRUE(move_state_back_from_elevated({}).empty());
  EXPECT_FALSE(fs::exists(marker()));

  // A pairing that cannot be moved back stays with its folder.
  write_text(folder_ / "streamer.json", "not json");
  fs::remove(pairing_);
  RecordedLog log;
  const auto lines = move_state_back_from_elevated({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("The pairing in " + folder_.string() +
                                   " could not be moved back (parsing "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); the folder stays."));
  EXPECT_TRUE(fs::exists(folder_ / "streamer.json"));
}

}  // namespace
}  // namespace kestrovan::install
