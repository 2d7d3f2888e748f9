// The running session's lock watch: looks every 500 ms (while the viewer's "input" channel is
// open) whether the PC became locked and opens its lock view, keeps the lock cover out of the way
// while the lock screen is shown, opens the view again when its helper on the secure desktop
// stopped (or gives it up once the PC is unlocked), and tells the viewer whether it sees the lock
// screen. Refusals are asked again within their budgets; a spent budget ends the session.
//
// One LockWatch belongs to the session loop and is used only on the loop's task. The lock
// checks and the opening are blocking jobs its steps run off the task; a step that throws stands
// for the failure of the job itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lock/lock_error.h"
#include "media/lock_view.h"
#include "platform/clock.h"
#include "session/negotiation_setup.h"

namespace kestrovan::session {

inline constexpr std::chrono::milliseconds kLockWatchEvery{500};
inline constexpr std::chrono::seconds kLockCoverCheckEvery{1};
inline constexpr std::chrono::seconds kLockCheckPause{10};

struct LockWatchSteps {
  platform::Clock* clock = nullptr;
  // Blocking: whether the PC is locked and its lock view may be opened.
  std::function<boost::asio::awaitable<lock::LockResult<bool>>()> precheck;
  // Blocking: opens the lock view and puts it in the session's slot.
  std::function<boost::asio::awaitable<LockViewAnswer>()> open;
  // The session's lock view: shown (active), its helper stopped, and emptying its slot.
  std::function<bool()> shown;
  std::function<bool()> helper_stopped;
  std::function<void()> take;
  // The viewer's lock_screen {shown}.
  std::function<boost::asio::awaitable<void>(bool shown)> send_shown;
  // The running pipeline's next picture a keyframe; the app's window refitted to the viewport.
  std::function<void()> want_keyframe = [] {};
  std::function<void()> refit = [] {};
};

class SessionServices;

// Opening the session's lock view as a blocking job: the client the services start goes into
// `view`'s slot. Busy is told apart; a refusal gives the service's text, any other failure its
// description.
std::function<boost::asio::awaitable<LockViewAnswer>()> lock_view_open_step(
    std::shared_ptr<SessionServices> services,
    media::LockView view);

class LockWatch {
 public:
  LockWatch(LockWatchSteps steps, std::string sid);

  // One look; the session's end reason when the lock screen cannot be shown.
  boost::asio::awaitable<std::optional<std::string>> tick();

 private:
  platform::SteadyTime now() const { return steps_.clock->steady_now(); }
  boost::asio::awaitable<std::optional<std::string>> restart_helper(bool& opened);
  boost::asio::awaitable<std::optional<std::string>> check_cover();
  boost::asio::awaitable<std::optional<std::string>> check_lock();
  boost::asio::awaitable<void> report();

  LockWatchSteps steps_;
  std::string sid_;
  std::optional<platform::SteadyTime> last_attempt_;      // T1
  std::optional<platform::SteadyTime> last_cover_check_;  // T3
  LockStreak failures_;
  LockStreak busy_;
  uint32_t unlocked_readings_ = 0;
  bool last_shown_sent_ = false;
};

}  // namespace kestrovan::session
