#include "media/input_desktop.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/process_snapshot.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/services.h"
#include "platform/sessions.h"

namespace kestrovan::media {
namespace {

constexpr std::string_view kTarget = "kestrovan_streamer::platform::windows::desktop";
constexpr size_t kNameUnits = 64;  // a 128-byte buffer
constexpr int32_t kTouchPixels = 24;
constexpr std::chrono::seconds kTouchSpacing{2};

// The two process-wide values, each behind its own mutex; never held together.
std::mutex g_name_mutex;
std::optional<std::string> g_last_name;  // guarded by g_name_mutex
std::mutex g_touch_mutex;
std::optional<platform::SteadyTime> g_last_touch;  // guarded by g_touch_mutex

void note_desktop(const std::string& name, bool locked) {
  std::lock_guard lock(g_name_mutex);
  if (g_last_name == name)
    return;
  KLOG_INFO(kTarget, "the desktop with the keyboard is now", {"desktop", name}, {"locked", locked});
  g_last_name = name;
}

// Whether a touch is due now; when it is, records now as the touch.
bool take_touch_turn() {
  std::lock_guard lock(g_touch_mutex);
  const auto now = platform::clock().steady_now();
  if (g_last_touch &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *g_last_touch) < kTouchSpacing)
    return false;
  g_last_touch = now;
  return true;
}

// Runs the "end-screen-saver" thread and waits for it; 0 when it cannot start or fails.
uint32_t touch_the_screen_saver() {
  try {
    std::packaged_task<uint32_t()> task([] {
      pthread_setname_np(pthread_self(), "end-screen-saver");
      return end_screen_saver_thread();
    });
    auto result = task.get_future();
    std::thread(std::move(task)).join();
    return result.get();
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::string desktop_name_from_units(std::u16string_view units) {
  units = units.substr(0, kNameUnits);
  if (const auto nul = units.find(u'\0'); nul != std::u16string_view::npos)
    units = units.substr(0, nul);
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out,
                  0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, U'\uFFFD');
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

bool check_input_desktop() {
  auto& desktop = platform::desktop();
  const platform::WindowId front = desktop.foreground();
  if (front != 0) {
    if (const auto facts = desktop.facts(front)) {
      const auto exe = core::process_exe_name(facts->pid);
      if (exe && ascii_iequal(*exe, "LockApp.exe"))
        return true;
    }
  }
  // An input desktop this process cannot open or name is one it cannot see into: locked.
  auto input = platform::sessions().open_input_desktop(platform::win::kDesktopReadObjects);
  if (!input)
    return true;
  auto units = (*input)->name_units();
  input->reset();  // closed; a failure to close would be ignored
  if (!units)
    return true;
  const std::string name = desktop_name_from_units(*units);
  const bool locked = core::desktop_counts_as_locked(name);
  note_desktop(name, locked);
  if (ascii_iequal(name, "Screen-saver") && take_touch_turn()) {
    const uint32_t sent = touch_the_screen_saver();
    KLOG_INFO(kTarget, "the screen saver is up: a touch of the mouse to end it", {"sent", sent});
  }
  return locked;
}

uint32_t end_screen_saver_thread() {
  auto& sessions = platform::sessions();
  auto desktop =
      sessions.open_input_desktop(platform::win::kGenericAll | platform::win::kDesktopReadObjects);
  if (!desktop) {
    KLOG_INFO(kTarget, "cannot open the screen saver's desktop: " + desktop.error().text);
    return 0;
  }
  if (auto joined = sessions.set_thread_desktop(**desktop); !joined)
    KLOG_INFO(kTarget, "cannot join the screen saver's desktop: " + joined.error().text);
  using platform::MouseInput;
  const platform::InputRecord moves[] = {
      MouseInput{.dx = kTouchPixels, .dy = 0, .flags = platform::win::kMouseEventMove},
      MouseInput{.dx = -kTouchPixels, .dy = 0, .flags = platform::win::kMouseEventMove},
  };
  return platform::input().send(moves);
}

void reset_input_desktop_state_for_testing() {
  {
    std::lock_guard lock(g_name_mutex);
    g_last_name.reset();
  }
  std::lock_guard lock(g_touch_mutex);
  g_last_touch.reset();
}

}  // namespace kestrovan::media
