// The shell family: message boxes, programs started elevated through UAC, programs the shell
// (Explorer) starts itself, and Store apps started by their AppUserModelID. The notification
// area and the rest come with the UI.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/outcome.h"
#include "platform/processes.h"

namespace kestrovan::platform {

enum class BoxButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };
enum class BoxIcon { None, Information, Warning, Error, Question };

// The button pressed, with the Windows numbers (IDOK 1 ... IDNO 7).
enum class Answer : int32_t {
  Ok = 1,
  Cancel = 2,
  Abort = 3,
  Retry = 4,
  Ignore = 5,
  Yes = 6,
  No = 7
};

struct BoxStyle {
  BoxButtons buttons = BoxButtons::Ok;
  BoxIcon icon = BoxIcon::None;
  int default_button = 0;  // 0-based index among the buttons
  bool topmost = false;
  bool set_foreground = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Shows a modal message box and blocks the calling thread until it is closed. `owner` is a
  // window handle, 0 for none.
  virtual Answer message_box(uint64_t owner,
                             std::string_view text,
                             std::string_view title,
                             const BoxStyle& style) = 0;

  // ShellExecuteW with the verb "open" and SW_SHOWNORMAL: opens a file or an address with the
  // program the user chose for it. The error carries ShellExecuteW's result (32 or less).
  virtual Outcome<void> open(std::string_view target) = 0;

  // ShellExecuteEx with the verb "runas": starts `program` (a file, not searched for) with the
  // parameters text as an administrator, through the UAC prompt when one is needed; the working
  // folder is this process's own when none. 1223 when the prompt is declined; 2 or 3 when the
  // program or its folder is missing.
  virtual Outcome<std::unique_ptr<Child>> run_elevated(
      const std::filesystem::path& program,
      std::string_view parameters,
      const std::optional<std::filesystem::path>& cwd) = 0;

  // Has the shell of this session start `program` with the arguments text in the working
  // folder (its ShellExecute with the verb "open"), as if the user started it: the program runs
  // with the shell's identity, the shell's process as its parent. Gives nothing of the started
  // process. Fails with 0x80004005 (E_FAIL) when the session has no shell, else with the error of
  // the start.
  virtual Outcome<> execute_via_explorer(const std::filesystem::path& program,
                                         std::string_view arguments,
                                         const std::optional<std::filesystem::path>& cwd) = 0;

  // Has the application activation manager start the Store app `aumid` with the arguments text,
  // and gives the process id of the app's process (which may have been running already: the
  // package's process is then activated again). The errors carry the HRESULT under the texts
  // "no application activation manager" (the manager cannot be had) and "the activation manager
  // did not start it".
  virtual Outcome<uint32_t> activate_store_app(std::string_view aumid,
                                               std::string_view arguments) = 0;
};

}  // namespace kestrovan::platform
