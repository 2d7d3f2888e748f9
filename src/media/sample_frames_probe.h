// The probe's sample-frames mode (a test front end, not part of the product): writes the BGRA
// bytes of the codec measurement's test pictures, one picture after another, so that another
// program can check them byte for byte.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace kestrovan::media {

// `args`: --size WxH --count N --out FILE. Gives the exit code: 0, or 2 after a usage text, or 1
// after "error: " and the error with its context chain on `err`.
int run_sample_frames_probe(std::span<const std::string> args, std::FILE* err);

}  // namespace kestrovan::media
