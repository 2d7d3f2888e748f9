// The simulated machine of the tests that run the lock service and its helper as real processes
// of the built program: the installed agent (a hard link of kestrovan-streamer in Program Files, a
// copy where a link cannot be made), and this test process playing the agent on it. The service
// the test installed is stopped and removed at its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "lock/lock_service_control.h"
#include "platform/processes.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::lock::testing {

class InstalledAgentTest : public ::testing::Test {
 protected:
  InstalledAgentTest() {
    namespace fs = std::filesystem;
    folder_ = machine_.drive_folder("Program Files/Kestrovan");
    const fs::path built = fs::path(KESTROVAN_BINARY_DIR) / "src/app/kestrovan-streamer";
    std::error_code ec;
    fs::create_hard_link(built, folder_ / "KestrovanAgent.exe", ec);
    if (ec)
      fs::copy_file(built, folder_ / "KestrovanAgent.exe");
  }
  ~InstalledAgentTest() override { (void)stop_lock_service(true); }

  // This process as the agent: the installed image, `elevated` or not, in the console session.
  void play_agent(bool elevated) {
    const uint32_t self = platform::processes().self();
    auto processes = machine_.read_json("processes.json");
    processes["overlays"].push_back(
        {{"pid", self},
         {"start", platform::processes().process_start_time(self)},
         {"image", R"(C:\Program Files\Kestrovan\KestrovanAgent.exe)"},
         {"token", {{"elevation", elevated ? "full" : "limited"}, {"session", 1}}}});
    machine_.write_json("processes.json", processes);
  }

  platform::sim::TestMachine machine_;
  std::filesystem::path folder_;
};

}  // namespace kestrovan::lock::testing
