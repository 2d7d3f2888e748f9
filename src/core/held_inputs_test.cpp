#include "core/held_inputs.h"

#include <gtest/gtest.h>

#include "platform/sim/testing/testing.h"

namespace kestrovan::core {
namespace {

using platform::InputRecord;
using platform::KeyInput;
using platform::MouseInput;

TEST(HeldInputs, ReleasesButtonsThenVirtualKeysThenScanCodes) {
  platform::sim::TestMachine m;
  const std::vector<uint16_t> vks{0x41};
  const std::vector<uint16_t> scans{0xE01D};
  const auto got = held_inputs_to_releases({0}, vks, scans);
  const std::vector<InputRecord> want{MouseInput{0, 0, 0, 0x0004}, KeyInput{0x41, 0x1E, 0x000A},
                                      KeyInput{0, 0x1D, 0x000B}};
  EXPECT_EQ(got, want);
}

TEST(HeldInputs, EachHeldThingsRelease) {
  platform::sim::TestMachine m;
  struct Case {
    const char* name;
    std::set<uint8_t> buttons;
    std::vector<uint16_t> vks, scans;
    std::vector<InputRecord> want;
  };
  const std::vector<Case> cases = {
      {"right and middle buttons, in order",
       {2, 1},
       {},
       {},
       {MouseInput{0, 0, 0, 0x0010}, MouseInput{0, 0, 0, 0x0040}}},
      {"X buttons are not released", {3, 4}, {}, {}, {}},
      {"a key with no scan code goes by virtual key alone",
       {},
       {0xE8},
       {},
       {KeyInput{0xE8, 0, 0x0002}}},
      {"right Ctrl is extended", {}, {0xA3}, {}, {KeyInput{0xA3, 0x1D, 0x000B}}},
      {"left Ctrl is not", {}, {0xA2}, {}, {KeyInput{0xA2, 0x1D, 0x000A}}},
      {"an arrow is extended", {}, {0x25}, {}, {KeyInput{0x25, 0x4B, 0x000B}}},
      {"only the 0xE0 high byte makes a scan code extended",
       {},
       {},
       {0xE11D},
       {KeyInput{0, 0x1D, 0x000A}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(held_inputs_to_releases(c.buttons, c.vks, c.scans), c.want) << c.name;
}

}  // namespace
}  // namespace kestrovan::core
