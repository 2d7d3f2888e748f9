#include "session/negotiation_setup.h"

#include "base/error.h"
#include "base/log.h"
#include "runtime/clock_wait.h"
#include "session/media/answer_codec.h"
#include "session/session_log.h"
#include "webrtc/driver.h"

namespace kestrovan::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

webrtc::CoreSettings session_core_settings(bool relay_only) {
  webrtc::CoreSettings s;
  s.ice_check_interval = 50ms;
  s.ice_srflx_acceptance_min_wait = 150ms;
  s.ice_prflx_acceptance_min_wait = 150ms;
  s.ice_relay_acceptance_min_wait = relay_only ? runtime::Duration::zero() : runtime::Duration(500ms);
  s.ice_max_binding_requests = kSessionMaxBindingRequests;
  s.turn_refresh_interval = 60s;
  s.multicast_dns_mode = ice::MdnsMode::Disabled;
  return s;
}

std::vector<std::string> session_bind_addrs(const std::optional<SocketAddress>& fixed,
                                            bool loopback_only) {
  std::vector<std::string> addrs = {"0.0.0.0:0"};
  if (loopback_only)
    addrs.push_back("127.0.0.1:0");
  if (fixed)
    addrs.push_back(fixed->to_string());
  return addrs;
}

bool only_loopback_ipv4() {
  const auto interfaces = webrtc::local_interface_addresses();
  if (!interfaces.ok())
    return false;
  for (const auto& ip : interfaces.value()) {
    if (ip.is_v4() && webrtc::usable_interface_address(ip))
      return false;
  }
  return true;
}

std::string offering_line(std::span<const media::VideoCodec> codecs) {
  return "offering " + codec_names(codecs);
}

std::chrono::nanoseconds LockStreak::note(platform::SteadyTime now) {
  if (!last || now - *last > kLockEpisodeGap)
    first = now;
  last = now;
  return now - *first;
}

namespace {

bool retried_refusal(std::string_view error) {
  return error == "lock screen preparation failed" ||
         error == "lock service verification or helper startup failed";
}

}  // namespace

asio::awaitable<LockBranchOutcome> lock_branch(LockBranchSteps steps,
                                               const protocol::Uuid& session_id) {
  const std::string sid = session_id.to_string();
  LockStreak busy, refused;
  for (;;) {
    LockViewAnswer answer;
    try {
      answer = co_await steps.open();
    } catch (const std::exception& e) {
      throw Error(e.what()).with_context("opening the lock screen");
    }
    if (std::holds_alternative<LockViewOpened>(answer)) {
      KLOG_INFO(kSessionLogTarget, "the PC is locked: its lock screen is shown first",
                {"session", sid});
      co_return LockShown{};
    }
    const auto now = steps.clock->steady_now();
    std::string error;
    bool last_busy = false;
    bool give_up = false;
    if (auto* b = std::get_if<LockViewBusy>(&answer)) {
      error = b->error;
      last_busy = true;
      give_up = busy.note(now) >= kLockBusyLimit;
      if (!give_up) {
        KLOG_INFO(kSessionLogTarget,
                  "the lock screen's service is busy with an earlier session: asking again "
                  "shortly",
                  {"session", sid});
      }
    } else {
      error = std::get<LockViewFailed>(answer).error;
      if (!retried_refusal(error)) {
        give_up = true;
      } else {
        give_up = refused.note(now) >= kLockRefusalLimit;
        if (!give_up) {
          KLOG_INFO(kSessionLogTarget,
                    "the lock screen was refused (" + error + "): asking again shortly",
                    {"session", sid});
        }
      }
    }
    if (give_up) {
      KLOG_WARN(kSessionLogTarget,
                "the PC is locked, and its lock screen cannot be shown: " + error,
                {"session", sid});
      co_return LockReason{last_busy ? "pc locked: lock screen busy" : "pc locked"};
    }
    co_await runtime::sleep_for(*steps.clock, kLockRetrySchedule.wait_after(1));
    bool locked = true;
    try {
      locked = co_await steps.still_locked();
    } catch (const std::exception& e) {
      throw Error(e.what()).with_context("opening the lock screen");
    }
    if (!locked) {
      KLOG_INFO(kSessionLogTarget, "the PC was unlocked while the lock screen was asked for",
                {"session", sid});
      co_return LockGone{};
    }
  }
}

}  // namespace kestrovan::session
