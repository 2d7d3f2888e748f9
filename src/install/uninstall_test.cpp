#include "install/uninstall.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "install/testing/install_test_support.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::install {
namespace {

using ui::Leftover;

TEST(UninstallMachineStep, TheExitCodeTable) {
  struct Row {
    uint32_t code;
    MachineLeft left;
    std::vector<Leftover> leftovers;
  };
  const std::vector<Leftover> all{Leftover::Program, Leftover::LogonTask, Leftover::FirewallRule,
                                  Leftover::ElevatedState};
  const Row rows[] = {
      {0x5500, {}, {}},
      {0x5503, {true, true, false, false}, {Leftover::LogonTask, Leftover::FirewallRule}},
      {0x550C, {false, false, true, true}, {Leftover::Program, Leftover::ElevatedState}},
      {0x550F, kAllLeft, all},
      // Anything else (a crash, another program's code) leaves everything.
      {1, kAllLeft, all},
      {0, kAllLeft, all},
      {0x5510, kAllLeft, all},
      {0x15500, kAllLeft, all},
      {259, kAllLeft, all},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(machine_left_from_exit_code(row.code), row.left) << row.code;
    EXPECT_EQ(machine_leftovers(row.left), row.leftovers) << row.code;
  }
  for (uint32_t bits = 0; bits < 16; ++bits)
    EXPECT_EQ(machine_left_exit_code(machine_left_from_exit_code(0x5500 | bits)), 0x5500 | bits);
  EXPECT_EQ(machine_left_text({false, true, false, true}),
            "MachineLeft { task: false, firewall: true, state: false, program: true }");
  EXPECT_EQ(leftovers_text(all), "[Program, LogonTask, FirewallRule, ElevatedState]");
  EXPECT_EQ(machine_step_parameters("S-1-5-21-1-2-3-1001", 4120),
            "uninstall --quiet --machine-step --for-user S-1-5-21-1-2-3-1001 --keep-pid 4120");
}

TEST(UninstallFolderRemoval, CmdTakesOnlyNamesItCannotMisread) {
  EXPECT_EQ(
      user_folder_removal_arguments(R"(C:\Users\kv\AppData\Local\Programs\Kestrovan)"),
      R"x(/d /c "ping -n 3 127.0.0.1 >nul & rmdir /s /q "C:\Users\kv\AppData\Local\Programs\Kestrovan"")x");
  EXPECT_EQ(
      machine_folder_removal_arguments(R"(C:\Program Files\Kestrovan)"),
      R"x(/d /c "for /l %n in (1,1,600) do (rmdir /s /q "C:\Program Files\Kestrovan" 2>nul & ping -n 2 127.0.0.1 >nul & if not exist "C:\Program Files\Kestrovan" exit)")x");
  for (const char* odd : {R"(C:\Users\a"b\Kestrovan)", R"(C:\Users\100%\Kestrovan)"}) {
    EXPECT_FALSE(user_folder_removal_arguments(odd)) << odd;
    EXPECT_FALSE(machine_folder_removal_arguments(odd)) << odd;
  }
  // An ampersand or a caret is fine inside the per-user line's quotes, not in the loop's.
  for (const char* odd : {R"(C:\A&B\Kestrovan)", R"(C:\A^B\Kestrovan)"}) {
    EXPECT_TRUE(user_folder_removal_arguments(odd)) << odd;
    EXPECT_FALSE(machine_folder_removal_arguments(odd)) << odd;
  }
}

// The server's answer to the removal request, from python's http.server.
class UnregisterServer : public ::testing::Test {
 protected:
  void start(int status) {
    const std::string script =
        "import http.server,sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "  def do_DELETE(self):\n"
        "    open(sys.argv[2],'a').write(self.path+' "
        "'+self.headers.get('Authorization','')+'\\n')\n"
        "    self.send_response(int(sys.argv[1])); self.send_header('Content-Length','0');"
        " self.end_headers()\n"
        "  def log_message(self,*a): pass\n"
        "s=http.server.HTTPServer(('127.0.0.1',0),H)\n"
        "print(s.server_address[1],flush=True)\n"
        "s.handle_request()\n";
    testing::write_text(folder_.path() / "server.py", script);
    const std::string line = "/usr/bin/python3 " + (folder_.path() / "server.py").string() + " " +
                             std::to_string(status) + " " + seen_.string();
    server_ = ::popen(line.c_str(), "r");
    ASSERT_NE(server_, nullptr);
    char port[16] = {};
    ASSERT_NE(std::fgets(port, sizeof port, server_), nullptr);
    url_ = "http://127.0.0.1:" + std::string(port, std::strlen(port) - 1) + "//";
  }
  ~UnregisterServer() override {
    if (server_)
      ::pclose(server_);
  }
  std::string said() {
    ::testing::internal::CaptureStdout();
    unregister_from_server(url_, "tok-1", "Living room PC");
    return ::testing::internal::GetCapturedStdout();
  }

  platform::sim::TestMachine machine_;
  testing::ScratchFolder folder_;
  std::filesystem::path seen_ = folder_.path() / "seen.txt";
  FILE* server_ = nullptr;
  std::string url_;
};

TEST_F(UnregisterServer, TakenOffTheList) {
  start(204);
  EXPECT_EQ(said(), "Took Living room PC off its user's list on " + url_ + ".\n");
  EXPECT_EQ(testing::read_text(seen_), "/api/streamers/self Bearer tok-1\n");
}

TEST_F(UnregisterServer, AnotherStatusIsNamedWithItsPhrase) {
  start(404);
  EXPECT_EQ(said(), url_ +
                        " did not take this PC off the list (404 Not Found); its user can delete "
                        "it on the web.\n");
}

TEST_F(UnregisterServer, NoServerIsReportedAndTheUninstallGoesOn) {
  url_ = "http://127.0.0.1:1";
  const std::string out = said();
  EXPECT_TRUE(out.starts_with("Could not reach http://127.0.0.1:1 (")) << out;
  EXPECT_TRUE(out.ends_with("); the PC's user can delete it on the web.\n")) << out;
}

}  // namespace
}  // namespace kestrovan::install
