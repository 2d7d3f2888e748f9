#include "media/av1_hardware.h"

#include "base/error.h"

namespace kestrovan::media {

std::unique_ptr<MfAv1Encoder> av1_mf_open(uint32_t width, uint32_t height, uint32_t /*bitrate*/) {
  if (width % 2 || height % 2)
    throw Error("frame size must be even");
  // No Media Foundation here: the search for a hardware AV1 encoder finds nothing.
  throw Error("no hardware AV1 encoder MFT");
}

}  // namespace kestrovan::media
