// The pieces of a session's set-up before its peer connection exists: the settings block and
// bind addresses the connection is built with, the "offering" line, the lock branch (the PC is
// locked as the session starts: its lock screen is asked for, with retries) and the count of app
// windows that vanished before the session could take them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/socket_address.h"
#include "media/pipeline.h"
#include "platform/clock.h"
#include "protocol/uuid.h"
#include "runtime/retry_schedule.h"
#include "webrtc/core/configuration.h"

namespace kestrovan::session {

// On top of the defaults: checks every 50 ms, server- and peer-reflexive candidates accepted
// after 150 ms, relays after 500 ms (0 when the session is relay-only), 28 binding requests, the
// TURN refresh bound at 60 s, and no multicast DNS (a viewer's ".local" candidate is dropped).
webrtc::CoreSettings session_core_settings(bool relay_only);
inline constexpr uint16_t kSessionMaxBindingRequests = 28;

// "0.0.0.0:0", then the fixed port's address when the session holds it. On a PC whose only IPv4
// address is loopback the wildcard socket gives no candidate a viewer can reach, so
// "127.0.0.1:0" follows it.
std::vector<std::string> session_bind_addrs(const std::optional<SocketAddress>& fixed,
                                            bool loopback_only = false);
// Whether the PC's interfaces were listed and none has a usable IPv4 address (only loopback or
// link-local ones).
bool only_loopback_ipv4();

// "offering AV1, VP9".
std::string offering_line(std::span<const media::VideoCodec> codecs);

// What opening the lock view gave.
struct LockViewOpened {};  // the view is in the session's slot
struct LockViewBusy {
  std::string error;  // the service is busy with an earlier session
};
struct LockViewFailed {
  std::string error;
};
using LockViewAnswer = std::variant<LockViewOpened, LockViewBusy, LockViewFailed>;

// The lock branch's end: shown (the session goes on locked), unlocked meanwhile (goes on as
// unlocked) or the session's reason ("pc locked: lock screen busy", "pc locked").
struct LockShown {};
struct LockGone {};
struct LockReason {
  std::string text;
};
using LockBranchOutcome = std::variant<LockShown, LockGone, LockReason>;

struct LockBranchSteps {
  // Blocking steps, each awaited off the session's task; a throw is a failure of the task itself
  // and ends the operation as "opening the lock screen".
  std::function<boost::asio::awaitable<LockViewAnswer>()> open;
  std::function<boost::asio::awaitable<bool>()> still_locked;
  platform::Clock* clock = nullptr;
};

inline constexpr std::chrono::seconds kLockBusyLimit{60};
inline constexpr std::chrono::seconds kLockRefusalLimit{15};
inline constexpr std::chrono::seconds kLockEpisodeGap{6};
inline constexpr std::chrono::seconds kLockRetryPause{2};

// The waits between lock-view tries: 2 s every time, no jitter (the set-up branch's pause, the
// helper's restarts and the "asking again shortly" tries).
inline constexpr runtime::RetrySchedule kLockRetrySchedule{
    .start = kLockRetryPause,
    .factor = 1,
    .jitter = runtime::RetrySchedule::Jitter::kNone};

// Failures of one kind that follow each other within 6 s: the first and the last one's instants.
struct LockStreak {
  std::optional<platform::SteadyTime> first;
  std::optional<platform::SteadyTime> last;

  // Notes a failure at `now`; its age then (now minus the streak's first failure).
  std::chrono::nanoseconds note(platform::SteadyTime now);
  void clear() {
    first.reset();
    last.reset();
  }
};

boost::asio::awaitable<LockBranchOutcome> lock_branch(LockBranchSteps steps,
                                                      const protocol::Uuid& session_id);

}  // namespace kestrovan::session
