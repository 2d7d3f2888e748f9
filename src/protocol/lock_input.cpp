#include "protocol/lock_input.h"

#include <cstring>
#include <string.h>

#include "protocol/json_map.h"

namespace kestrovan::protocol {

void secure_wipe(void* data, size_t size) {
  if (data && size) explicit_bzero(data, size);
}

LockInputBuffer::LockInputBuffer() : data_(new char[kLockInputMaxBytes]()) {}

LockInputBuffer::~LockInputBuffer() { wipe(); }

LockInputBuffer::LockInputBuffer(LockInputBuffer&& other) noexcept
    : data_(std::move(other.data_)), length_(other.length_) {
  other.length_ = 0;
}

LockInputBuffer& LockInputBuffer::operator=(LockInputBuffer&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    length_ = other.length_;
    other.length_ = 0;
  }
  return *this;
}

bool LockInputBuffer::write(std::string_view bytes) {
  if (!data_ || bytes.size() > kLockInputMaxBytes - length_) return false;
  if (!bytes.empty()) std::memcpy(data_.get() + length_, bytes.data(), bytes.size());
  length_ += bytes.size();
  return true;
}

void LockInputBuffer::wipe() {
  if (!data_) return;
  secure_wipe(data_.get(), length_);
  secure_wipe(data_.get(), kLockInputMaxBytes);
  length_ = 0;
}

Result<LockInputBuffer, std::string> encode_viewer_input(const ViewerInput& input) {
  LockInputBuffer buffer;
  json::JsonWriter w(std::span<char>(buffer.data_.get(), kLockInputMaxBytes), buffer.length_);
  write_value(w, input);
  if (!w.ok() || buffer.size() == 0) {
    buffer.wipe();
    return Err<std::string>{std::string(kInvalidLockProtocol)};
  }
  return buffer;
}

Result<void, std::string> write_lock_input_bytes(LockInputBuffer& buffer, std::string_view bytes) {
  if (!buffer.write(bytes)) return Err<std::string>{std::string(kInvalidLockProtocol)};
  return Ok{};
}

Result<ViewerInput, std::string> decode_lock_input(std::string_view bytes) {
  auto read = de_viewer_input(bytes);
  if (!read) return Err<std::string>{std::string(kInvalidLockProtocol)};
  return std::move(read).value();
}

std::array<uint8_t, 4> lock_input_frame_header(size_t length) {
  uint32_t n = static_cast<uint32_t>(length);
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

LockInputFrameReader::LockInputFrameReader() : body_(new char[kLockInputMaxBytes]()) {}

LockInputFrameReader::~LockInputFrameReader() { secure_wipe(body_.get(), kLockInputMaxBytes); }

size_t LockInputFrameReader::feed(std::span<const uint8_t> bytes) {
  size_t taken = 0;
  while (taken < bytes.size() && !broken_ && !bad_length_pending_) {
    if (header_have_ < 4) {
      header_[header_have_++] = bytes[taken++];
      if (header_have_ == 4) {
        length_ = uint32_t{header_[0]} | (uint32_t{header_[1]} << 8) |
                  (uint32_t{header_[2]} << 16) | (uint32_t{header_[3]} << 24);
        if (length_ == 0 || length_ > kLockInputMaxBytes) bad_length_pending_ = true;
      }
      continue;
    }
    size_t want = length_ - body_have_;
    if (want == 0) break;  // a whole message waits for poll()
    size_t n = std::min(want, bytes.size() - taken);
    std::memcpy(body_.get() + body_have_, bytes.data() + taken, n);
    body_have_ += n;
    taken += n;
  }
  return taken;
}

std::optional<Result<ViewerInput, std::string>> LockInputFrameReader::poll() {
  if (bad_length_pending_) {
    bad_length_pending_ = false;
    broken_ = true;
    return Result<ViewerInput, std::string>(Err<std::string>{std::string(kInvalidLockProtocol)});
  }
  if (broken_ || header_have_ < 4 || body_have_ < length_) return std::nullopt;
  auto message = decode_lock_input(std::string_view(body_.get(), length_));
  secure_wipe(body_.get(), kLockInputMaxBytes);
  header_have_ = 0;
  body_have_ = 0;
  length_ = 0;
  return message;
}

}  // namespace kestrovan::protocol
