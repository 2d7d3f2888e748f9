// The probe's stream mode (a test front end, not part of the product): runs the real
// capture-encode thread on one window of the machine for a while and writes every encoded frame
// into an IVF file for the reference decoders.
//   stream --window H --codec av1|vp9|vp9-444|vp9-lossless [--hardware] [--fps F] [--seconds S]
//          [--bitrate B] [--scale P] [--keyframe-at-ms T,...] --ivf FILE
// The control block is written as a session writes it once the thread runs (bitrate, picture
// size, a keyframe wanted); each listed time (in ms after the first frame came) raises one more
// keyframe request, once the thread took the one before. At the end it prints "frames N keyframes K WxH" (the last frame's size),
// or "failed: " and the thread's failure text (exit 1), or "window gone" (exit 1).
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace kestrovan::media {

// Gives the exit code: 0, 1 as above or when the file cannot be written, 2 after a usage text on
// `err`.
int run_stream_probe(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace kestrovan::media
