// The lock view as the input side sees it: the generation (changed whenever the session's lock
// view is set, taken or discarded), the active flag (a lock view is shown or being prepared), and
// the input slot with its lock, which holds the sender that queues input for the lock screen's
// helper. The parts are shared: copies see the same view.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "lock/secure_desktop.h"
#include "protocol/viewer_messages.h"

namespace kestrovan::media {

struct LockViewInput {
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
  // The view's active flag.
  std::shared_ptr<std::atomic<bool>> locked = std::make_shared<std::atomic<bool>>(false);
  // The input lock; never held together with the view's reader lock.
  std::shared_ptr<std::mutex> pipe_mutex = std::make_shared<std::mutex>();
  // Guarded by *pipe_mutex.
  std::shared_ptr<std::optional<lock::LockInputSender>> sender =
      std::make_shared<std::optional<lock::LockInputSender>>();
};

struct LockForward {
  bool consumed = false;       // handled: the caller injects it nowhere else
  std::optional<Error> error;  // the input was lost on its way to the lock screen
};

// Offers an input that came with `generation` to the lock screen, under the input lock: a stale
// generation is dropped (handled); no sender: handled while the view is active; else sent.
LockForward forward_input_to_lock_screen(const LockViewInput& view,
                                         uint64_t generation,
                                         const protocol::ViewerInput& input);

}  // namespace kestrovan::media
