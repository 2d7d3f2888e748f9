#include "media/lock_view_input.h"

namespace kestrovan::media {

LockForward forward_input_to_lock_screen(const LockViewInput& view,
                                         uint64_t generation,
                                         const protocol::ViewerInput& /*input*/) {
  std::lock_guard lock(*view.pipe_mutex);
  if (generation != view.generation->load())
    return {.consumed = true};
  return {.consumed = view.locked->load()};
}

}  // namespace kestrovan::media
