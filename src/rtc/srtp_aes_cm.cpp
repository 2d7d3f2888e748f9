#include "rtc/srtp_aes_cm.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstring>

#include "base/check.h"
#include "rtc/srtp_session.h"

namespace kestrovan::rtc {
namespace {

constexpr size_t kRtpHeader = 12;
constexpr size_t kSha1Size = 20;

// Key derivation labels (RFC 3711 section 4.3.1).
constexpr uint8_t kLabelRtpCipher = 0x00;
constexpr uint8_t kLabelRtpAuth = 0x01;
constexpr uint8_t kLabelRtpSalt = 0x02;

// The AES-CM pseudo-random function of the master key: the keystream from the counter block
// (master salt XOR the label in its eighth byte) * 2^16.
void derive(EVP_CIPHER_CTX* ctx, ByteSpan master_salt, uint8_t label, uint8_t* out, size_t size) {
  uint8_t iv[16] = {};
  std::memcpy(iv, master_salt.data(), kAesCmSaltSize);
  iv[7] ^= label;
  std::memset(out, 0, size);
  int n = 0;
  CHECK(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1);
  CHECK(EVP_EncryptUpdate(ctx, out, &n, out, static_cast<int>(size)) == 1);
}

}  // namespace

AesCmSessionKeys derive_aes_cm_session_keys(ByteSpan master_key, ByteSpan master_salt) {
  CHECK(master_key.size() == kAesCmKeySize && master_salt.size() == kAesCmSaltSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CHECK(ctx != nullptr);
  CHECK(EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr,
                           reinterpret_cast<const uint8_t*>(master_key.data()), nullptr) == 1);
  AesCmSessionKeys keys;
  derive(ctx, master_salt, kLabelRtpCipher, keys.cipher_key.data(), keys.cipher_key.size());
  derive(ctx, master_salt, kLabelRtpAuth, keys.auth_key.data(), keys.auth_key.size());
  derive(ctx, master_salt, kLabelRtpSalt, keys.cipher_salt.data(), keys.cipher_salt.size());
  EVP_CIPHER_CTX_free(ctx);
  return keys;
}

Result<std::unique_ptr<AesCmRtpSealer>, std::string> AesCmRtpSealer::create(ByteSpan master,
                                                                            size_t tag_size,
                                                                            unsigned long window) {
  if (master.size() != kAesCmKeySize + kAesCmSaltSize)
    return Err{std::string("an AES-CM master key and salt are 30 bytes")};
  if (tag_size == 0 || tag_size > kSha1Size || window == 0)
    return Err{std::string("no such AES-CM tag or window")};
  auto keys =
      derive_aes_cm_session_keys(master.first(kAesCmKeySize), master.subspan(kAesCmKeySize));
  std::unique_ptr<AesCmRtpSealer> s(new AesCmRtpSealer(tag_size, window));
  s->salt_ = keys.cipher_salt;
  bool ok = false;
  if ((s->cipher_ = EVP_CIPHER_CTX_new()) != nullptr &&
      EVP_EncryptInit_ex(s->cipher_, EVP_aes_128_ctr(), nullptr, keys.cipher_key.data(), nullptr) ==
          1) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac != nullptr && (s->mac_ = EVP_MAC_CTX_new(mac)) != nullptr) {
      char digest[] = "SHA1";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
      ok = EVP_MAC_init(s->mac_, keys.auth_key.data(), keys.auth_key.size(), params) == 1;
    }
    EVP_MAC_free(mac);
  }
  OPENSSL_cleanse(&keys, sizeof keys);
  if (!ok)
    return Err{std::string("OpenSSL refused the AES-CM or HMAC-SHA1 keys")};
  return s;
}

AesCmRtpSealer::~AesCmRtpSealer() {
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_CTX_free(mac_);
  OPENSSL_cleanse(salt_.data(), salt_.size());
}

std::optional<uint64_t> AesCmRtpSealer::index_of(Stream& stream, uint16_t seq) const {
  // RFC 3711 appendix A, from the highest index sent; while that is in the first half of the
  // first roll-over the counter is taken as 0 (no guess of a roll-over before the start).
  constexpr int64_t kMedian = 1 << 15;
  constexpr int64_t kSeqSpan = 1 << 16;
  const auto local_roc = static_cast<uint32_t>(stream.index >> 16);
  const auto local_seq = static_cast<uint16_t>(stream.index);
  uint64_t guess = seq;
  int64_t delta = 0;
  if (stream.index > static_cast<uint64_t>(kMedian)) {
    uint32_t roc = local_roc;
    delta = int64_t{seq} - local_seq;
    if (local_seq < kMedian) {
      if (delta > kMedian) {
        roc = local_roc - 1;
        delta -= kSeqSpan;
      }
    } else if (local_seq - kMedian > seq) {
      roc = local_roc + 1;
      delta += kSeqSpan;
    }
    guess = (uint64_t{roc} << 16) | seq;
  } else {
    delta = int64_t{seq} - local_seq;
  }
  if (delta > 0) {
    stream.index = guess;
    return guess;
  }
  // Sent before or late, within the window: sealed as it was (or would have been).
  if (-delta >= static_cast<int64_t>(window_))
    return std::nullopt;
  return guess;
}

Result<void, SrtpError> AesCmRtpSealer::protect(Bytes& packet) {
  const size_t size = packet.size();
  if (size < kRtpHeader)
    return Err{SrtpError::Malformed};
  auto* p = reinterpret_cast<uint8_t*>(packet.data());
  size_t header = kRtpHeader + 4 * size_t{p[0] & 0x0Fu};
  if (p[0] & 0x10) {
    if (header + 4 > size)
      return Err{SrtpError::Malformed};
    header += 4 + 4 * ((size_t{p[header + 2]} << 8) | p[header + 3]);
  }
  if (header > size)
    return Err{SrtpError::Malformed};
  const auto seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
  const uint32_t ssrc =
      (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
  const auto index = index_of(streams_[ssrc], seq);
  if (!index)
    return Err{SrtpError::Replay};

  // The counter block: (salt * 2^16) XOR (SSRC * 2^64) XOR (index * 2^16).
  uint8_t iv[16] = {};
  std::memcpy(iv + 4, p + 8, 4);
  for (int i = 0; i < 6; ++i)
    iv[8 + i] = static_cast<uint8_t>(*index >> (40 - 8 * i));
  for (size_t i = 0; i < kAesCmSaltSize; ++i)
    iv[i] ^= salt_[i];
  int n = 0;
  if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(cipher_, p + header, &n, p + header, static_cast<int>(size - header)) != 1)
    return Err{SrtpError::Failed};

  // The tag: HMAC-SHA1 over the packet and the roll-over counter, cut to its first bytes.
  const auto roc = static_cast<uint32_t>(*index >> 16);
  const uint8_t roc_bytes[4] = {static_cast<uint8_t>(roc >> 24), static_cast<uint8_t>(roc >> 16),
                                static_cast<uint8_t>(roc >> 8), static_cast<uint8_t>(roc)};
  uint8_t tag[kSha1Size];
  size_t tag_len = 0;
  if (EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, p, size) != 1 ||
      EVP_MAC_update(mac_, roc_bytes, sizeof roc_bytes) != 1 ||
      EVP_MAC_final(mac_, tag, &tag_len, sizeof tag) != 1 || tag_len != kSha1Size)
    return Err{SrtpError::Failed};
  packet.resize(size + tag_size_);
  std::memcpy(packet.data() + size, tag, tag_size_);
  return Ok{};
}

}  // namespace kestrovan::rtc
