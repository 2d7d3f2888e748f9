// Shared by the input tests: a machine on a jumping clock with the app's main window (this
// process's) at {100, 100, 900, 700} in front, the capture region on it, and the injector state
// the input thread would hold.
#pragma once

#include <string>

#include "media/input_state.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media::testing_support {

inline constexpr platform::Rect kAppFrame{100, 100, 900, 700};
inline constexpr uint32_t kOtherPid = 0x40000001;

struct InputMachine {
  InputMachine() {
    m.services().clock = std::make_unique<platform::sim::JumpClock>();
    m.add_phantom({.pid = kOtherPid, .exe = "Cover.exe"});
    app = m.open_window({.title = "app", .frame = kAppFrame});
    m.window(app).front();
    region.set(kAppFrame);
    state.app = make_app_window_test(app);
    state.region = region;
  }
  platform::sim::JumpClock& clock() {
    return static_cast<platform::sim::JumpClock&>(*m.services().clock);
  }
  // Another program's window; `more` holds further windows.json members ("visible" and
  // "placement" are set once it is open).
  platform::WindowId other(const platform::Rect& frame,
                           bool topmost = false,
                           nlohmann::json more = nlohmann::json::object()) {
    nlohmann::json later = nlohmann::json::object();
    for (const char* key : {"visible", "placement"}) {
      if (more.contains(key)) {
        later[key] = more[key];
        more.erase(key);
      }
    }
    const auto w = m.open_window(
        {.pid = kOtherPid, .title = "other", .frame = frame, .topmost = topmost, .more = more});
    if (!later.empty())
      m.window(w).set(later);
    return w;
  }
  // The injected records from `seq` on, as "key vk scan flags" / "mouse dx dy data flags".
  std::vector<std::string> records_since(uint64_t seq) const {
    std::vector<std::string> out;
    for (const auto& l : m.input_since(seq)) {
      if (l["kind"] == "key")
        out.push_back(fmt::format("key {:#x} {:#x} {}", l["vk"].get<int>(), l["scan"].get<int>(),
                                  l["flags"].get<std::string>()));
      else
        out.push_back(fmt::format("mouse {} {} {} {}", l["dx"].get<int>(), l["dy"].get<int>(),
                                  l["data"].get<int64_t>(), l["flags"].get<std::string>()));
    }
    return out;
  }
  uint64_t next_seq() const {
    const auto log = m.input_log();
    return log.empty() ? 1 : log.back()["seq"].get<uint64_t>() + 1;
  }

  platform::sim::TestMachine m;
  platform::WindowId app = 0;
  CaptureRegion region;
  InjectorState state;
};

}  // namespace kestrovan::media::testing_support
