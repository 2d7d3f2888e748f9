// The RTP payload of AV1 (AOMedia, "RTP Payload Format for AV1", section 4.4):
//
//     0 1 2 3 4 5 6 7
//    +-+-+-+-+-+-+-+-+
//    |Z|Y| W |N|-|-|-|   the aggregation header, then the OBU elements
//    +-+-+-+-+-+-+-+-+
//
// Z: the first element continues an OBU begun in the packet before; Y: the last element goes on in
// the next packet; W: the number of elements when 1 to 3 (the last one then has no length field),
// 0 when every element carries a LEB128 length; N: the first packet of a coded video sequence.
// An element is an OBU without its size field: the OBU header with obu_has_size_field cleared,
// the extension byte when there is one, and the payload (section 5: temporal delimiters, tile
// lists and padding are not sent).
#include <array>

#include "media/obu.h"
#include "session/media/rtp_video.h"

namespace kestrovan::session {
namespace {

using media::kObuSequenceHeader;
using media::kObuTemporalDelimiter;
constexpr uint8_t kObuTileList = 8;
constexpr uint8_t kObuPadding = 15;
constexpr uint8_t kObuExtensionFlag = 0x04;
constexpr uint8_t kObuHasSizeField = 0x02;

constexpr uint8_t kZ = 0x80, kY = 0x40, kN = 0x08;
constexpr size_t kMaxElementsWithW = 3;

// One OBU as an element: its rewritten header (and extension) and its payload in the picture.
struct Element {
  std::array<std::byte, 2> head{};
  size_t head_size = 0;
  std::span<const uint8_t> payload;
  uint8_t type = 0;
  size_t size() const { return head_size + payload.size(); }
};

size_t leb128_size(size_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_leb128(Bytes& out, size_t v) {
  while (v >= 0x80) {
    out.push_back(std::byte((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(std::byte(v));
}

// Appends bytes [from, from + n) of the element.
void put_range(Bytes& out, const Element& e, size_t from, size_t n) {
  for (; n > 0 && from < e.head_size; ++from, --n)
    out.push_back(e.head[from]);
  if (n == 0)
    return;
  const auto* src = reinterpret_cast<const std::byte*>(e.payload.data() + (from - e.head_size));
  out.insert(out.end(), src, src + n);
}

// AV1 section 5.3: obu_header() and, with obu_has_size_field, obu_size as leb128() (at most 8
// bytes, section 4.10.5).
Result<std::vector<Element>, std::string> split_obus(std::span<const uint8_t> picture) {
  std::vector<Element> out;
  size_t at = 0;
  while (at < picture.size()) {
    const uint8_t header = picture[at];
    Element e;
    e.type = (header >> 3) & 0x0F;
    e.head[0] = std::byte(header & ~kObuHasSizeField);
    e.head_size = 1;
    size_t pos = at + 1;
    if (header & kObuExtensionFlag) {
      if (pos >= picture.size())
        return Err{std::string("the picture ends inside an OBU header")};
      e.head[1] = std::byte(picture[pos++]);
      e.head_size = 2;
    }
    size_t size = picture.size() - pos;
    if (header & kObuHasSizeField) {
      uint64_t value = 0;
      size_t i = 0;
      for (;; ++i) {
        if (i == 8 || pos >= picture.size())
          return Err{std::string("the picture ends inside an OBU header")};
        const uint8_t b = picture[pos++];
        value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0)
          break;
      }
      if (value > picture.size() - pos)
        return Err{std::string("an OBU's size runs past the end of the picture")};
      size = static_cast<size_t>(value);
    }
    e.payload = picture.subspan(pos, size);
    at = pos + size;
    if (e.type != kObuTemporalDelimiter && e.type != kObuTileList && e.type != kObuPadding)
      out.push_back(e);
  }
  return out;
}

struct Segment {
  size_t element;
  size_t from;
  size_t size;
};

}  // namespace

Result<std::vector<Bytes>, std::string> Av1Payloader::payload(size_t max_size,
                                                              std::span<const uint8_t> picture) {
  std::vector<Bytes> out;
  if (picture.empty() || max_size <= 2)
    return out;
  auto split = split_obus(picture);
  if (!split.ok())
    return Err{split.error()};
  const auto& elements = *split;
  const bool new_sequence = !elements.empty() && elements.front().type == kObuSequenceHeader;

  size_t i = 0, off = 0;
  std::vector<Segment> segments;
  while (i < elements.size()) {
    segments.clear();
    size_t room = max_size - 1;
    const bool continues = off > 0;
    bool goes_on = false;
    while (i < elements.size()) {
      const size_t rest = elements[i].size() - off;
      const bool may_be_last_without_length = segments.size() + 1 <= kMaxElementsWithW;
      if (leb128_size(rest) + rest <= room) {
        segments.push_back({i, off, rest});
        room -= leb128_size(rest) + rest;
        ++i, off = 0;
        continue;
      }
      if (may_be_last_without_length && rest <= room) {
        segments.push_back({i, off, rest});
        ++i, off = 0;
        break;
      }
      // Split the OBU: as much as the room takes, with a length field unless it is the last of
      // at most three elements.
      size_t take = room;
      if (!may_be_last_without_length) {
        while (take > 0 && leb128_size(take) + take > room)
          --take;
      }
      if (take > 0) {
        segments.push_back({i, off, take});
        off += take;
        goes_on = true;
      }
      break;
    }
    const size_t w = segments.size() <= kMaxElementsWithW ? segments.size() : 0;
    Bytes p;
    p.reserve(max_size);
    uint8_t header = static_cast<uint8_t>(w << 4);
    if (continues)
      header |= kZ;
    if (goes_on)
      header |= kY;
    if (out.empty() && new_sequence)
      header |= kN;
    p.push_back(std::byte(header));
    for (size_t k = 0; k < segments.size(); ++k) {
      const auto& s = segments[k];
      if (w == 0 || k + 1 < segments.size())
        put_leb128(p, s.size);
      put_range(p, elements[s.element], s.from, s.size);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kestrovan::session
