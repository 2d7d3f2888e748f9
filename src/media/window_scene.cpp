#include "media/window_scene.h"

#include <algorithm>

#include "base/ascii.h"
#include "media/input_desktop.h"
#include "media/lock_checks.h"
#include "media/window_capture.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sessions.h"

namespace kestrovan::media {
namespace {

Error fail(std::string_view text) {
  return Error(std::string(text));
}

}  // namespace

Error pc_locked() {
  return fail(kPcLocked);
}

bool is_pc_locked(const Error& e) {
  const auto& chain = e.chain();
  return std::find(chain.begin(), chain.end(), kPcLocked) != chain.end();
}

SceneResult<void> check_window_capture_context(const SceneIdentity& scene) {
  auto& sessions = platform::sessions();
  const uint32_t self = platform::processes().self();
  auto system = token_identity(self);
  if (!system)
    return Err{std::move(system).error()};
  if (*system)
    return Err{fail("ordinary capture requires user")};

  const uint32_t console = sessions.console_session();
  if (console != scene.session_id)
    return Err{fail("window capture session changed")};
  auto own = sessions.session_of(self);
  if (!own)
    return Err{capture_error("ProcessIdToSessionId", own.error())};
  if (!is_interactive_session(*own))
    return Err{fail(kNotInteractive)};
  if (*own != console)
    return Err{fail("window capture session changed")};

  auto locked = session_lock_state(console);
  if (!locked)
    return Err{std::move(locked).error()};
  if (*locked || check_input_desktop())
    return Err{pc_locked()};
  if (auto uac = uac_prompt_present(console); !uac)
    return uac;

  {
    // Closed at the end of the block, whatever the answer.
    auto input = sessions.open_input_desktop(platform::win::kDesktopReadObjects);
    if (!input)
      return Err{capture_error("OpenInputDesktop", input.error())};
    auto units = (*input)->name_units();
    if (!units)
      return Err{capture_error("GetUserObjectInformationW", units.error())};
    if (units->substr(0, 64).find(u'\0') == std::u16string::npos)
      return Err{fail("invalid desktop name")};
    if (!ascii_iequal(desktop_name_from_units(*units), "Default"))
      return Err{fail("ordinary capture desktop changed")};
  }

  auto& desktop = platform::desktop();
  const auto facts =
      desktop.is_window(scene.main_window) ? desktop.facts(scene.main_window) : std::nullopt;
  if (!facts || facts->pid != scene.pid)
    return Err{fail("selected window identity changed")};
  auto window_session = require_interactive_session(scene.pid);
  if (!window_session)
    return Err{std::move(window_session).error()};
  if (*window_session != console)
    return Err{fail("selected window identity changed")};
  return {};
}

}  // namespace kestrovan::media
