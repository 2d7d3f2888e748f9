#include "media/obu.h"

#include <algorithm>

namespace kestrovan::media {

namespace {

// OBU header (AV1 spec 5.3.2):
//   bit 7 obu_forbidden_bit | bits 6..3 obu_type | bit 2 obu_extension_flag |
//   bit 1 obu_has_size_field | bit 0 obu_reserved_1bit
constexpr uint8_t kForbiddenAndSizeMask = 0x82;
constexpr uint8_t kSizeFieldOnly = 0x02;
constexpr uint8_t kExtensionFlag = 0x04;
// leb128() reads at most 8 bytes (AV1 spec 4.10.5).
constexpr size_t kMaxLeb128Bytes = 8;

}  // namespace

std::optional<std::vector<ObuSpan>> split_av1_obus(std::span<const uint8_t> bytes) {
  std::vector<ObuSpan> obus;
  size_t offset = 0;
  while (offset < bytes.size()) {
    const uint8_t header = bytes[offset];
    if ((header & kForbiddenAndSizeMask) != kSizeFieldOnly)
      return std::nullopt;
    size_t pos = offset + ((header & kExtensionFlag) ? 2 : 1);
    if (pos >= bytes.size())
      return std::nullopt;

    uint64_t size = 0;
    bool finished = false;
    for (size_t i = 0; i < kMaxLeb128Bytes && pos < bytes.size(); ++i) {
      const uint8_t b = bytes[pos++];
      size |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        finished = true;
        break;
      }
    }
    if (!finished)
      return std::nullopt;

    const size_t payload = pos;
    if (size > bytes.size() - payload)
      return std::nullopt;  // past the end (or overflow)
    const size_t end = payload + static_cast<size_t>(size);
    obus.push_back(ObuSpan{.start = offset,
                           .end = end,
                           .payload = payload,
                           .obu_type = static_cast<uint8_t>((header >> 3) & 0x0f)});
    offset = end;
  }
  return obus;
}

Result<bool, std::string> check_av1_obu_stream(std::optional<std::vector<uint8_t>>& sequence_header,
                                               std::vector<uint8_t>& bytes,
                                               bool keyframe) {
  const auto obus = split_av1_obus(bytes);
  if (!obus)
    return Err{std::string("not a low-overhead AV1 bitstream (OBUs with sizes)")};

  const auto seq = std::find_if(obus->begin(), obus->end(), [](const ObuSpan& obu) {
    return obu.obu_type == kObuSequenceHeader;
  });
  if (seq != obus->end()) {
    sequence_header.emplace(bytes.begin() + static_cast<ptrdiff_t>(seq->start),
                            bytes.begin() + static_cast<ptrdiff_t>(seq->end));
    return false;
  }
  if (!keyframe)
    return false;
  if (!sequence_header) {
    return Err{std::string("a keyframe without a sequence header, and none seen before")};
  }
  size_t at = 0;
  if (!obus->empty() && obus->front().obu_type == kObuTemporalDelimiter)
    at = obus->front().end;
  bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), sequence_header->begin(),
               sequence_header->end());
  return true;
}

}  // namespace kestrovan::media
