// The receiving side of our video payloads, for tests: the AV1 depacketizer that rebuilds a
// temporal unit of OBUs (with size fields and a temporal delimiter in front) from the payloads of
// one picture, and the VP9 one that joins the frame back from its pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace kestrovan::session::testing {

inline void put_leb128(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// The OBU stream of one picture, or none for payloads that do not follow the format.
inline std::optional<std::vector<uint8_t>> av1_depacketize(const std::vector<Bytes>& payloads) {
  std::vector<uint8_t> unit = {0x12, 0x00};  // temporal delimiter, size 0
  std::vector<uint8_t> pending;              // an OBU element split across packets
  bool open = false;
  auto finish = [&](const std::vector<uint8_t>& element) -> bool {
    if (element.empty())
      return false;
    const uint8_t header = element[0];
    const size_t head = (header & 0x04) ? 2 : 1;
    if (element.size() < head)
      return false;
    unit.push_back(header | 0x02);
    if (head == 2)
      unit.push_back(element[1]);
    put_leb128(unit, element.size() - head);
    unit.insert(unit.end(), element.begin() + static_cast<long>(head), element.end());
    return true;
  };
  for (const auto& p : payloads) {
    ByteReader r(p);
    auto agg = r.u8();
    if (!agg)
      return std::nullopt;
    const bool z = *agg & 0x80, y = *agg & 0x40;
    const int w = (*agg >> 4) & 0x3;
    if (z != open)
      return std::nullopt;
    std::vector<std::vector<uint8_t>> elements;
    for (int k = 0; !r.empty(); ++k) {
      uint64_t len = r.remaining();
      if (w == 0 || k + 1 < w) {
        len = 0;
        for (int shift = 0;; shift += 7) {
          auto b = r.u8();
          if (!b || shift > 56)
            return std::nullopt;
          len |= uint64_t(*b & 0x7F) << shift;
          if (!(*b & 0x80))
            break;
        }
      }
      auto bytes = r.take(len);
      if (!bytes)
        return std::nullopt;
      elements.emplace_back(reinterpret_cast<const uint8_t*>(bytes->data()),
                            reinterpret_cast<const uint8_t*>(bytes->data()) + bytes->size());
      if (w != 0 && k + 1 == w && !r.empty())
        return std::nullopt;
    }
    for (size_t k = 0; k < elements.size(); ++k) {
      auto& e = elements[k];
      if (k == 0 && z) {
        pending.insert(pending.end(), e.begin(), e.end());
        e = std::move(pending);
        pending.clear();
      }
      if (k + 1 == elements.size() && y) {
        pending = std::move(e);
        continue;
      }
      if (!finish(e))
        return std::nullopt;
    }
    open = y;
  }
  if (open)
    return std::nullopt;
  return unit;
}

// The VP9 frame of one picture from its payloads (each behind a 3- or 4-byte descriptor).
inline std::vector<uint8_t> vp9_depacketize(const std::vector<Bytes>& payloads) {
  std::vector<uint8_t> frame;
  for (const auto& p : payloads) {
    const size_t descriptor = (static_cast<uint8_t>(p[0]) & 0x40) ? 4 : 3;
    for (size_t i = descriptor; i < p.size(); ++i)
      frame.push_back(static_cast<uint8_t>(p[i]));
  }
  return frame;
}

}  // namespace kestrovan::session::testing
