// The session's lock view as the capture-encode thread reads it: the locked flag (set while the
// lock screen is shown or being prepared) and the connection that brings the lock screen's
// pictures. The view is a handful of shared parts, copied into every thread that uses it.
//
// Until the lock view is built over the lock-screen helper's pipes, the connection is anything
// that implements LockScreenFrames; the session (and tests) put one in with set_connection().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/result.h"
#include "media/lock_view_input.h"
#include "media/pipeline.h"

namespace kestrovan::media {

inline constexpr const char* kLockViewLogTarget = "kestrovan_streamer::lock_view";

// What one read of the lock screen's connection gives.
struct LockScreenRead {
  enum class Kind : uint8_t {
    Frame,    // a picture: the frame header's size and rotation, its BGRA pixels
    Nothing,  // nothing within the wait
    Ended,    // the lock screen ended
    Failed,   // reading failed (the helper stopped): `error`
    Broken,   // the view cannot be used any more: `error`, handed to the caller
  };
  Kind kind = Kind::Nothing;
  CapturedFrame frame;
  std::optional<Error> error;
};

// The connection that brings lock-screen pictures. Used under the view's connection mutex, one
// reader at a time.
class LockScreenFrames {
 public:
  virtual ~LockScreenFrames() = default;
  virtual LockScreenRead read_frame(std::chrono::milliseconds wait) = 0;
};

struct LockView {
  // The generation, the locked flag and the input pipe's mutex, shared with the input side.
  LockViewInput input;
  std::shared_ptr<std::mutex> connection_mutex = std::make_shared<std::mutex>();
  // Guarded by *connection_mutex.
  std::shared_ptr<std::unique_ptr<LockScreenFrames>> connection =
      std::make_shared<std::unique_ptr<LockScreenFrames>>();
  // Set when the lock screen's helper stopped during this session.
  std::shared_ptr<std::atomic<bool>> helper_stopped = std::make_shared<std::atomic<bool>>(false);

  bool locked() const { return input.locked->load(std::memory_order_acquire); }
  // The lock screen is being shown (or prepared) or is over.
  void set_locked(bool on) const { input.locked->store(on, std::memory_order_release); }
  // Puts a connection in (or takes it out, with null); the generation changes either way.
  void set_connection(std::unique_ptr<LockScreenFrames> frames) const;
};

struct LockViewOutcome {
  enum class Kind : uint8_t { NotLocked, Picture, NoPicture, LockOver };
  Kind kind = Kind::NotLocked;
  CapturedFrame picture;  // with Picture
};

// The next lock-screen picture within `wait`:
//   - no connection, locked flag clear: NotLocked at once;
//   - no connection, locked flag set (being prepared): sleeps the whole wait, NoPicture;
//   - a picture within the wait: Picture; nothing: NoPicture;
//   - the lock screen ended: the connection is taken out, the flag cleared, LockOver;
//   - a reading failure: WARN "the lock screen's helper stopped: {}", the connection taken out,
//     the helper-stopped flag set, NoPicture;
//   - a view that cannot be used: the error.
Result<LockViewOutcome, Error> next_lock_view_frame(const LockView& view,
                                                    std::chrono::milliseconds wait);

}  // namespace kestrovan::media
