#include "lock/lock_protocol.h"

#include <openssl/rand.h>

#include <cstring>

#include <fmt/format.h>

namespace kestrovan::lock {
namespace {

void put_u32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | at[i];
  return v;
}

uint64_t get_u64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | at[i];
  return v;
}

bool invalid_handle_value(uint64_t v) {
  return v == 0 || v == ~uint64_t{0};
}

}  // namespace

std::array<uint8_t, kHelloBytes> lock_hello() {
  std::array<uint8_t, kHelloBytes> out{};
  put_u32(out.data(), kLockProtocol);
  return out;
}

LockResult<void> check_lock_hello(std::span<const uint8_t, kHelloBytes> bytes) {
  if (get_u32(bytes.data()) != kLockProtocol)
    return lock_fail(kProtocolMismatch);
  return {};
}

std::array<uint8_t, kLockHandlesBytes> lock_handles_bytes(LockHandleValues handles) {
  std::array<uint8_t, kLockHandlesBytes> out{};
  put_u32(out.data(), kLockProtocol);
  put_u64(out.data() + 4, handles.frame);
  put_u64(out.data() + 12, handles.input);
  return out;
}

LockHandlesCheck check_lock_handles(std::span<const uint8_t, kLockHandlesBytes> bytes) {
  if (get_u32(bytes.data()) != kLockProtocol)
    return {lock_fail(kProtocolMismatch)};
  const LockHandleValues v{get_u64(bytes.data() + 4), get_u64(bytes.data() + 12)};
  if (v.frame == v.input)
    return {lock_fail(kInvalidLockHandles)};
  if (invalid_handle_value(v.frame))
    return {lock_fail(kInvalidWindowsHandle)};
  if (invalid_handle_value(v.input))
    return {lock_fail(kInvalidWindowsHandle), true};
  return {v};
}

LockResult<void> check_ready_byte(uint8_t value) {
  if (value != kReadyByte)
    return lock_fail(kHelperNotReady);
  return {};
}

LockResult<size_t> lock_frame_byte_length(uint32_t width, uint32_t height) {
  const uint64_t bytes = uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || bytes > kMaxLockFrameBytes)
    return lock_fail(kInvalidLockProtocol);
  return static_cast<size_t>(bytes);
}

LockResult<std::array<uint8_t, kLockFrameHeaderBytes>> lock_frame_header(uint32_t width,
                                                                         uint32_t height,
                                                                         uint32_t rotation) {
  auto bytes = lock_frame_byte_length(width, height);
  if (!bytes)
    return Err{std::move(bytes.error())};
  std::array<uint8_t, kLockFrameHeaderBytes> out{};
  std::memcpy(out.data(), kLockFrameMagic.data(), kLockFrameMagic.size());
  put_u32(out.data() + 4, width);
  put_u32(out.data() + 8, height);
  put_u32(out.data() + 12, static_cast<uint32_t>(*bytes));
  put_u32(out.data() + 16, rotation);
  return out;
}

LockResult<LockFrameInfo> parse_lock_frame_header(
    std::span<const uint8_t, kLockFrameHeaderBytes> b) {
  if (std::memcmp(b.data(), kLockFrameMagic.data(), kLockFrameMagic.size()) != 0)
    return lock_fail(kInvalidLockProtocol);
  LockFrameInfo info{0, get_u32(b.data() + 4), get_u32(b.data() + 8), get_u32(b.data() + 16)};
  auto bytes = lock_frame_byte_length(info.width, info.height);
  if (!bytes || get_u32(b.data() + 12) != *bytes || info.rotation > 3)
    return lock_fail(kInvalidLockProtocol);
  info.byte_length = *bytes;
  return info;
}

LockResult<void> check_lock_message_length(uint64_t length) {
  if (length < 1 || length > protocol::kLockInputMaxBytes)
    return lock_fail(kInvalidLockProtocol);
  return {};
}

LockResult<protocol::LockInputBuffer> read_lock_message(const LockExactReader& read) {
  std::array<uint8_t, 4> length_bytes{};
  if (auto r = read(length_bytes); !r)
    return Err{std::move(r.error())};
  const uint32_t length = get_u32(length_bytes.data());
  if (auto ok = check_lock_message_length(length); !ok)
    return Err{std::move(ok.error())};
  std::array<uint8_t, protocol::kLockInputMaxBytes> landing{};
  auto r = read(std::span<uint8_t>(landing.data(), length));
  protocol::LockInputBuffer buffer;
  if (r)
    buffer.write(std::string_view(reinterpret_cast<const char*>(landing.data()), length));
  protocol::secure_wipe(landing.data(), landing.size());
  if (!r)
    return Err{std::move(r.error())};
  return buffer;
}

LockResult<void> write_lock_message(const LockWriter& write, std::string_view bytes) {
  if (auto ok = check_lock_message_length(bytes.size()); !ok)
    return ok;
  std::array<uint8_t, 4> length_bytes{};
  put_u32(length_bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (auto r = write(length_bytes); !r)
    return r;
  return write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string helper_pipe_name_from(std::span<const uint8_t, 16> random) {
  std::array<uint8_t, 16> u{};
  std::memcpy(u.data(), random.data(), u.size());
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
  std::string out(kHelperPipePrefix);
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out += '-';
    out += fmt::format("{:02x}", u[i]);
  }
  return out;
}

LockResult<std::string> new_helper_pipe_name() {
  std::array<uint8_t, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return lock_fail("the secure random source failed");
  return helper_pipe_name_from(random);
}

bool helper_pipe_name_acceptable(std::string_view name) {
  return name.size() >= kHelperPipePrefix.size() && name.size() <= kHelperPipeNameMax &&
         name.starts_with(kHelperPipePrefix);
}

std::string lock_service_error_text(const LockServiceUnavailable& why) {
  using Kind = LockServiceUnavailable::Kind;
  switch (why.kind) {
    case Kind::NoService:
      return "no lock-screen service on this PC";
    case Kind::NotMachineWide:
      return "this Kestrovan is not the machine-wide one the lock-screen service answers";
    case Kind::Busy:
      return "the lock-screen service is busy with an earlier session";
    case Kind::Refused:
      return fmt::format("the lock-screen service refused: {}", why.refused);
  }
  return {};
}

}  // namespace kestrovan::lock
