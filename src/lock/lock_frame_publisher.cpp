#include "lock/lock_frame_publisher.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "lock/lock_checks.h"
#include "lock/lock_protocol.h"
#include "lock/lock_refusal.h"
#include "platform/services.h"

namespace kestrovan::lock {
namespace {

using platform::SteadyTime;

LockError write_timed_out() {
  return LockError::system({platform::win::kTimeout, std::string(kFrameWriteTimedOut)});
}

int64_t whole_seconds_since(SteadyTime since) {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::clock().steady_now() - since)
      .count();
}

void sleep_before_retry() {
  platform::clock().sleep_for(kLockRetrySleep);
}

}  // namespace

FrameWriteWatch::~FrameWriteWatch() {
  if (shared_)
    shared_->stop.store(true);
}

FrameWriteWatch& FrameWriteWatch::operator=(FrameWriteWatch&& other) noexcept {
  if (this != &other) {
    if (shared_)
      shared_->stop.store(true);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

[[noreturn]] void end_lock_helper_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void lock_frame_write_watch_thread(std::shared_ptr<FrameWriteWatch::Shared> shared,
                                   std::chrono::milliseconds limit,
                                   std::chrono::milliseconds poll) {
  while (!shared->stop.load()) {
    std::optional<std::string> stalled;
    {
      std::lock_guard lock(shared->mutex);
      FrameWriteState& s = shared->state;
      if (s.started && !s.reported && platform::clock().steady_now() - *s.started >= limit) {
        s.reported = true;
        stalled = s.stage;
      }
    }
    if (stalled) {
      KLOG_WARN(kLockBrokerTarget, "lock helper cancellation requested", {"stage", *stalled},
                {"reason", "frame_write_stalled"}, {"timeout_ms", limit.count()});
      end_lock_helper_process(1);
    }
    platform::clock().sleep_for(poll);
  }
}

LockResult<FrameWriteWatch> spawn_lock_frame_write_watch(std::chrono::milliseconds limit,
                                                         std::chrono::milliseconds poll) {
  FrameWriteWatch watch;
  try {
    std::thread([shared = watch.share(), limit, poll] {
      ::pthread_setname_np(::pthread_self(),
                           std::string("lock-frame-write-watch").substr(0, 15).c_str());
      lock_frame_write_watch_thread(shared, limit, poll);
    }).detach();
  } catch (const std::system_error& e) {
    watch.shared().stop.store(true);
    return Err{LockError::text(e.what())};
  }
  return watch;
}

LockResult<void> wait_lock_frame_write(FrameWriteWatch& watch,
                                       int pipe,
                                       std::span<const uint8_t> bytes,
                                       std::string_view stage) {
  auto& shared = watch.shared();
  {
    std::lock_guard lock(shared.mutex);
    if (shared.state.reported)
      return Err{write_timed_out()};
    shared.state.started = platform::clock().steady_now();
    shared.state.stage = std::string(stage);
  }
  LockResult<void> result;
  while (!bytes.empty()) {
    {
      std::lock_guard lock(shared.mutex);
      if (shared.state.reported) {
        result = Err{write_timed_out()};
        break;
      }
    }
    const auto piece = bytes.first(std::min(bytes.size(), kLockFrameWriteChunk));
    auto written = platform::pipes().write_handle(pipe, piece);
    if (!written) {
      result = Err{LockError::system(written.error())};
      break;
    }
    if (*written == 0) {
      result = lock_fail(kFrameWriteZero);
      break;
    }
    {
      std::lock_guard lock(shared.mutex);
      if (shared.state.reported) {
        result = Err{write_timed_out()};
        break;
      }
      shared.state.started = platform::clock().steady_now();
      shared.state.stage = std::string(stage);
    }
    bytes = bytes.subspan(*written);
  }
  std::lock_guard lock(shared.mutex);
  shared.state.started.reset();
  return result;
}

LockResult<bool> await_lock_cover_recovery(uint32_t session,
                                           std::optional<SteadyTime>& recovery_since) {
  auto locked = session_lock_state(session);
  if (!locked)
    return Err{std::move(locked.error())};
  if (!*locked)
    return lock_fail(kSessionNotLocked);
  if (auto uac = uac_prompt_present(session); !uac)
    return Err{std::move(uac.error())};
  auto desktop = check_input_desktop_winlogon(0);
  if (desktop)
    return false;
  if (!desktop.error().is_cover_desktop())
    return Err{std::move(desktop.error())};
  if (!recovery_since) {
    KLOG_INFO(kLockBrokerTarget, "lock cover returned; secure capture and input paused");
    recovery_since = platform::clock().steady_now();
  }
  if (whole_seconds_since(*recovery_since) > kRecoveryBudgetWholeSeconds)
    return lock_fail(kCoverRecoveryTimedOut);
  return true;
}

namespace {

// One pass of the run: none to go on, or the failure that ends it.
class FramePublisher {
 public:
  FramePublisher(int pipe,
                 std::string& stage,
                 uint32_t session,
                 std::atomic<bool>& secure_input_enabled,
                 std::optional<LockCapture>& capture,
                 FrameWriteWatch& watch)
      : pipe_(pipe),
        stage_(stage),
        session_(session),
        secure_input_enabled_(secure_input_enabled),
        capture_(capture),
        watch_(watch) {}

  LockError run() {
    for (;;) {
      if (auto failure = pass())
        return std::move(*failure);
    }
  }

 private:
  // Pauses while the cover is up: input off, the capture closed.
  void pause() {
    secure_input_enabled_.store(false);
    capture_.reset();
    sleep_before_retry();
  }

  void start_recovery() {
    if (!recovery_since_)
      recovery_since_ = platform::clock().steady_now();
  }

  std::optional<LockError> pass() {
    if (recovery_since_ && whole_seconds_since(*recovery_since_) > kRecoveryBudgetWholeSeconds)
      return LockError::text(kCaptureRecoveryTimedOut);
    auto paused = await_lock_cover_recovery(session_, recovery_since_);
    if (!paused)
      return std::move(paused.error());
    if (*paused) {
      pause();
      return std::nullopt;
    }
    if (!capture_) {
      auto opened = open_lock_capture(session_);
      if (!opened) {
        if (auto again = await_lock_cover_recovery(session_, recovery_since_); !again)
          return std::move(again.error());
        if (!is_access_lost(opened.error()))
          return std::move(opened.error());
        start_recovery();
        sleep_before_retry();
        return std::nullopt;
      }
      capture_.emplace(std::move(*opened));
    }
    stage_ = std::string(kStageCaptureNextFrame);
    auto step = next_lock_capture_frame(*capture_, kLockCaptureWait, secure_input_enabled_);
    if (!step) {
      secure_input_enabled_.store(false);
      if (auto again = await_lock_cover_recovery(session_, recovery_since_); !again)
        return std::move(again.error());
      if (!is_access_lost(step.error()))
        return std::move(step.error());
      start_recovery();
      capture_.reset();
      sleep_before_retry();
      return std::nullopt;
    }
    if (!*step)
      return std::nullopt;
    LockFrame frame = std::move(**step);
    auto cover = await_lock_cover_recovery(session_, recovery_since_);
    if (!cover || *cover) {
      // The picture leaves nothing behind.
      wipe_lock_frame(frame);
      if (!cover)
        return std::move(cover.error());
      pause();
      return std::nullopt;
    }
    if (auto failure = publish(frame)) {
      wipe_lock_frame(frame);
      return failure;
    }
    secure_input_enabled_.store(true);
    frame.pixels = {};
    first_frame_ = false;
    return std::nullopt;
  }

  std::optional<LockError> publish(const LockFrame& frame) {
    stage_ = std::string(kStageFrameHeaderWrite);
    if (first_frame_)
      KLOG_INFO(kLockBrokerTarget, "lock first frame ready to publish", {"width", frame.width},
                {"height", frame.height}, {"bytes", frame.pixels.size()});
    auto header = lock_frame_header(frame.width, frame.height, frame.rotation);
    if (!header)
      return std::move(header.error());
    if (frame.pixels.size() != size_t{frame.width} * frame.height * 4)
      return LockError::text(kInvalidLockProtocol);
    if (auto r = wait_lock_frame_write(watch_, pipe_, *header, kStageFrameHeaderWrite); !r)
      return std::move(r.error());
    stage_ = std::string(kStageFramePayloadWrite);
    if (auto r = wait_lock_frame_write(watch_, pipe_, frame.pixels, kStageFramePayloadWrite); !r)
      return std::move(r.error());
    if (first_frame_)
      KLOG_INFO(kLockBrokerTarget, "lock first frame published");
    if (recovery_since_) {
      recovery_since_.reset();
      KLOG_INFO(kLockBrokerTarget, "Winlogon frame verified after capture recovery");
    }
    return std::nullopt;
  }

  int pipe_;
  std::string& stage_;
  uint32_t session_;
  std::atomic<bool>& secure_input_enabled_;
  std::optional<LockCapture>& capture_;
  FrameWriteWatch& watch_;
  std::optional<SteadyTime> recovery_since_;
  bool first_frame_ = true;
};

}  // namespace

LockError publish_lock_frames(platform::OwnedHandle frame_pipe,
                              std::string& stage,
                              uint32_t session,
                              std::atomic<bool>& secure_input_enabled,
                              std::optional<LockCapture>& capture,
                              FrameWriteWatch& watch) {
  LockError failure =
      FramePublisher(frame_pipe.get(), stage, session, secure_input_enabled, capture, watch).run();
  report_lock_refusal(stage, failure);
  frame_pipe.reset();
  return failure;
}

}  // namespace kestrovan::lock
