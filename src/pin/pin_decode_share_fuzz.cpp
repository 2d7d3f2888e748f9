// Share decoder fuzz target: a share is either refused as InvalidPoint or is a point that encodes
// back to exactly the bytes received.
#include <cstdlib>
#include <span>

#include "pin/p256.h"

using namespace kestrovan::pin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  auto point = decode_share(bytes);
  if (!point) {
    if (point.error().kind() != PinAuthErrorKind::InvalidPoint)
      std::abort();
    return 0;
  }
  const auto encoded = encode_point(point->get());
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data))
    std::abort();
  return 0;
}
