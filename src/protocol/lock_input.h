// The viewer input as it crosses the lock helper's input pipe: each message is a 32-bit
// little-endian length and then that many bytes (1..4096) of compact ViewerInput JSON.
//
// The bytes may be secret (typed text on the lock screen is a password), so they live only in a
// LockInputBuffer: a fixed 4096-byte allocation that never grows (no stray copies from
// reallocation) and is wiped with explicit_bzero, which the compiler may not drop, when it is given
// up and when it is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/viewer_messages.h"

namespace kestrovan::protocol {

// The one error text of the lock pipe's encoding, decoding and framing.
inline constexpr std::string_view kInvalidLockProtocol = "invalid lock protocol";
// The largest message on the pipe.
inline constexpr size_t kLockInputMaxBytes = 4096;

class LockInputBuffer {
 public:
  LockInputBuffer();
  ~LockInputBuffer();
  LockInputBuffer(LockInputBuffer&& other) noexcept;
  LockInputBuffer& operator=(LockInputBuffer&& other) noexcept;
  LockInputBuffer(const LockInputBuffer&) = delete;
  LockInputBuffer& operator=(const LockInputBuffer&) = delete;

  std::string_view text() const { return {data_.get(), length_}; }
  size_t size() const { return length_; }
  static constexpr size_t capacity() { return kLockInputMaxBytes; }

  // Appends all of `bytes` when they fit within the capacity, else nothing (false).
  bool write(std::string_view bytes);
  // Zeroes the bytes written, then the whole capacity; the length becomes 0.
  void wipe();
  // The capacity's bytes, for tests that check a wipe.
  std::span<const char> storage() const { return {data_.get(), data_ ? kLockInputMaxBytes : 0}; }

 private:
  friend Result<LockInputBuffer, std::string> encode_viewer_input(const ViewerInput& input);
  std::unique_ptr<char[]> data_;
  size_t length_ = 0;
};

// The compact JSON of one input ("type" first, members in order, `scan` only when present, x and
// y not finite as null, the viewport with all four members) in a fresh buffer; a message that
// does not fit in 4096 bytes gives "invalid lock protocol" and leaves nothing behind.
Result<LockInputBuffer, std::string> encode_viewer_input(const ViewerInput& input);
// The bounded write through which the encoder fills the buffer ("invalid lock protocol" when the
// bytes do not fit; nothing is appended then).
Result<void, std::string> write_lock_input_bytes(LockInputBuffer& buffer, std::string_view bytes);
// One message's bytes as a whole ViewerInput; any reading error becomes "invalid lock protocol".
Result<ViewerInput, std::string> decode_lock_input(std::string_view bytes);

// The 4-byte length that goes before a message on the pipe.
std::array<uint8_t, 4> lock_input_frame_header(size_t length);

// Reads the pipe's byte stream (sans I/O: feed what arrives, poll the messages). A length of 0 or
// above 4096 gives "invalid lock protocol" and the stream is unusable from then on (the framing is
// lost). Message bytes wait in a zero-filled 4096-byte buffer that is wiped after each decode.
class LockInputFrameReader {
 public:
  LockInputFrameReader();
  ~LockInputFrameReader();
  LockInputFrameReader(const LockInputFrameReader&) = delete;
  LockInputFrameReader& operator=(const LockInputFrameReader&) = delete;

  // Takes bytes as they arrive; returns how many were taken (it stops after a whole message, so
  // call poll() and feed the rest).
  size_t feed(std::span<const uint8_t> bytes);
  // A decoded message or a refusal once one whole message (or a bad length) is in; none while
  // bytes are missing.
  std::optional<Result<ViewerInput, std::string>> poll();
  bool broken() const { return broken_; }

 private:
  std::array<uint8_t, 4> header_{};
  size_t header_have_ = 0;
  uint32_t length_ = 0;
  std::unique_ptr<char[]> body_;
  size_t body_have_ = 0;
  bool broken_ = false;
  bool bad_length_pending_ = false;
};

// Zeroes memory in a way the optimiser may not remove.
void secure_wipe(void* data, size_t size);

}  // namespace kestrovan::protocol
