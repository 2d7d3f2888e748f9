// The session's lock view: the meeting point of the session (which sets and takes the lock view
// connection), the capture-encode thread (which asks it for the next lock-screen picture before
// it looks at the app) and the input thread (which offers it each viewer input first). The view
// notices on its own when the helper on the secure desktop stopped and when the lock ended. Its
// members are shared cells: copies of the view see the same state.
//
// The reader lock and the input lock are never held together: setting, taking and discarding
// take the reader lock, release it, then take the input lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/result.h"
#include "lock/secure_desktop.h"
#include "media/lock_view_input.h"
#include "media/pipeline.h"

namespace kestrovan::media {

inline constexpr const char* kLockViewLogTarget = "kestrovan_streamer::lock_view";

struct LockView {
  // The generation, the active flag and the input slot, shared with the input side.
  LockViewInput input;
  // The reader lock.
  std::shared_ptr<std::mutex> connection_mutex = std::make_shared<std::mutex>();
  // The reader slot, guarded by *connection_mutex.
  std::shared_ptr<std::optional<lock::LockFrameReader>> reader =
      std::make_shared<std::optional<lock::LockFrameReader>>();
  // Set when the helper stopped (a frame read failed); cleared by set and take.
  std::shared_ptr<std::atomic<bool>> helper_stopped = std::make_shared<std::atomic<bool>>(false);

  // Whether a lock view is active: from a set until a take or the lock's end.
  bool locked() const { return input.locked->load(std::memory_order_acquire); }
};

// An empty view: no reader, no sender, generation 0, neither active nor stopped.
LockView lock_view_new();
// Puts the client's reader and sender in (closing any held before); active, not stopped.
void lock_view_set(const LockView& view, lock::LockViewClient client);
// Closes whatever the view held; neither active nor stopped.
void lock_view_take(const LockView& view);
uint64_t lock_view_generation(const LockView& view);
bool lock_view_active(const LockView& view);
bool lock_view_stopped(const LockView& view);

struct LockViewOutcome {
  // NotLocked: no lock view (use the app's picture); Picture: a lock-screen picture; NoPicture:
  // nothing new (keep the last lock-screen picture); LockOver: the lock ended, the view closed.
  enum class Kind : uint8_t { NotLocked, Picture, NoPicture, LockOver };
  Kind kind = Kind::NotLocked;
  CapturedFrame picture;  // with Picture
};

// The next lock-screen picture within `wait`:
//   - no reader and not active: NotLocked at once; no reader but active: sleeps the whole wait,
//     NoPicture;
//   - a picture: Picture; nothing within the wait: NoPicture;
//   - the session unlocked: the view closed and no longer active, LockOver;
//   - a failed read: WARN "the lock screen's helper stopped: {}", the view closed, stopped set
//     (still active), NoPicture.
// It never fails; the result type leaves the capture-encode thread its error path.
Result<LockViewOutcome, Error> next_lock_view_frame(const LockView& view,
                                                    std::chrono::milliseconds wait);

}  // namespace kestrovan::media
