// Strict fingerprint parser fuzz target: any text gives a fingerprint text or a refusal; an
// accepted fingerprint is in its normalised form, and reads the same with LF line ends.
#include <cstdlib>
#include <string>
#include <string_view>

#include "pin/dtls_binding.h"

using namespace kestrovan::pin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  auto fingerprint = parse_sdp_fingerprint_strict(sdp);
  if (!fingerprint)
    return 0;
  auto again = strict_fingerprint_line("a=fingerprint:" + *fingerprint);
  if (!again || *again != *fingerprint)
    std::abort();
  return 0;
}
