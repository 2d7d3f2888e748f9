// Arbitrary bytes as the messages of the lock pipes: the hello, a handles message, the ready
// byte, a frame header and a stream of input messages. Whatever is accepted must write back to
// the same bytes; nothing may crash or read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lock/lock_protocol.h"

using namespace kestrovan::lock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= kHelloBytes)
    (void)check_lock_hello(std::span<const uint8_t, kHelloBytes>(data, kHelloBytes));
  if (size >= 1)
    (void)check_ready_byte(data[0]);
  if (size >= kLockHandlesBytes) {
    const std::span<const uint8_t, kLockHandlesBytes> b(data, kLockHandlesBytes);
    auto r = check_lock_handles(b);
    if (r.values) {
      const auto back = lock_handles_bytes(*r.values);
      if (std::memcmp(back.data(), data, back.size()) != 0)
        std::abort();
    }
  }
  if (size >= kLockFrameHeaderBytes) {
    const std::span<const uint8_t, kLockFrameHeaderBytes> b(data, kLockFrameHeaderBytes);
    if (auto info = parse_lock_frame_header(b)) {
      auto back = lock_frame_header(info->width, info->height, info->rotation);
      if (!back || std::memcmp(back->data(), data, back->size()) != 0 ||
          info->byte_length > kMaxLockFrameBytes)
        std::abort();
    }
  }
  size_t at = 0;
  const LockExactReader read = [&](std::span<uint8_t> out) -> LockResult<void> {
    if (size - at < out.size())
      return lock_fail(kLockPipeClosed);
    std::memcpy(out.data(), data + at, out.size());
    at += out.size();
    return {};
  };
  while (at < size) {
    auto message = read_lock_message(read);
    if (!message)
      break;
    if (message->size() < 1 || message->size() > kestrovan::protocol::kLockInputMaxBytes)
      std::abort();
  }
  return 0;
}
