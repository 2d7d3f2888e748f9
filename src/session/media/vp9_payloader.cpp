// VP9 RTP payload descriptor in flexible mode (RFC 9628 section 4.2), as this sender writes it:
//
//        0 1 2 3 4 5 6 7
//       +-+-+-+-+-+-+-+-+
//       |I|P|L|F|B|E|V|Z|   I=1 (picture id), L=0 (no layer indices), F=1 (flexible),
//       +-+-+-+-+-+-+-+-+   B on the first payload of a picture, E on the last, V=0, Z=0
//       |M| PICTURE ID  |   M=1: a 15-bit picture id in two bytes
//       +-+-+-+-+-+-+-+-+
//       |   PICTURE ID  |
//       +-+-+-+-+-+-+-+-+
//       | P_DIFF      |N|   only when P=1 (an inter picture): P_DIFF=1, the picture before
//       +-+-+-+-+-+-+-+-+
#include <fmt/format.h>

#include "session/media/rtp_video.h"

namespace kestrovan::session {
namespace {

constexpr uint8_t kI = 0x80, kP = 0x40, kF = 0x10, kB = 0x08, kE = 0x04;
constexpr uint8_t kM = 0x80;
constexpr uint8_t kRefersToPrevious = 0x02;  // P_DIFF 1, N 0
constexpr size_t kKeyDescriptor = 3;
constexpr size_t kInterDescriptor = 4;

}  // namespace

// VP9 bitstream section 6.2, uncompressed_header(): frame_marker (2 bits, 0b10), profile_low_bit,
// profile_high_bit, a reserved zero bit for profile 3, show_existing_frame, frame_type (0 = key).
bool vp9_is_key_frame(std::span<const uint8_t> picture) {
  if (picture.empty())
    return false;
  const uint8_t b = picture[0];
  if ((b & 0xC0) != 0x80)
    return false;
  const bool profile3 = (b & 0x30) == 0x30;
  const uint8_t show_existing = profile3 ? 0x04 : 0x08;
  const uint8_t frame_type = profile3 ? 0x02 : 0x04;
  return (b & show_existing) == 0 && (b & frame_type) == 0;
}

std::string Vp9Payloader::debug_name() const {
  return fmt::format("Vp9Payloader {{ picture_id: {} }}", picture_id_);
}

Result<std::vector<Bytes>, std::string> Vp9Payloader::payload(size_t max_size,
                                                              std::span<const uint8_t> picture) {
  std::vector<Bytes> out;
  if (max_size == 0 || picture.empty())
    return out;
  const bool key = vp9_is_key_frame(picture);
  const size_t descriptor = key ? kKeyDescriptor : kInterDescriptor;
  if (max_size <= descriptor)
    return out;
  const size_t piece = max_size - descriptor;
  out.reserve((picture.size() + piece - 1) / piece);
  for (size_t at = 0; at < picture.size(); at += piece) {
    const size_t n = std::min(piece, picture.size() - at);
    Bytes p;
    p.reserve(descriptor + n);
    uint8_t b0 = kI | kF;
    if (!key)
      b0 |= kP;
    if (at == 0)
      b0 |= kB;
    if (at + n == picture.size())
      b0 |= kE;
    p.push_back(std::byte(b0));
    p.push_back(std::byte(kM | (picture_id_ >> 8)));
    p.push_back(std::byte(picture_id_ & 0xFF));
    if (!key)
      p.push_back(std::byte(kRefersToPrevious));
    const auto* src = reinterpret_cast<const std::byte*>(picture.data() + at);
    p.insert(p.end(), src, src + n);
    out.push_back(std::move(p));
  }
  picture_id_ = (picture_id_ + 1) & 0x7FFF;
  return out;
}

}  // namespace kestrovan::session
