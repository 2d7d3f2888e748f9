// SecretBytes: a byte buffer for key material (stretched PINs, scalars, shared points, transcripts,
// derived keys, opened plaintexts). Its bytes are overwritten with zeros (OPENSSL_cleanse) when it
// is released, reassigned or moved from; it never grows after construction, so no copy of its
// contents is left behind in freed memory. Its debug form hides the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

namespace kestrovan::pin {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = std::vector<uint8_t>(other.bytes_);
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> span() const { return bytes_; }
  std::span<uint8_t> span() { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }  // NOLINT: a view, by design

  // Overwrites the bytes with zeros and releases them.
  void wipe() {
    if (!bytes_.empty())
      OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
  }

 private:
  std::vector<uint8_t> bytes_;
};

inline std::ostream& operator<<(std::ostream& out, const SecretBytes&) {
  return out << "SecretBytes(..)";
}

}  // namespace kestrovan::pin
