// Arbitrary files as the simulated shell and trust check read them: icon groups and their PNG and
// DIB entries, .ico files, and the Authenticode signature (certificate table, PKCS#7, digest).
#include <cstddef>
#include <cstdint>

#include "platform/sim/authenticode.h"
#include "platform/sim/icon_pictures.h"

using namespace kestrovan::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  MemorySource file(bytes);
  if (auto image = PeImage::read(file)) {
    for (int32_t index : {0, 1, -1})
      (void)sim::program_icon(*image, index, 64);
  }
  (void)sim::ico_file_icon(bytes, 48);
  (void)sim::decode_icon_entry(bytes);
  (void)sim::verify_authenticode(file, {});
  return 0;
}
