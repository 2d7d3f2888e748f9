#include "rtc/stun_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>

#include "base/check.h"

namespace kestrovan::rtc {
namespace {

class OpenSslCryptoProvider final : public CryptoProvider {
 public:
  Result<void, std::string> fill_random(std::span<std::byte> out) override {
    if (out.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
      return Err{std::string("random request too large")};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1)
      return Err{std::string("the system random source failed")};
    return Ok{};
  }
  Sha1Digest hmac_sha1(ByteSpan key, ByteSpan data) override {
    Sha1Digest out{};
    mac(EVP_sha1(), key, data, out.data());
    return out;
  }
  Sha256Digest hmac_sha256(ByteSpan key, ByteSpan data) override {
    Sha256Digest out{};
    mac(EVP_sha256(), key, data, out.data());
    return out;
  }

 private:
  static void mac(const EVP_MD* md, ByteSpan key, ByteSpan data, std::byte* out) {
    unsigned int len = 0;
    auto* r = HMAC(md, key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                   reinterpret_cast<unsigned char*>(out), &len);
    CHECK(r != nullptr);
  }
};

}  // namespace

std::shared_ptr<CryptoProvider> openssl_crypto_provider() {
  static auto provider = std::make_shared<OpenSslCryptoProvider>();
  return provider;
}

std::array<std::byte, 16> long_term_key(std::string_view username,
                                        std::string_view realm,
                                        std::string_view password) {
  std::string input;
  input.reserve(username.size() + realm.size() + password.size() + 2);
  input.append(username).append(":").append(realm).append(":").append(password);
  std::array<std::byte, 16> out{};
  unsigned int len = 0;
  CHECK(EVP_Digest(input.data(), input.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                   EVP_md5(), nullptr) == 1);
  return out;
}

}  // namespace kestrovan::rtc
