// The tray's longer work, each on a thread of its own so that the window procedure returns at
// once: signing out (or pairing again) and starting the program anew, the firewall fix, the
// question whether to install the offered update, and the question whether to connect this PC
// to the account that entered the pairing code.
//
// Each kind runs at most once at a time: its busy flag is set by the starter in one exchange and
// cleared by the worker when it ends (or by the starter when the thread did not start).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/processes.h"

namespace kestrovan::ui {

// What the workers ask of the program's installation, which the tray does not link: handed over
// by the run mode before the tray starts. A member not given makes its worker report a failure.
struct TrayProgramStarts {
  // Starts the running program again without a window, with `args` after `run --tray` (the
  // pairing, settings and log files as this run has them), `folder` its working folder, and
  // KESTROVAN_REPLACING=1 in the new process's environment only.
  std::function<Result<std::unique_ptr<platform::Child>, Error>(
      const std::vector<std::string>& args,
      const std::filesystem::path& folder)>
      start_again;
  // Runs `program` with the parameters text as an administrator (UAC) and waits up to
  // `limit_ms`: its exit code.
  std::function<Result<uint32_t, Error>(const std::filesystem::path& program,
                                        std::string_view parameters,
                                        uint32_t limit_ms)>
      run_elevated;
};
// Kept once for the process (a second call changes nothing).
void set_tray_program_starts(TrayProgramStarts starts);

enum class SignOutMode : uint8_t { SignOut, PairAgain };

// What the "sign-out" thread works with, copied when it starts.
struct TraySignOutInput {
  SignOutMode mode = SignOutMode::SignOut;
  std::vector<std::string> restart_args;
  std::filesystem::path pairing_file;
  bool can_ask_server = false;  // the run mode's diagnostics context (and so its runtime) given
};

// The menu's sign-out and pair-again items: nothing without the restart options and the PIN
// context, or while a sign-out runs; otherwise the thread "sign-out" runs tray_sign_out.
void spawn_tray_sign_out(SignOutMode mode);
// Asks, ends the session, asks the server to forget the PC (sign-out only), forgets the pairing
// here, starts the program again to pair anew and sends one quit.
void tray_sign_out(const TraySignOutInput& input);
bool tray_sign_out_running();

// The firewall-fix balloon's click: "fix-firewall" run as an administrator, on the thread
// "fix-firewall".
void start_firewall_fix();
void tray_fix_firewall_thread();

// The update item and the update balloon's click: the question on the thread "update", and the
// install when the answer is yes.
void tray_update_offer();
bool tray_update_question_open();

// Asks in the setup window, within `limit`, whether to connect this PC to `owner`'s account; no
// when there is no window to ask in.
bool tray_ask_connect(const std::string& owner, std::chrono::nanoseconds limit);

}  // namespace kestrovan::ui
