// The lock view as the input side sees it: the generation counter (changed whenever the session's
// lock view is set or taken), the locked flag, and the mutex that guards the pipe to the lock
// screen's helper. Until the session's lock view is built on the lock-screen helper, no pipe is
// ever held: an input is consumed when its generation is stale or the locked flag is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "protocol/viewer_messages.h"

namespace kestrovan::media {

struct LockViewInput {
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> locked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> pipe_mutex = std::make_shared<std::mutex>();
};

struct LockForward {
  bool consumed = false;
  std::optional<Error> error;  // a failed write to the helper (the input is consumed)
};

// Offers an input that came with `generation` to the lock screen, under the pipe mutex.
LockForward forward_input_to_lock_screen(const LockViewInput& view,
                                         uint64_t generation,
                                         const protocol::ViewerInput& input);

}  // namespace kestrovan::media
