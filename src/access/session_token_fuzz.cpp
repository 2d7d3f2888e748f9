// Session tokens as a client presents them: any text, never a crash. The first byte chooses
// between checking the rest as a whole token and signing the rest as the claims of a well-signed
// token, so that the claims reader and the expiry check see fuzzed input too.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "access/base64url.h"
#include "access/session_token.h"
#include "platform/clock.h"
#include "platform/services.h"

namespace {

constexpr std::string_view kFuzzSecret = "fuzzing secret of thirty-two b..";

std::string url64(std::string_view text) {
  return kestrovan::access::base64_unpadded_encode(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      kestrovan::access::Base64Alphabet::UrlSafe);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto services = std::make_unique<kestrovan::platform::Services>();
  services->clock = std::make_unique<kestrovan::platform::ManualClock>();
  kestrovan::platform::install(std::move(services));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan::access;
  static const TokenKeys keys = std::move(new_token_keys(kFuzzSecret)).value();
  if (size == 0)
    return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token(rest);
  if (data[0] & 1) {
    token = url64(R"({"typ":"JWT","alg":"HS256"})") + "." + url64(rest);
    uint8_t mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), kFuzzSecret.data(), static_cast<int>(kFuzzSecret.size()),
         reinterpret_cast<const uint8_t*>(token.data()), token.size(), mac, &length);
    token += "." + base64_unpadded_encode(mac, Base64Alphabet::UrlSafe);
  }
  const TokenCheck check = verify_token(keys, token);
  if ((check.outcome == TokenCheck::Valid) != check.claims.has_value())
    std::abort();
  return 0;
}
