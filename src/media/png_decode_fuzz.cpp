// Any bytes: the decoder gives a whole picture or none, never more pixels than its size says.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "media/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picture = kestrovan::media::decode_png_rgba({data, size});
  if (picture) {
    CHECK(picture->valid());
    auto again = kestrovan::media::rgba_to_png(*picture);
    CHECK(again);
    auto back = kestrovan::media::decode_png_rgba(*again);
    CHECK(back && *back == *picture);
  }
  return 0;
}
