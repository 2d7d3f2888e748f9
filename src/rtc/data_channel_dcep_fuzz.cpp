// Arbitrary bytes as a DCEP message: parsing never fails unsafely, and what parses serialises
// back to the same bytes.
#include <cstdlib>

#include "rtc/data_channel_dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan;
  ByteSpan input(reinterpret_cast<const std::byte*>(data), size);
  auto parsed = rtc::parse_dcep(input);
  if (!parsed)
    return 0;
  Bytes again;
  std::visit([&](const auto& m) { m.serialize(again); }, *parsed);
  if (again != Bytes(input.begin(), input.end()))
    std::abort();
  return 0;
}
