#include "pin/pin_crypto.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "base/check.h"

namespace kestrovan::pin {
namespace {

constexpr size_t kGcmTagSize = 16;
constexpr size_t kGcmNonceSize = 12;  // 96 bits, the IV length GCM is built around
constexpr size_t kAes256KeySize = 32;

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
template <class T>
using Owned = std::unique_ptr<T, MacFree>;

// OpenSSL takes lengths as int; every input of this library is far below that.
int int_size(size_t size) {
  CHECK(size <= 0x7fffffff);
  return static_cast<int>(size);
}

}  // namespace

void put_field(std::vector<uint8_t>& out, ByteView field) {
  uint64_t length = field.size();
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), field.begin(), field.end());
}

SecretBytes sha256(ByteView data) {
  SecretBytes out(32);
  unsigned int size = 0;
  CHECK(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) == 1);
  CHECK(size == 32);
  return out;
}

SecretBytes hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts) {
  Owned<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  CHECK(mac);
  Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac.get()));
  CHECK(ctx);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
  static const uint8_t kNoKey = 0;
  CHECK(EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) == 1);
  for (ByteView part : parts)
    CHECK(EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1);
  SecretBytes out(32);
  size_t size = 0;
  CHECK(EVP_MAC_final(ctx.get(), out.data(), &size, out.size()) == 1);
  CHECK(size == 32);
  return out;
}

SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  CHECK(length > 0 && length <= 255 * 32);
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  CHECK(kdf);
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  CHECK(ctx);
  // RFC 5869 section 2.2: a salt not provided is HashLen zero bytes.
  static const uint8_t kZeroSalt[32] = {};
  if (salt.empty())
    salt = ByteView(kZeroSalt, sizeof kZeroSalt);
  static const uint8_t kEmpty = 0;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.empty() ? &kEmpty : ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<uint8_t*>(info.empty() ? &kEmpty : info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  SecretBytes out(length);
  CHECK(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1);
  return out;
}

std::vector<uint8_t> aes256gcm_seal(ByteView key,
                                    ByteView nonce,
                                    ByteView aad,
                                    ByteView plaintext) {
  CHECK(key.size() == kAes256KeySize && nonce.size() == kGcmNonceSize);
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  CHECK(ctx);
  CHECK(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1);
  int size = 0;
  if (!aad.empty())
    CHECK(EVP_EncryptUpdate(ctx.get(), nullptr, &size, aad.data(), int_size(aad.size())) == 1);
  std::vector<uint8_t> out(plaintext.size() + kGcmTagSize);
  if (!plaintext.empty())
    CHECK(EVP_EncryptUpdate(ctx.get(), out.data(), &size, plaintext.data(),
                            int_size(plaintext.size())) == 1);
  int final_size = 0;
  CHECK(EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_size) == 1);
  CHECK(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                            out.data() + plaintext.size()) == 1);
  return out;
}

std::optional<SecretBytes> aes256gcm_open(ByteView key,
                                          ByteView nonce,
                                          ByteView aad,
                                          ByteView sealed) {
  CHECK(key.size() == kAes256KeySize && nonce.size() == kGcmNonceSize);
  if (sealed.size() < kGcmTagSize)
    return std::nullopt;
  const size_t text_size = sealed.size() - kGcmTagSize;
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  CHECK(ctx);
  CHECK(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1);
  int size = 0;
  if (!aad.empty())
    CHECK(EVP_DecryptUpdate(ctx.get(), nullptr, &size, aad.data(), int_size(aad.size())) == 1);
  SecretBytes plain(text_size);
  if (text_size > 0)
    CHECK(EVP_DecryptUpdate(ctx.get(), plain.data(), &size, sealed.data(), int_size(text_size)) ==
          1);
  uint8_t tag[kGcmTagSize];
  std::copy(sealed.begin() + text_size, sealed.end(), tag);
  CHECK(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) == 1);
  uint8_t end[16];
  int final_size = 0;
  // The plaintext is released (and wiped) unless the tag verifies.
  if (EVP_DecryptFinal_ex(ctx.get(), end, &final_size) != 1)
    return std::nullopt;
  return plain;
}

bool ct_equal(ByteView a, ByteView b) {
  if (a.size() != b.size())
    return false;
  if (a.empty())
    return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes random_secret(size_t count) {
  SecretBytes out(count);
  if (count > 0)
    CHECK(RAND_bytes(out.data(), int_size(count)) == 1);
  return out;
}

}  // namespace kestrovan::pin
