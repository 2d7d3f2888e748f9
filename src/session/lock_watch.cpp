#include "session/lock_watch.h"

#include <exception>
#include <utility>

#include "base/log.h"
#include "lock/lock_protocol.h"
#include "runtime/blocking.h"
#include "session/session_log.h"
#include "session/session_services.h"

namespace kestrovan::session {

namespace asio = boost::asio;

namespace {

constexpr const char* kLockUnavailable = "pc locked: lock screen unavailable";
constexpr const char* kLockBusy = "pc locked: lock screen busy";
constexpr const char* kCoverUnavailable = "pc locked: lock cover recovery unavailable";

bool asked_again_refusal(std::string_view error) {
  return error == lock::kRefusedBeforePipe || error == lock::kRefusedAfterPipe;
}

// The step's answer, or the failure of its job as an error text.
template <class T>
asio::awaitable<std::pair<std::optional<T>, std::string>> run_lock_step(
    const std::function<asio::awaitable<T>()>& step) {
  try {
    T value = co_await step();
    co_return std::pair{std::optional<T>(std::move(value)), std::string()};
  } catch (const Error& e) {
    co_return std::pair{std::optional<T>(), e.joined()};
  } catch (const std::exception& e) {
    co_return std::pair{std::optional<T>(), std::string(e.what())};
  }
}

}  // namespace

std::function<asio::awaitable<LockViewAnswer>()> lock_view_open_step(
    std::shared_ptr<SessionServices> services,
    media::LockView view) {
  return [services = std::move(services),
          view = std::move(view)]() -> asio::awaitable<LockViewAnswer> {
    auto opening = runtime::run_blocking([services, view]() -> LockViewAnswer {
      auto opened = services->start_lock_view_client();
      if (opened.ok()) {
        media::lock_view_set(view, std::move(opened).value());
        return LockViewOpened{};
      }
      const auto& why = opened.error();
      if (why.kind == lock::LockServiceUnavailable::Kind::Busy)
        return LockViewBusy{lock::lock_service_error_text(why)};
      if (why.kind == lock::LockServiceUnavailable::Kind::Refused)
        return LockViewFailed{why.refused};
      return LockViewFailed{lock::lock_service_error_text(why)};
    });
    co_return co_await std::move(opening);
  };
}

LockWatch::LockWatch(LockWatchSteps steps, std::string sid)
    : steps_(std::move(steps)), sid_(std::move(sid)) {}

asio::awaitable<std::optional<std::string>> LockWatch::tick() {
  bool opened = false;
  if (steps_.helper_stopped()) {
    auto restarting = restart_helper(opened);
    if (auto end = co_await std::move(restarting))
      co_return end;
  }
  if (!opened) {
    if (steps_.shown() && !steps_.helper_stopped()) {
      auto checking = check_cover();
      if (auto end = co_await std::move(checking))
        co_return end;
    } else if (!steps_.shown()) {
      auto checking = check_lock();
      if (auto end = co_await std::move(checking))
        co_return end;
    }
  }
  co_await report();
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> LockWatch::restart_helper(bool& opened) {
  const auto t = now();
  if (last_attempt_ && t - *last_attempt_ < kLockRetrySchedule.wait_after(1))
    co_return std::nullopt;
  last_attempt_ = t;
  auto [checked, check_error] = co_await run_lock_step(steps_.precheck);
  if (checked && checked->ok() && !checked->value()) {
    if (++unlocked_readings_ >= 2) {
      KLOG_INFO(kSessionLogTarget,
                "the lock screen's helper had stopped, and the PC is unlocked: streaming the app "
                "again",
                {"session_id", sid_});
      steps_.take();
      failures_.clear();
      unlocked_readings_ = 0;
    }
    co_return std::nullopt;
  }
  unlocked_readings_ = 0;
  opened = true;
  auto [answer, open_error] = co_await run_lock_step(steps_.open);
  if (!answer) {
    KLOG_WARN(kSessionLogTarget, "opening the lock screen again: " + open_error,
              {"session_id", sid_});
    co_return kLockUnavailable;
  }
  if (std::holds_alternative<LockViewOpened>(*answer)) {
    KLOG_INFO(kSessionLogTarget,
              "the lock screen's helper had stopped: its lock screen is shown again",
              {"session_id", sid_});
    failures_.clear();
    busy_.clear();
    steps_.want_keyframe();
    co_return std::nullopt;
  }
  const bool busy = std::holds_alternative<LockViewBusy>(*answer);
  const std::string error =
      busy ? std::get<LockViewBusy>(*answer).error : std::get<LockViewFailed>(*answer).error;
  const auto age = busy ? busy_.note(now()) : failures_.note(now());
  if (age >= (busy ? std::chrono::nanoseconds(kLockBusyLimit) : kLockRefusalLimit)) {
    KLOG_INFO(
        kSessionLogTarget,
        "the lock screen's helper had stopped, and its lock screen cannot be shown again: " + error,
        {"session_id", sid_});
    co_return busy ? kLockBusy : kLockUnavailable;
  }
  KLOG_INFO(kSessionLogTarget,
            "the lock screen's helper had stopped, and its lock screen was refused (" + error +
                "): asking again shortly",
            {"session_id", sid_});
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> LockWatch::check_cover() {
  const auto t = now();
  if (last_cover_check_ && t - *last_cover_check_ < kLockCoverCheckEvery)
    co_return std::nullopt;
  last_cover_check_ = t;
  auto [checked, check_error] = co_await run_lock_step(steps_.precheck);
  if (!checked || !checked->ok())
    co_return kCoverUnavailable;
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> LockWatch::check_lock() {
  if (last_attempt_ && now() - *last_attempt_ < kLockCheckPause)
    co_return std::nullopt;
  auto [checked, check_error] = co_await run_lock_step(steps_.precheck);
  if (!checked || !checked->ok() || !checked->value())
    co_return std::nullopt;
  last_attempt_ = now();
  auto [answer, open_error] = co_await run_lock_step(steps_.open);
  if (!answer) {
    KLOG_WARN(kSessionLogTarget, "opening the lock screen: " + open_error, {"session_id", sid_});
    co_return kLockUnavailable;
  }
  if (std::holds_alternative<LockViewOpened>(*answer)) {
    KLOG_INFO(kSessionLogTarget, "the PC was locked: showing its lock screen",
              {"session_id", sid_});
    failures_.clear();
    busy_.clear();
    co_return std::nullopt;
  }
  const bool busy = std::holds_alternative<LockViewBusy>(*answer);
  const std::string error =
      busy ? std::get<LockViewBusy>(*answer).error : std::get<LockViewFailed>(*answer).error;
  // The next try comes one retry wait after this one.
  const auto ask_again_at =
      now() - (std::chrono::nanoseconds(kLockCheckPause) - kLockRetrySchedule.wait_after(1));
  bool shown_never = true;
  if (busy) {
    if (busy_.note(now()) < kLockBusyLimit) {
      KLOG_INFO(kSessionLogTarget,
                "the PC was locked, and the lock screen's service is busy with an earlier "
                "session: asking again shortly",
                {"session_id", sid_});
      last_attempt_ = ask_again_at;
      shown_never = false;
    }
  } else if (asked_again_refusal(error)) {
    if (failures_.note(now()) < kLockRefusalLimit) {
      KLOG_INFO(kSessionLogTarget,
                "the PC was locked, and its lock screen was refused (" + error +
                    "): asking again shortly",
                {"session_id", sid_});
      last_attempt_ = ask_again_at;
      shown_never = false;
    }
  }
  if (!shown_never)
    co_return std::nullopt;
  KLOG_INFO(kSessionLogTarget, "the PC was locked, and its lock screen cannot be shown: " + error,
            {"session_id", sid_});
  co_return busy ? kLockBusy : kLockUnavailable;
}

asio::awaitable<void> LockWatch::report() {
  const bool shown = steps_.shown();
  if (shown == last_shown_sent_)
    co_return;
  last_shown_sent_ = shown;
  co_await steps_.send_shown(shown);
  if (shown) {
    KLOG_INFO(kSessionLogTarget, "the viewer is shown the PC's lock screen", {"session_id", sid_});
  } else {
    KLOG_INFO(kSessionLogTarget, "the PC is unlocked: streaming the app again",
              {"session_id", sid_});
    last_attempt_.reset();
    steps_.refit();
  }
  steps_.want_keyframe();
}

}  // namespace kestrovan::session
