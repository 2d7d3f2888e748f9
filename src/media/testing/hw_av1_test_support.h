// Helpers for the hardware AV1 encoder's tests: a simulated machine with one encoder, and what
// libaom's own decoder says of the temporal units.
#pragma once

#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "media/av1_hardware.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media::testing_support {

using nlohmann::json;

// Small pictures: libaom stands in for hardware and must answer within the driver's waits on a
// loaded machine.
inline constexpr uint32_t kW = 192, kH = 144;
inline constexpr uint64_t kFrameUs = 33'333;

// A simulated machine with one hardware AV1 encoder on its adapter, and a fresh start-up.
class HardwareMachine {
 public:
  explicit HardwareMachine(std::optional<json> encoder) {
    if (encoder)
      machine_.write_json("desktop/encoders.json", json::array({*encoder}));
    reset_media_foundation_startup_for_testing();
  }
  ~HardwareMachine() { reset_media_foundation_startup_for_testing(); }
  platform::sim::TestMachine& machine() { return machine_; }

 private:
  platform::sim::TestMachine machine_;
};

inline json sim_encoder(json knobs = json::object(), bool named = true) {
  json e = {{"adapter", 0}, {"vendor_id", "VEN_1234"}, {"knobs", std::move(knobs)}};
  if (named)
    e["name"] = "Sim AV1";
  return e;
}

// What libaom's own decoder says of each temporal unit: whether it is a keyframe.
inline std::vector<bool> decoded_keyframes(const std::vector<std::vector<uint8_t>>& units) {
  aom_codec_ctx_t dec{};
  EXPECT_EQ(aom_codec_dec_init(&dec, aom_codec_av1_dx(), nullptr, 0), AOM_CODEC_OK);
  std::vector<bool> keys;
  for (const auto& u : units) {
    EXPECT_EQ(aom_codec_decode(&dec, u.data(), u.size(), nullptr), AOM_CODEC_OK)
        << aom_codec_error_detail(&dec);
    int flags = 0;
    EXPECT_EQ(aom_codec_control(&dec, AOMD_GET_FRAME_FLAGS, &flags), AOM_CODEC_OK);
    aom_codec_iter_t it = nullptr;
    int frames = 0;
    while (aom_codec_get_frame(&dec, &it))
      ++frames;
    EXPECT_EQ(frames, 1);
    keys.push_back(flags & AOM_FRAME_IS_KEY);
  }
  aom_codec_destroy(&dec);
  return keys;
}

// The frames of an IVF file, read independently of the writer: the header's fourcc and count,
// then each frame's size and bytes.
struct IvfContents {
  std::string fourcc;
  uint32_t width = 0, height = 0, count = 0;
  std::vector<std::vector<uint8_t>> frames;
};

inline IvfContents read_ivf(const std::vector<uint8_t>& file) {
  auto le = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
      v = (v << 8) | file.at(at + i);
    return v;
  };
  IvfContents c;
  EXPECT_GE(file.size(), 32u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "DKIF");
  c.fourcc.assign(file.begin() + 8, file.begin() + 12);
  c.width = static_cast<uint32_t>(le(12, 2));
  c.height = static_cast<uint32_t>(le(14, 2));
  c.count = static_cast<uint32_t>(le(24, 4));
  for (size_t at = 32; at + 12 <= file.size();) {
    const size_t size = le(at, 4);
    at += 12;
    EXPECT_LE(at + size, file.size());
    c.frames.emplace_back(file.begin() + at, file.begin() + std::min(at + size, file.size()));
    at += size;
  }
  return c;
}

}  // namespace kestrovan::media::testing_support
