#include "hub/goodbye.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "runtime/clock_wait.h"

namespace kestrovan::hub {
namespace {

constexpr std::chrono::seconds kSleepHoldOff{30};
constexpr std::chrono::seconds kOtherHoldOff{60};

struct GoodbyeState {
  std::mutex reason_mutex;
  std::optional<std::string> reason;  // guarded by reason_mutex

  std::mutex said_mutex;
  bool said = false;  // guarded by said_mutex
  std::condition_variable said_changed;

  std::atomic<bool> link_up{false};
  std::atomic<bool> resumed{false};
  runtime::Notify request;
  runtime::Notify resume;
};

GoodbyeState& state() {
  static GoodbyeState s;
  return s;
}

}  // namespace

bool goodbye_begin(std::string_view reason) {
  auto& s = state();
  {
    std::lock_guard lock(s.reason_mutex);
    s.reason = std::string(reason);
  }
  s.resumed = false;
  const bool up = s.link_up.load();
  {
    std::lock_guard lock(s.said_mutex);
    s.said = !up;
  }
  KLOG_INFO(kGoodbyeTarget, "leaving the server", {"why", reason}, {"connected", up});
  s.request.notify_all();
  return up;
}

void goodbye_said() {
  auto& s = state();
  {
    std::lock_guard lock(s.said_mutex);
    s.said = true;
  }
  s.said_changed.notify_all();
}

std::optional<std::string> goodbye_reason() {
  auto& s = state();
  std::lock_guard lock(s.reason_mutex);
  return s.reason;
}

void goodbye_clear() {
  auto& s = state();
  std::lock_guard lock(s.reason_mutex);
  s.reason.reset();
}

bool goodbye_wait(std::chrono::nanoseconds limit) {
  auto& s = state();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(s.said_mutex);
  s.said_changed.wait_until(lock, deadline, [&] { return s.said; });
  return s.said;
}

void goodbye_set_link_up(bool up) {
  state().link_up = up;
}
bool goodbye_link_up() {
  return state().link_up.load();
}

void goodbye_resumed() {
  state().resumed = true;
  state().resume.notify_all();
}

boost::asio::awaitable<void> goodbye_hold_off(std::string reason, platform::Clock& clock) {
  if (reason == "sleep") {
    std::function<bool()> resumed = [] { return state().resumed.load(); };
    co_await runtime::sleep_for(clock, kSleepHoldOff, std::move(resumed));
    co_return;
  }
  co_await runtime::sleep_for(clock, kOtherHoldOff);
  KLOG_WARN(
      kGoodbyeTarget,
      fmt::format("still running {}s after saying goodbye: the session went on, connecting again",
                  kOtherHoldOff.count()),
      {"why", reason});
}

runtime::Notify& goodbye_request_notifier() {
  return state().request;
}

void goodbye_reset_for_testing() {
  auto& s = state();
  goodbye_clear();
  {
    std::lock_guard lock(s.said_mutex);
    s.said = false;
  }
  s.link_up = false;
  s.resumed = false;
  s.request.detach();
}

}  // namespace kestrovan::hub
