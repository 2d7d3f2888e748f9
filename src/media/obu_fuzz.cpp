// Fuzzes the OBU split and the stream check: every OBU found must lie inside the buffer, and a
// keyframe after a sequence header must always pass and stay a valid OBU run.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "media/obu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan::media;
  const std::span<const uint8_t> bytes(data, size);
  const auto obus = split_av1_obus(bytes);
  if (obus) {
    size_t expected_start = 0;
    for (const ObuSpan& obu : *obus) {
      CHECK(obu.start == expected_start);
      CHECK(obu.start < obu.payload && obu.payload <= obu.end && obu.end <= size);
      CHECK(obu.obu_type < 16);
      expected_start = obu.end;
    }
    CHECK(expected_start == size);
  }
  std::optional<std::vector<uint8_t>> saved = std::vector<uint8_t>{0x0a, 0x01, 0x00};
  std::vector<uint8_t> frame(data, data + size);
  const auto result = check_av1_obu_stream(saved, frame, true);
  CHECK(result.ok() == obus.has_value());
  if (result.ok()) {
    CHECK(split_av1_obus(frame).has_value());
    CHECK(saved.has_value());
  }
  return 0;
}
