#include "lock/lock_prepare.h"

#include <fmt/format.h>
#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "lock/lock_checks.h"
#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/machine.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sessions.h"

namespace kestrovan::lock {

// The two hand-offs between the caller and "lock-display": the ready value (one bool, set once)
// and the release (set when the guard goes, or when the caller stopped waiting).
struct LockDisplayLink {
  std::mutex mutex;
  std::condition_variable released_cv;
  std::condition_variable done_cv;
  std::optional<bool> ready;  // guarded by mutex
  bool released = false;      // guarded by mutex
  bool done = false;          // guarded by mutex: the thread has put the previous state back
};

namespace {

using namespace std::chrono_literals;

constexpr auto kDisplayReadyWait = 1s;
constexpr auto kCoverWait = 2s;
constexpr auto kPrepareStep = 20ms;
constexpr auto kDisplayRestoreWait = 1s;

LockError prepare_os_error(std::string_view call, const platform::SysError& e) {
  return LockError::system(e).with_context(std::string(call));
}

// The session is locked and shows no UAC prompt, and is the console's: `changed` names the
// console failure.
LockResult<void> locked_console_session(uint32_t session, std::string_view changed) {
  auto locked = session_lock_state(session);
  if (!locked)
    return Err{std::move(locked.error())};
  if (!*locked)
    return lock_fail(kSessionNotLocked);
  if (auto uac = uac_prompt_present(session); !uac)
    return uac;
  if (platform::sessions().console_session() != session)
    return lock_fail(changed);
  return {};
}

void name_lock_display_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
}

}  // namespace

DisplayRequirementGuard& DisplayRequirementGuard::operator=(
    DisplayRequirementGuard&& other) noexcept {
  if (this != &other) {
    release();
    link_ = std::move(other.link_);
  }
  return *this;
}

void DisplayRequirementGuard::release() {
  if (!link_)
    return;
  {
    std::unique_lock lock(link_->mutex);
    link_->released = true;
    link_->released_cv.notify_all();
    // The previous state is back (or the thread never held one) before the release returns:
    // a short wait, as the thread has only one call left to make.
    link_->done_cv.wait_for(lock, kDisplayRestoreWait, [&] { return link_->done; });
  }
  link_.reset();
}

void lock_display_thread(std::shared_ptr<LockDisplayLink> link) {
  auto& sessions = platform::sessions();
  const uint32_t previous = sessions.set_execution_state(platform::win::kEsContinuous |
                                                         platform::win::kEsDisplayRequired);
  std::unique_lock lock(link->mutex);
  link->ready = previous != 0;
  if (previous != 0) {
    link->released_cv.wait(lock, [&] { return link->released; });
    lock.unlock();
    const bool restored =
        sessions.set_execution_state(previous | platform::win::kEsContinuous) != 0;
    KLOG_INFO(kLockPrepareTarget, "lock display requirement released", {"restored", restored});
    lock.lock();
  }
  link->done = true;
  link->done_cv.notify_all();
}

LockResult<DisplayRequirementGuard> lock_display_and_cover(uint32_t session) {
  if (auto ok = locked_console_session(session, kNotConsoleSession); !ok)
    return Err{std::move(ok.error())};

  auto link = std::make_shared<LockDisplayLink>();
  try {
    std::thread([link] {
      name_lock_display_thread("lock-display");
      lock_display_thread(link);
    }).detach();
  } catch (const std::system_error& e) {
    return lock_fail(e.what());
  }
  // From here on the guard releases the requirement on every way out, also one the thread sets
  // only after the wait has given up.
  DisplayRequirementGuard guard(link);
  auto& clock = platform::clock();
  const auto ready_deadline = clock.steady_now() + kDisplayReadyWait;
  std::optional<bool> ready;
  for (;;) {
    {
      std::lock_guard lock(link->mutex);
      ready = link->ready;
    }
    if (ready || clock.steady_now() >= ready_deadline)
      break;
    clock.sleep_for(kPrepareStep);
  }
  if (!ready.value_or(false))
    return lock_fail(kDisplayRequirementFailed);
  KLOG_INFO(kLockPrepareTarget, "lock display requirement active");

  const auto deadline = clock.steady_now() + kCoverWait;
  bool key_sent = false;
  for (;;) {
    if (auto ok = locked_console_session(session, kConsoleSessionChanged); !ok)
      return Err{std::move(ok.error())};
    auto winlogon = input_desktop_is_winlogon();
    if (!winlogon)
      return Err{std::move(winlogon.error())};
    if (*winlogon)
      return guard;
    if (!key_sent) {
      auto sent = prepare_lock_cover(session);
      if (!sent)
        return Err{std::move(sent.error())};
      key_sent = *sent;
    }
    if (clock.steady_now() >= deadline)
      return lock_fail(kCoverDidNotYield);
    clock.sleep_for(kPrepareStep);
  }
}

