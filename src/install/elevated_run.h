// Programs run as an administrator through UAC and waited for, and the questions and message
// boxes of setup and uninstall. Both lean on the setup window of the calling thread when there is
// one: it owns the UAC prompt and the box, and its messages keep flowing while the thread waits.
// Until a setup window is installed (SetupWindowLink) there is none: the wait is a plain one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/desktop.h"
#include "platform/processes.h"

namespace kestrovan::install {

// What asking in the setup window gives; with NoWindow the caller asks with a message box.
enum class SetupAnswer : uint8_t { No = 0, Yes = 1, NoWindow = 2 };

// What the setup window of the calling thread offers these operations.
class SetupWindowLink {
 public:
  virtual ~SetupWindowLink() = default;
  // The window this thread keeps open after an answered page; 0 for none.
  virtual platform::WindowId kept_window() = 0;
  // Waits up to `ms` for the child to end while this thread's window messages are dispatched;
  // true when it ended.
  virtual bool pump_messages_while_waiting(platform::Child& child, uint32_t ms) = 0;
  // Closes the kept window, when there is one.
  virtual void close_setup_window() = 0;
};

// Installs the setup window's link for the process; null puts back the one without a window.
// Returns the previous one (null for none). Calls under way keep the link they started with.
std::shared_ptr<SetupWindowLink> install_setup_window_link(std::shared_ptr<SetupWindowLink> link);

// Waits up to `ms` for the process to end while the setup window's messages of this thread keep
// being dispatched (a plain wait without one); true when it ended.
bool wait_pumping_messages(platform::Child& child, uint32_t ms);

// GetExitCodeProcess's code for a process that still runs.
inline constexpr uint32_t kStillActive = 259;

// Runs `program` with the parameters text as an administrator (UAC) and waits up to `limit_ms`
// for it; its exit code (kStillActive for a child still running at the limit, which is left
// running). Errors: "Windows did not run it as an administrator" over the system's error (1223
// when the prompt was declined), "no process to wait for".
Result<uint32_t, Error> run_elevated_and_wait(const std::filesystem::path& program,
                                              std::string_view parameters,
                                              uint32_t limit_ms);
Result<uint32_t, Error> run_elevated_and_wait_60s(const std::filesystem::path& program,
                                                  std::string_view parameters);

// A message box with the caption "Kestrovan" and MessageBox's flags (buttons, icon, default
// button, MB_TOPMOST), always brought to the foreground and owned by the kept setup window; the
// kept window is closed once the box is. The button pressed (IDOK 1 ... IDNO 7).
int32_t setup_message_box(std::string_view text, uint32_t flags);

// A page to ask: its question in the setup window, and its text for a message box.
struct PageQuestion {
  std::function<SetupAnswer()> ask;
  std::string text;
};
// The page's answer; without a setup window, its text in an OK/Cancel box with a question icon,
// yes for OK.
bool ask_or_message_box(PageQuestion page);

}  // namespace kestrovan::install
