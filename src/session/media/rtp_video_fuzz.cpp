// The payloaders on arbitrary pictures (the encoders' output is ours, but a broken encoder or a
// damaged buffer must not take the sender down): no crash, every payload within the maximum, and
// an AV1 picture that packetizes rebuilds to OBUs the depacketizer accepts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/check.h"
#include "session/media/rtp_video.h"
#include "session/media/testing/rtp_video_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan::session;
  if (size < 2)
    return 0;
  // The first two bytes choose the maximum payload size (0 .. 1,535).
  const size_t max = ((size_t{data[0]} << 8) | data[1]) % 1536;
  const std::span<const uint8_t> picture(data + 2, size - 2);

  Vp9Payloader vp9(static_cast<uint16_t>(size));
  auto v = vp9.payload(max, picture);
  CHECK(v.ok());
  for (const auto& p : *v)
    CHECK(p.size() <= max);
  if (!v->empty())
    CHECK(testing::vp9_depacketize(*v).size() == picture.size());

  Av1Payloader av1;
  auto a = av1.payload(max, picture);
  if (a.ok()) {
    for (const auto& p : *a)
      CHECK(p.size() <= max);
    if (!a->empty())
      CHECK(testing::av1_depacketize(*a).has_value());
  }
  return 0;
}
