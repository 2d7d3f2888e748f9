// The sessions family on the simulated machine (session.json under the machine root):
//   {"console_session":1,"locked":false,"input_desktop":"Default","cover":null,"uac":false,
//    "screensaver":false}
// "input_desktop" is "Default", "Winlogon" (the secure desktop) or "Screen-saver". While Winlogon
// has the input, a process that is not LocalSystem cannot open the input desktop. Each thread
// starts on Default and moves with set_thread_desktop. Fault points: sessions.info (the lock
// state cannot be read: "error"; or the information comes back shaped by the fields "bytes",
// "level" and "flags"), sessions.input_desktop (the input desktop cannot be opened:
// "error"; or, with "name_error", its name cannot be read), sessions.execution_state (setting the
// execution state fails). Each process's execution state is kept under "execution_states", by
// pid: the flags its last thread to set a continuous state holds.
//
// The session changes a test or kestrovan-sim makes:
// - lock(cover): locked; with the cover a LockApp.exe phantom's topmost window over the primary
//   monitor is in front on Default, without it the secure desktop has the input at once;
// - Space pressed in the console session while the cover is in front lifts it: the cover's
//   window closes and the secure desktop has the input;
// - unlock(): Default has the input, the cover and any UAC prompt are gone;
// - uac(on): consent.exe runs in the console session and the secure desktop has the input; off
//   ends it (the input goes back where the lock state says);
// - screensaver(on): the screen saver's desktop has the input; off (or any mouse move) ends it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/outcome.h"
#include "platform/sessions.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

inline constexpr uint32_t kLockAppPid = 0x4000F000;
inline constexpr uint32_t kConsentPid = 0x4000F001;
// The lock screen app's image, as its process reports it.
inline constexpr const char* kLockAppImage =
    "C:\\Windows\\SystemApps\\Microsoft.LockApp_cw5n1h2txyewy\\LockApp.exe";

class SimSessions final : public Sessions {
 public:
  explicit SimSessions(std::filesystem::path root);
  uint32_t console_session() override;
  Outcome<uint32_t> session_of(uint32_t pid) override;
  Outcome<bool> lock_state(uint32_t session) override;
  Outcome<SessionInfoEx> session_info_ex(uint32_t session) override;
  Outcome<std::unique_ptr<DesktopHandle>> open_input_desktop(uint32_t access) override;
  std::string thread_desktop() override;
  Outcome<void> set_thread_desktop(DesktopHandle& desktop) override;
  uint32_t set_execution_state(uint32_t flags) override;

 private:
  std::filesystem::path root_;
  CachedJsonFile session_;
  CachedJsonFile processes_;
};

// The desktop the calling thread is on (where the process's threads start until it moves).
std::string current_thread_desktop();
// Where this process's threads start: the desktop of "station\\desktop" ("winsta0\\winlogon"), as
// the process's start named it. Called before the process starts other threads.
void set_process_start_desktop(std::string_view station_and_desktop);
// Whether this process runs as LocalSystem (the installed tokens family says so).
bool self_is_local_system();
// The input desktop session.json names ("Default" when it names none).
std::string session_input_desktop(CachedJsonFile& session);

// The execution state session.json holds for the process; none when it never set one.
std::optional<uint32_t> recorded_execution_state(const std::filesystem::path& root, uint32_t pid);

// Session changes (see above), each under the root lock.
Outcome<void> lock_session(const std::filesystem::path& root, bool cover);
Outcome<void> unlock_session(const std::filesystem::path& root);
// The cover goes and the secure desktop has the input; nothing while no cover is up.
Outcome<void> lift_lock_cover(const std::filesystem::path& root);
Outcome<void> set_uac(const std::filesystem::path& root, bool on);
Outcome<void> set_screensaver(const std::filesystem::path& root, bool on);

}  // namespace kestrovan::platform::sim
