// SDP parser fuzz target: every accepted description writes back to text that reads again as the
// same description; the JSEP readers take whatever parses without failing hard.
#include <cstdlib>
#include <string_view>

#include "rtc/sdp.h"
#include "rtc/sdp_jsep.h"

using namespace kestrovan::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = SessionDescription::parse(text);
  if (!d)
    return 0;
  const std::string written = d->to_string();
  auto again = SessionDescription::parse(written);
  if (!again || !(*again == *d))
    std::abort();
  if (again->to_string() != written)
    std::abort();
  (void)read_description(*d);
  (void)read_answer(*d, *d);
  (void)sdp_ice_credentials(*d);
  (void)sdp_offers_trickle(*d);
  return 0;
}
