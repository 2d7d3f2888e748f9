// Arbitrary files through the program-file reader: headers, every resource type the program
// reads and their bytes. Nothing may crash or read past the input.
#include <cstddef>
#include <cstdint>

#include "platform/pe_image.h"

using namespace kestrovan::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource file(std::as_bytes(std::span(data, size)));
  auto image = PeImage::read(file);
  if (!image)
    return 0;
  (void)image->subsystem();
  (void)image->certificate_table();
  for (uint16_t type : {kResourceIcon, kResourceGroupIcon, kResourceVersion, kResourceManifest}) {
    for (const auto& resource : image->resources(type))
      (void)image->resource_bytes(resource);
  }
  (void)image->resource(kResourceVersion, 1);
  return 0;
}
