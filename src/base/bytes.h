// Bounds-checked big-endian reading and writing of wire bytes. Every parser of outside bytes reads
// through ByteReader: a read past the end fails (returns nullopt / false) and never touches memory
// beyond the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrovan {

using Bytes = std::vector<std::byte>;
using ByteSpan = std::span<const std::byte>;

inline ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes to_bytes(std::string_view text) {
  auto s = as_bytes(text);
  return Bytes(s.begin(), s.end());
}

class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  ByteSpan rest() const { return data_.subspan(pos_); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return static_cast<uint8_t>(data_[pos_++]);
  }
  std::optional<uint16_t> u16() { return be<uint16_t>(2); }
  std::optional<uint32_t> u24() { return be<uint32_t>(3); }
  std::optional<uint32_t> u32() { return be<uint32_t>(4); }
  std::optional<uint64_t> u64() { return be<uint64_t>(8); }
  std::optional<uint16_t> u16_le() { return le<uint16_t>(2); }
  std::optional<uint32_t> u32_le() { return le<uint32_t>(4); }
  std::optional<uint64_t> u64_le() { return le<uint64_t>(8); }

  // The next n bytes, without copying.
  std::optional<ByteSpan> take(size_t n) {
    if (remaining() < n) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  template <class T>
  std::optional<T> be(size_t n) {
    if (remaining() < n) return std::nullopt;
    T v = 0;
    for (size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | static_cast<uint8_t>(data_[pos_ + i]));
    pos_ += n;
    return v;
  }
  template <class T>
  std::optional<T> le(size_t n) {
    if (remaining() < n) return std::nullopt;
    T v = 0;
    for (size_t i = n; i-- > 0;) v = static_cast<T>((v << 8) | static_cast<uint8_t>(data_[pos_ + i]));
    pos_ += n;
    return v;
  }

  ByteSpan data_;
  size_t pos_ = 0;
};

// Appends to a byte vector; put_* at an offset rewrites bytes already written (lengths, checksums).
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  size_t size() const { return out_.size(); }
  void u8(uint8_t v) { out_.push_back(static_cast<std::byte>(v)); }
  void u16(uint16_t v) { be(v, 2); }
  void u24(uint32_t v) { be(v, 3); }
  void u32(uint32_t v) { be(v, 4); }
  void u64(uint64_t v) { be(v, 8); }
  void u16_le(uint16_t v) { le(v, 2); }
  void u32_le(uint32_t v) { le(v, 4); }
  void u64_le(uint64_t v) { le(v, 8); }
  void bytes(ByteSpan b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view t) { bytes(as_bytes(t)); }
  void zeros(size_t n) { out_.insert(out_.end(), n, std::byte{0}); }

  void put_u16(size_t at, uint16_t v) {
    out_.at(at) = static_cast<std::byte>(v >> 8);
    out_.at(at + 1) = static_cast<std::byte>(v);
  }
  void put_u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.at(at + i) = static_cast<std::byte>(v >> (24 - 8 * i));
  }

 private:
  void be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::byte>(v >> (8 * i)));
  }
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::byte>(v >> (8 * i)));
  }
  Bytes& out_;
};

}  // namespace kestrovan
