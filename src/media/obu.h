// Checks on a low-overhead AV1 bitstream (AV1 spec section 5.3 and annex B's "Low overhead
// bitstream format"): a temporal unit is a run of OBUs that each carry obu_size, and every
// keyframe must be preceded by a sequence header. These are pure functions on byte buffers; the
// encoder that owns the saved sequence header calls them on each output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestrovan::media {

inline constexpr uint8_t kObuSequenceHeader = 1;
inline constexpr uint8_t kObuTemporalDelimiter = 2;
inline constexpr uint8_t kObuFrameHeader = 3;
inline constexpr uint8_t kObuFrame = 6;

// One OBU inside a buffer, as offsets into it.
struct ObuSpan {
  size_t start = 0;    // its header byte
  size_t end = 0;      // just past its payload
  size_t payload = 0;  // its first payload byte
  uint8_t obu_type = 0;
  friend bool operator==(const ObuSpan&, const ObuSpan&) = default;
};

// The OBUs of `bytes` in order, or none when the buffer is not a run of OBUs with size fields
// (forbidden bit set, size field missing, size not LEB128 within 8 bytes, or past the end).
// An empty buffer gives an empty list.
std::optional<std::vector<ObuSpan>> split_av1_obus(std::span<const uint8_t> bytes);

// Checks one frame's bytes. A sequence header in them replaces `sequence_header`; a keyframe
// without one gets the saved header inserted (after a leading temporal delimiter, else at the
// front). Gives whether a header was inserted, or the error text.
Result<bool, std::string> check_av1_obu_stream(std::optional<std::vector<uint8_t>>& sequence_header,
                                               std::vector<uint8_t>& bytes,
                                               bool keyframe);

}  // namespace kestrovan::media
