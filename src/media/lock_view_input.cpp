#include "media/lock_view_input.h"

namespace kestrovan::media {

LockForward forward_input_to_lock_screen(const LockViewInput& view,
                                         uint64_t generation,
                                         const protocol::ViewerInput& input) {
  std::lock_guard lock(*view.pipe_mutex);
  if (generation != view.generation->load(std::memory_order_acquire))
    return {.consumed = true};
  if (!*view.sender)
    return {.consumed = view.locked->load(std::memory_order_acquire)};
  auto sent = lock::send_lock_input(**view.sender, input);
  if (!sent)
    return {.consumed = true, .error = Error(std::move(sent.error()))};
  return {.consumed = true};
}

}  // namespace kestrovan::media
