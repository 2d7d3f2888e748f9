// Arbitrary text as an a=fingerprint value: parsing never fails unsafely, and the normalised text
// of what parses reads back as the same fingerprint.
#include <cstdlib>
#include <string_view>

#include "rtc/dtls_fingerprint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = rtc::DtlsFingerprint::parse(text);
  if (!parsed)
    return 0;
  auto again = rtc::DtlsFingerprint::parse(parsed->text());
  if (!again || !(*again == *parsed))
    std::abort();
  return 0;
}
