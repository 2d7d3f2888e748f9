// The simulated machine as the lock helper meets it: this process LocalSystem in console session
// 1, the session locked with the secure desktop (Winlogon) in front, and a clock that jumps to
// whatever time a wait asks for, so that seconds of capture pass in no real time. Also a log
// sink that keeps every line.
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

// Keeps every log line (all levels, all targets) while it is installed.
class LockLog final : public log::Sink {
 public:
  struct Line {
    log::Level level;
    std::string target, message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(std::string_view name) const {
      for (const auto& [n, v] : fields)
        if (n == name)
          return v;
      return "<none>";
    }
  };
  LockLog() : previous_(log::replace_sink_for_testing(this)) {}
  ~LockLog() override { log::replace_sink_for_testing(previous_); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    Line line{r.level, std::string(r.target), std::string(r.message), {}};
    for (const log::Field& f : r.fields)
      line.fields.emplace_back(std::string(f.name), f.value);
    lines_.push_back(std::move(line));
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<Line> with(std::string_view message) const {
    std::vector<Line> out;
    for (const auto& l : lines())
      if (l.message == message)
        out.push_back(l);
    return out;
  }
  size_t count(std::string_view message) const { return with(message).size(); }
  // The fields of the first line with the message, "name=value" joined by spaces.
  std::string fields_of(std::string_view message) const {
    const auto found = with(message);
    if (found.empty())
      return "<no line>";
    std::string out;
    for (const auto& [n, v] : found.front().fields)
      out += (out.empty() ? "" : " ") + n + "=" + v;
    return out;
  }

 private:
  log::Sink* previous_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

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
