// The probe's hw-av1 mode (a test front end, not part of the product): encodes a window's
// pictures with the hardware AV1 encoder alone, with no fall-back to libaom, into an IVF file, so
// that a real decoder can judge what the encoder gave.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "media/pipeline.h"

namespace kestrovan::media {

struct HwAv1ProbeOptions {
  uint32_t frames = 0;
  std::filesystem::path ivf;
  uint32_t bitrate = 2'000'000;
  uint32_t keyframe_every = 0;  // K: frames 0, K, 2K ... ask for a keyframe; 0: frame 0 only
  std::chrono::microseconds frame_time{33'333};
};

// Gives the newest picture when one came since the last call, else none.
using NewestPicture = std::function<std::optional<CapturedFrame>()>;

// Opens av1_mf_open at the size of `first` and encodes `frames` frames, one per frame time, each
// the newest picture (the last one again while none is new), into the IVF file (fourcc AV01, one
// timestamp per frame). Gives the exit code: 0, or 1 after "error: " and the error with its
// context chain on `err`.
int run_hw_av1_probe(const CapturedFrame& first,
                     const NewestPicture& newest,
                     const HwAv1ProbeOptions& options,
                     std::FILE* err);

}  // namespace kestrovan::media
