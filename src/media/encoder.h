// The contract every video encoder driver follows. There is no common interface object: the
// capture-encode thread holds an Av1Encoder or a Vp9Encoder and calls each kind's operations
// directly (open at a size and bitrate; encode one BGRA picture with a keyframe flag and a
// duration in microseconds; change the target bitrate; ask whether the last frame's quantizer is
// above its floor). Each encoder is made for one picture size; another size needs a new one.
// Errors end the capture-encode thread and are thrown as Error.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrovan::media {

// The result of one encode.
struct EncoderOutput {
  std::vector<uint8_t> bytes;  // the encoded frame; empty when nothing came out
  bool keyframe = false;       // as the encoder marked the output
  bool dropped = false;        // exactly when `bytes` is empty: the rate control skipped the frame
};

// Log target of the encoder drivers.
inline constexpr const char* kEncoderLogTarget = "kestrovan_streamer::encoder";

}  // namespace kestrovan::media