LockResult<std::string> lock_app_path() {
  auto& machine = platform::machine();
  auto windows = machine.known_folder(platform::KnownFolder::Windows);
  if (!windows)
    return Err{prepare_os_error("SHGetKnownFolderPath", windows.error())};
  std::string path = machine.windows_path(*windows);
  if (!is_valid_utf8(path))
    return lock_fail("the Windows folder's path is not text");
  if (path.empty() || (path.back() != '\\' && path.back() != '/'))
    path += '\\';
  path += kLockAppBelowWindows;
  return path;
}

LockResult<bool> prepare_lock_cover(uint32_t session) {
  if (auto ok = locked_console_session(session, kConsoleSessionChanged); !ok)
    return Err{std::move(ok.error())};
  if (!ascii_iequal(platform::sessions().thread_desktop(), "default"))
    return lock_fail(kNotAgentDesktop);
  auto lock_app = lock_app_path();
  if (!lock_app)
    return Err{std::move(lock_app.error())};
  auto in_front = foreground_is_program(session, *lock_app);
  if (!in_front)
    return Err{std::move(in_front.error())};
  if (!*in_front)
    return false;
  // Once more right before the key: the screen may have changed while we looked.
  if (auto ok = locked_console_session(session, kConsoleSessionChanged); !ok)
    return Err{std::move(ok.error())};
  in_front = foreground_is_program(session, *lock_app);
  if (!in_front)
    return Err{std::move(in_front.error())};
  if (!*in_front)
    return false;
  if (auto sent = send_lock_cover_key(); !sent)
    return Err{std::move(sent.error())};
  KLOG_INFO(kLockPrepareTarget, "verified Windows lock cover preparation key accepted");
  return true;
}

LockResult<void> prepare_lock_cover_if_needed(uint32_t session) {
  auto locked = session_lock_state(session);
  if (!locked)
    return Err{std::move(locked.error())};
  if (!*locked)
    return {};
  auto winlogon = input_desktop_is_winlogon();
  if (!winlogon)
    return Err{std::move(winlogon.error())};
  if (*winlogon)
    return {};
  auto sent = prepare_lock_cover(session);
  if (!sent)
    return Err{std::move(sent.error())};
  return {};
}

LockResult<bool> input_desktop_is_winlogon() {
  auto desktop = platform::sessions().open_input_desktop(platform::win::kDesktopReadObjects);
  if (!desktop) {
    if (desktop.error().code == platform::win::kAccessDenied ||
        desktop.error().code == platform::win::kEAccessDenied)
      return true;
    return Err{prepare_os_error("OpenInputDesktop", desktop.error())};
  }
  auto name = desktop_name(**desktop);
  if (!name)
    return Err{std::move(name.error())};
  if (ascii_iequal(*name, "winlogon"))
    return true;
  if (ascii_iequal(*name, "default"))
    return false;
  return lock_fail(kUnsupportedCoverDesktop);
}

LockResult<std::string> desktop_name(platform::DesktopHandle& desktop) {
  auto units = desktop.name_units();
  if (!units)
    return Err{prepare_os_error("GetUserObjectInformationW", units.error())};
  const auto nul = units->find(u'\0');
  if (nul == std::u16string::npos)
    return lock_fail(kInvalidDesktopName);
  const std::u16string_view name(units->data(), nul);
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      ++i;
      continue;
    }
    if (high || (u >= 0xDC00 && u <= 0xDFFF))
      return lock_fail("the desktop's name is not valid UTF-16");
  }
  return utf16_to_utf8_lossy(name);
}

LockResult<bool> foreground_is_program(uint32_t session, std::string_view program) {
  auto& desktop = platform::desktop();
  const auto window = desktop.foreground();
  if (window == 0)
    return false;
  const auto facts = desktop.facts(window);
  if (!facts || facts->pid == 0)
    return false;
  auto its_session = platform::sessions().session_of(facts->pid);
  if (!its_session)
    return Err{prepare_os_error("ProcessIdToSessionId", its_session.error())};
  if (!is_interactive_session(*its_session))
    return lock_fail(kNotInteractive);
  if (*its_session != session)
    return false;
  // The image path is read with limited query rights.
  const auto image = platform::processes().image_path(facts->pid);
  if (!image)
    return Err{LockError::system(
        platform::SysError{platform::win::kAccessDenied, "QueryFullProcessImageNameW failed"})};
  return image->size() == program.size() && ascii_iequal(*image, program);
}

LockResult<void> send_lock_cover_key() {
  constexpr uint16_t kSpace = 0x20;
  const std::array<platform::InputRecord, 2> keys = {
      platform::KeyInput{.vk = kSpace, .scan = 0, .flags = 0},
      platform::KeyInput{.vk = kSpace, .scan = 0, .flags = platform::win::kKeyEventKeyUp},
  };
  if (platform::input().send(keys) < keys.size())
    return lock_fail(kCoverKeyNotAccepted);
  return {};
}

}  // namespace kestrovan::lock
