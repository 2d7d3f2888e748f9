// The lock helper's frame publishing: pictures from the lock capture written on the frame pipe,
// each as its header and then its pixels, while the Winlogon desktop has the input; a pause while
// the lock cover hides it; the capture reopened after a pause or a lost access; and the end of
// the run when the desktop has not been published again within about five seconds. The loop also
// decides when viewer input may reach the secure desktop (secure_input_enabled). A watch thread
// ends the helper when one write on the frame pipe makes no progress for too long.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lock/lock_capture.h"
#include "lock/lock_error.h"
#include "platform/clock.h"
#include "platform/pipes.h"

namespace kestrovan::lock {

inline constexpr std::string_view kCoverRecoveryTimedOut = "lock cover recovery timed out";
inline constexpr std::string_view kCaptureRecoveryTimedOut = "lock capture recovery timed out";
inline constexpr std::string_view kFrameWriteTimedOut = "frame pipe write timed out";
inline constexpr std::string_view kFrameWriteZero = "failed to write whole buffer";

// The stage names of the run.
inline constexpr std::string_view kStageCaptureNextFrame = "capture_next_frame";
inline constexpr std::string_view kStageFrameHeaderWrite = "frame_header_write";
inline constexpr std::string_view kStageFramePayloadWrite = "frame_payload_write";

// The capture's wait per call, the sleep of a paused or retrying pass, and the budget for
// publishing the Winlogon desktop again (more than 4 whole seconds ends the run).
inline constexpr std::chrono::milliseconds kLockCaptureWait{50};
inline constexpr std::chrono::milliseconds kLockRetrySleep{20};
inline constexpr int64_t kRecoveryBudgetWholeSeconds = 4;
// The helper's watch: a write may make no progress for this long; it looks this often.
inline constexpr std::chrono::seconds kFrameWriteLimit{30};
inline constexpr std::chrono::milliseconds kFrameWritePoll{20};

struct FrameWriteState {
  std::optional<platform::SteadyTime> started;  // when the write began or last made progress
  std::string stage;
  bool reported = false;
};

// The helper's handle on its write watch; dropping it stops the watch thread.
class FrameWriteWatch {
 public:
  struct Shared {
    std::mutex mutex;
    FrameWriteState state;  // guarded by mutex
    std::atomic<bool> stop{false};
  };

  // A watch that no thread looks at (nothing ends the process); the spawned one shares this.
  FrameWriteWatch() : shared_(std::make_shared<Shared>()) {}
  ~FrameWriteWatch();
  FrameWriteWatch(FrameWriteWatch&&) noexcept = default;
  FrameWriteWatch& operator=(FrameWriteWatch&& other) noexcept;

  Shared& shared() { return *shared_; }
  std::shared_ptr<Shared> share() { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the thread "lock-frame-write-watch"; the thread-start failure otherwise.
LockResult<FrameWriteWatch> spawn_lock_frame_write_watch(std::chrono::milliseconds limit,
                                                         std::chrono::milliseconds poll);
// The watch thread's body: while not stopped, a write in progress for `limit` without progress
// is reported once, logged, and ends the process with exit code 1.
void lock_frame_write_watch_thread(std::shared_ptr<FrameWriteWatch::Shared> shared,
                                   std::chrono::milliseconds limit,
                                   std::chrono::milliseconds poll);
// Writes all of `bytes` on the pipe in pieces of at most 1 MiB, under the watch.
LockResult<void> wait_lock_frame_write(FrameWriteWatch& watch,
                                       int pipe,
                                       std::span<const uint8_t> bytes,
                                       std::string_view stage);

// The session's guards, then the input desktop: not paused on Winlogon; paused while the lock
// cover (the Default desktop) is in front, with "lock cover recovery timed out" once
// `recovery_since` lies more than 4 whole seconds back.
LockResult<bool> await_lock_cover_recovery(uint32_t session,
                                           std::optional<platform::SteadyTime>& recovery_since);

// The run: ends only by failing, with the failure reported under the stage in `stage`; the frame
// pipe is closed when it returns.
LockError publish_lock_frames(platform::OwnedHandle frame_pipe,
                              std::string& stage,
                              uint32_t session,
                              std::atomic<bool>& secure_input_enabled,
                              std::optional<LockCapture>& capture,
                              FrameWriteWatch& watch);

// Ends the helper process at once with `code`, after flushing what the log and the standard
// streams hold.
[[noreturn]] void end_lock_helper_process(int code);

}  // namespace kestrovan::lock
