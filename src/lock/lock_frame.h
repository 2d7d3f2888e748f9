// LockFrame: one picture of the lock screen, as the helper's capture makes it and the frame pipe
// carries it: blue, green, red, alpha per pixel, rows from the top down with no gap between them.
// Lock-screen pixels that leave no picture behind are wiped before their memory goes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lock/lock_error.h"
#include "platform/outcome.h"

namespace kestrovan::lock {

struct LockFrame {
  std::vector<uint8_t> pixels;  // width x height x 4
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rotation = 0;  // the output's turn in quarter turns, 0 to 3; the pixels are not turned
};

// Zeroes the bytes in a way the optimiser keeps, then frees them.
void wipe_lock_pixels(std::vector<uint8_t>& pixels);
// The same for a frame's pixels.
inline void wipe_lock_frame(LockFrame& frame) {
  wipe_lock_pixels(frame.pixels);
}

// The HRESULT a platform code stands for: an HRESULT as it is, a system error number as the
// HRESULT made from it (facility 7), 0 as 0.
int32_t hresult_of(int32_t code);
// The code a lock capture warning logs for an error: its HRESULT, 0 when it carries none.
int32_t lock_capture_code(const LockError& error);

}  // namespace kestrovan::lock
