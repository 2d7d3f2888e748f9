// The outbound SRTP packets of the AES-CM-128 profiles with HMAC-SHA1 (RFC 3711), sealed with
// OpenSSL directly: the session keys derived once, one AES-CTR context whose counter block alone
// changes per packet, one keyed HMAC re-armed per packet, the tag written in place. The bytes are
// those of libsrtp's sender, index estimation and all, so the peer's libsrtp reads them as ever.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrovan::rtc {

enum class SrtpError : uint8_t;

inline constexpr size_t kAesCmKeySize = 16;
inline constexpr size_t kAesCmSaltSize = 14;
inline constexpr size_t kSrtpAuthKeySize = 20;

struct AesCmSessionKeys {
  std::array<uint8_t, kAesCmKeySize> cipher_key{};
  std::array<uint8_t, kAesCmSaltSize> cipher_salt{};
  std::array<uint8_t, kSrtpAuthKeySize> auth_key{};
};

// The SRTP session keys of a master key and salt (key derivation rate 0).
AesCmSessionKeys derive_aes_cm_session_keys(ByteSpan master_key, ByteSpan master_salt);

class AesCmRtpSealer {
 public:
  // `master` is the master key followed by its salt; `tag_size` 10 or 4; `window` the replay
  // window's size in packets.
  static Result<std::unique_ptr<AesCmRtpSealer>, std::string> create(ByteSpan master,
                                                                     size_t tag_size,
                                                                     unsigned long window);
  ~AesCmRtpSealer();
  AesCmRtpSealer(const AesCmRtpSealer&) = delete;
  AesCmRtpSealer& operator=(const AesCmRtpSealer&) = delete;

  // In place: the payload encrypted and the tag appended. A packet sent again (a resend) gets
  // the very same bytes; one older than the replay window is refused.
  Result<void, SrtpError> protect(Bytes& packet);

 private:
  AesCmRtpSealer(size_t tag_size, unsigned long window) : tag_size_(tag_size), window_(window) {}

  // The 48-bit index of a packet of one SSRC, as the sender tracks it.
  struct Stream {
    uint64_t index = 0;  // the highest sent
  };
  // The packet's index, or nothing where it is too old to be sent again.
  std::optional<uint64_t> index_of(Stream& stream, uint16_t seq) const;

  size_t tag_size_;
  unsigned long window_;
  std::array<uint8_t, kAesCmSaltSize> salt_{};
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  std::unordered_map<uint32_t, Stream> streams_;
};

}  // namespace kestrovan::rtc
