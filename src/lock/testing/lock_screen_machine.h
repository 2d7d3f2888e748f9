// The simulated machine as the lock helper meets it: this process LocalSystem in console session
// 1, the session locked with the secure desktop (Winlogon) in front, and a clock that jumps to
// whatever time a wait asks for, so that seconds of capture pass in no real time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "lock/lock_checks.h"
#include "lock/lock_frame.h"
#include "lock/lock_gdi.h"
#include "platform/image.h"
#include "platform/services.h"
#include "platform/sim/compose.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::lock::testing {

// "picture", "none", or the failure's text.
inline std::string step_outcome(const LockCaptureStep& step) {
  if (step)
    return *step ? "picture" : "none";
  return step.error().joined();
}

inline platform::Image image_of(const LockFrame& frame) {
  return platform::Image{frame.width, frame.height, frame.width * 4, frame.pixels};
}

class LockScreenMachine {
 public:
  LockScreenMachine() {
    auto clock = std::make_unique<platform::sim::JumpClock>();
    clock_ = clock.get();
    machine.services().clock = std::move(clock);
    machine.update_machine([](nlohmann::json& j) {
      j["identity"] = {{"local_system", true}, {"session", 1}};
    });
    machine.lock(false);
  }

  platform::sim::JumpClock& clock() { return *clock_; }
  platform::SteadyTime now() const { return clock_->steady_now(); }

  // session.json members the secure desktop's picture goes by.
  void set_session(const std::string& name, const nlohmann::json& value) {
    auto session = machine.read_json("session.json");
    session[name] = value;
    machine.write_json("session.json", session);
  }
  // The whole secure desktop in one colour ("RRGGBB"), or its own picture again.
  void set_secure_uniform(std::optional<std::string> rgb) {
    set_session("secure_uniform", rgb ? nlohmann::json(*rgb) : nlohmann::json());
  }

  // The secure desktop's frame number now.
  uint32_t secure_frame() const {
    return platform::sim::secure_look(machine.read_json("session.json"),
                                      platform::sim::machine_now_ms())
        .frame;
  }

  // Runs `body` on a new thread attached to the Winlogon desktop, as the helper's threads are.
  void on_winlogon(const std::function<void()>& body, bool for_input = false) {
    std::thread([&] {
      auto desktop = attach_to_winlogon_desktop(1, for_input);
      ASSERT_TRUE(desktop) << desktop.error().joined();
      body();
    }).join();
  }

  platform::sim::TestMachine machine;

 private:
  platform::sim::JumpClock* clock_ = nullptr;
};

}  // namespace kestrovan::lock::testing
