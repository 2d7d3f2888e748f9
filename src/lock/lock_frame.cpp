#include "lock/lock_frame.h"

#include "protocol/lock_input.h"

namespace kestrovan::lock {

void wipe_lock_pixels(std::vector<uint8_t>& pixels) {
  protocol::secure_wipe(pixels.data(), pixels.size());
  pixels.clear();
  pixels.shrink_to_fit();
}

int32_t hresult_of(int32_t code) {
  if (code <= 0)
    return code;
  return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu));
}

int32_t lock_capture_code(const LockError& error) {
  return hresult_of(error.code());
}

}  // namespace kestrovan::lock
