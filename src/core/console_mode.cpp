#include "core/console_mode.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "core/process_snapshot.h"
#include "platform/window_queries.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/services.h"
#include "platform/standard_input.h"

namespace kestrovan::core {
namespace {

using platform::console_mode_bit::kExtendedFlags;
using platform::console_mode_bit::kQuickEdit;

constexpr auto kHoldStep = std::chrono::milliseconds(50);

Error console_error(const platform::SysError& cause, std::string context) {
  return Error(cause.text).with_context(std::move(context));
}

// The parent whose console is tried when the process has none of its own: only a parent that
// started no later than the process, so that a reused id never leads to an unrelated process.
std::optional<uint32_t> console_parent_of(uint32_t pid) {
  std::optional<uint32_t> parent;
  for (const auto& [id, parent_id] : process_parent_pairs()) {
    if (id == pid) {
      parent = parent_id;
      break;
    }
  }
  if (!parent || *parent == 0)
    return std::nullopt;
  const uint64_t child_start = process_start_time(pid);
  const uint64_t parent_start = process_start_time(*parent);
  if (child_start == 0 || parent_start == 0 || parent_start > child_start)
    return std::nullopt;
  return parent;
}

void attach_to_console_of(platform::Console& console, uint32_t pid) {
  if (console.attach_to(pid))
    return;
  const auto parent = console_parent_of(pid);
  if (!parent)
    throw Error("the window's process has no console, and no parent to try");
  auto attached = console.attach_to(*parent);
  if (!attached)
    throw console_error(
        attached.error(),
        fmt::format("attaching to the console of {} or its parent {}", pid, *parent));
}

// Keeps QuickEdit off until standard input ends (then the mode found first comes back) or the
// console goes away (then nothing is restored).
void hold_quick_edit_off(platform::Console& console, uint32_t mode_before) {
  // Shared with the reader thread, which outlives this call when the console goes first.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread([stop] {
    auto& input = platform::standard_input();
    for (;;) {
      auto line = input.read_line();
      if (!line || !*line)
        break;
    }
    stop->store(true);
  }).detach();
  auto& clock = platform::clock();
  for (;;) {
    if (stop->load()) {
      (void)console.set_input_mode(mode_before);
      return;
    }
    const auto current = console.input_mode();
    if (!current)
      return;
    if ((*current & kQuickEdit) != 0)
      (void)console.set_input_mode(quick_edit_off_mode(*current));
    clock.sleep_for(kHoldStep);
  }
}

}  // namespace

uint32_t quick_edit_off_mode(uint32_t mode) {
  return (mode & ~(kQuickEdit | kExtendedFlags)) | kExtendedFlags;
}

uint32_t console_mode_command(const cmd::ConsoleMode& options) {
  auto& console = platform::console();
  (void)console.detach();
  attach_to_console_of(console, options.pid);
  // Closes the input and leaves the console on every way out, failures included.
  struct Release {
    platform::Console& console;
    ~Release() {
      console.close_input();
      (void)console.detach();
    }
  } release{console};

  if (auto opened = console.open_input(); !opened)
    throw console_error(opened.error(), "opening the console's input");
  const auto read = console.input_mode();
  if (!read)
    throw console_error(read.error(), "reading the console mode");
  const uint32_t mode_before = *read;

  uint32_t wanted = mode_before;
  if (options.restore)
    wanted = *options.restore;
  else if (options.quick_edit_off || options.hold_quick_edit_off)
    wanted = quick_edit_off_mode(mode_before);
  if (auto set = console.set_input_mode(wanted); !set)
    throw console_error(set.error(), "setting the console mode");

  if (options.hold_quick_edit_off)
    hold_quick_edit_off(console, mode_before);
  return mode_before;
}

std::pair<bool, std::optional<platform::WindowId>> foreground_console_window() {
  const platform::WindowId w = platform::desktop().foreground();
  if (w == 0)
    return {false, std::nullopt};
  return {platform::is_conhost_window(w), w};
}

}  // namespace kestrovan::core
