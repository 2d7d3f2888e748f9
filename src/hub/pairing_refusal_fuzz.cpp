// The readers of a refused answer's body: the blocked-address refusal and the error member.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/pairing_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)kestrovan::hub::server_refusal_from_response(429, body);
  (void)kestrovan::hub::refusal_text("the server refused", 403, body);
  return 0;
}
