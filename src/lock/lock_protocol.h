// The bytes that pass between the agent, the lock service and the lock helper: the hello, the
// handles message, the ready byte, the frame headers of the frame pipe and the length-prefixed
// input messages of the input pipe, the helper pipe names, and the texts the agent shows when the
// lock service gives it no lock view. Every integer is little-endian; the pipes run in byte mode,
// so message boundaries come from fixed sizes and length prefixes only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lock/lock_error.h"
#include "protocol/lock_input.h"

namespace kestrovan::lock {

// The protocol value that opens the hello and every handles message.
inline constexpr uint32_t kLockProtocol = 2;
inline constexpr size_t kHelloBytes = 4;
inline constexpr size_t kLockHandlesBytes = 20;
inline constexpr uint8_t kReadyByte = 1;
inline constexpr size_t kLockFrameHeaderBytes = 20;
inline constexpr std::array<uint8_t, 4> kLockFrameMagic = {'K', 'V', 'L', '2'};
// The largest lock frame (and scene canvas): 64 MiB, allowed exactly.
inline constexpr size_t kMaxLockFrameBytes = 67'108'864;
// A frame's payload goes out in writes of at most this many bytes.
inline constexpr size_t kLockFrameWriteChunk = 1'048'576;

inline constexpr std::string_view kClientPipeName = R"(\\.\pipe\Kestrovan.Lock.v1)";
inline constexpr std::string_view kHelperPipePrefix = R"(\\.\pipe\Kestrovan.Lock.Helper.)";
inline constexpr size_t kHelperPipeNameMax = 127;

inline constexpr std::string_view kInvalidLockProtocol = protocol::kInvalidLockProtocol;
inline constexpr std::string_view kProtocolMismatch = "lock protocol version mismatch";
inline constexpr std::string_view kInvalidLockHandles = "invalid lock handles";
inline constexpr std::string_view kInvalidWindowsHandle = "invalid Windows handle";
inline constexpr std::string_view kLockPipeTimedOut = "lock pipe timed out";
inline constexpr std::string_view kLockPipeClosed = "lock pipe closed";
inline constexpr std::string_view kShortLockPipeWrite = "short lock pipe write";
inline constexpr std::string_view kHelperNotReady = "helper did not become ready";
inline constexpr std::string_view kHelperReadyTimedOut = "helper readiness timed out";

// The hello's 4 bytes.
std::array<uint8_t, kHelloBytes> lock_hello();
// The hello's value: "lock protocol version mismatch" unless it is the protocol value.
LockResult<void> check_lock_hello(std::span<const uint8_t, kHelloBytes> bytes);

// The two handle values of a handles message (each valid in the receiving process).
struct LockHandleValues {
  uint64_t frame = 0;
  uint64_t input = 0;
  bool operator==(const LockHandleValues&) const = default;
};

// The 20 bytes: the protocol value at 0, the frame pipe's handle at 4, the input pipe's at 12.
std::array<uint8_t, kLockHandlesBytes> lock_handles_bytes(LockHandleValues handles);
// The checks of a received message, in order: the protocol value ("lock protocol version
// mismatch", before the handles are looked at), two equal values ("invalid lock handles"), then
// a value of 0 or all ones ("invalid Windows handle"; `second_bad` tells the caller that only the
// second was, so it closes the first).
struct LockHandlesCheck {
  LockResult<LockHandleValues> values;
  bool second_bad = false;
};
LockHandlesCheck check_lock_handles(std::span<const uint8_t, kLockHandlesBytes> bytes);

// The ready byte's value: "helper did not become ready" unless it is 1.
LockResult<void> check_ready_byte(uint8_t value);

// width x height x 4 when both are non-zero and that is at most 64 MiB; else "invalid lock
// protocol".
LockResult<size_t> lock_frame_byte_length(uint32_t width, uint32_t height);

struct LockFrameInfo {
  size_t byte_length = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rotation = 0;
  bool operator==(const LockFrameInfo&) const = default;
};
// The header of a frame (magic, width, height, byte length, rotation), under the size rule; the
// rotation is written as given.
LockResult<std::array<uint8_t, kLockFrameHeaderBytes>> lock_frame_header(uint32_t width,
                                                                         uint32_t height,
                                                                         uint32_t rotation);
// A received header: "invalid lock protocol" unless the magic matches, the size rule holds, the
// stored byte length is width x height x 4 and the rotation is 0 to 3.
LockResult<LockFrameInfo> parse_lock_frame_header(
    std::span<const uint8_t, kLockFrameHeaderBytes> b);

// An input message's length: 1 to 4096, else "invalid lock protocol".
LockResult<void> check_lock_message_length(uint64_t length);
// Reads exactly the given bytes, or fails; writes all the given bytes, or fails.
using LockExactReader = std::function<LockResult<void>(std::span<uint8_t>)>;
using LockWriter = std::function<LockResult<void>(std::span<const uint8_t>)>;
// One input message: the 4 length bytes, then (a bad length refused before any of them is read)
// the message into a wiped buffer. A failed read leaves no byte of the message behind.
LockResult<protocol::LockInputBuffer> read_lock_message(const LockExactReader& read);
// Refuses a bad length before anything is written; else the length, then the bytes.
LockResult<void> write_lock_message(const LockWriter& write, std::string_view bytes);

// A helper pipe name: the prefix and a version-4 UUID made of `random` (16 bytes), lower-case
// and hyphenated: 67 bytes.
std::string helper_pipe_name_from(std::span<const uint8_t, 16> random);
// A fresh helper pipe name from the system's secure random source.
LockResult<std::string> new_helper_pipe_name();
// What the helper accepts on its command line: 31 to 127 bytes beginning with the prefix.
bool helper_pipe_name_acceptable(std::string_view name);

// Why the agent's lock view client got no lock view.
struct LockServiceUnavailable {
  enum class Kind : uint8_t { NoService, NotMachineWide, Busy, Refused };
  Kind kind = Kind::NoService;
  std::string refused;  // the text of Refused
};
inline constexpr std::string_view kRefusedBeforePipe = "lock screen preparation failed";
inline constexpr std::string_view kRefusedAfterPipe =
    "lock service verification or helper startup failed";
std::string lock_service_error_text(const LockServiceUnavailable& why);

}  // namespace kestrovan::lock
