#include "core/held_inputs.h"

#include "platform/services.h"

namespace kestrovan::core {

namespace w = platform::win;

bool is_extended_virtual_key(uint16_t vk) {
  return (vk >= 0x21 && vk <= 0x28) || vk == 0x2D || vk == 0x2E || vk == 0x5B || vk == 0x5C ||
         vk == 0x5D || vk == 0x6F || vk == 0x90 || vk == 0xA3 || vk == 0xA5;
}

std::vector<platform::InputRecord> key_up_inputs(std::span<const uint16_t> vks) {
  std::vector<platform::InputRecord> out;
  out.reserve(vks.size());
  for (uint16_t vk : vks) {
    const auto scan =
        static_cast<uint16_t>(platform::input().map_key(vk, platform::KeyMapping::VkToVsc, 0));
    uint32_t flags = w::kKeyEventKeyUp;
    if (scan != 0)
      flags |= w::kKeyEventScanCode;
    if (is_extended_virtual_key(vk))
      flags |= w::kKeyEventExtendedKey;
    out.emplace_back(platform::KeyInput{vk, scan, flags});
  }
  return out;
}

std::vector<platform::InputRecord> held_inputs_to_releases(const std::set<uint8_t>& buttons,
                                                           std::span<const uint16_t> vks,
                                                           std::span<const uint16_t> scans) {
  constexpr uint32_t kUps[] = {w::kMouseEventLeftUp, w::kMouseEventRightUp, w::kMouseEventMiddleUp};
  std::vector<platform::InputRecord> out;
  for (uint8_t b : buttons) {
    if (b < 3)
      out.emplace_back(platform::MouseInput{0, 0, 0, kUps[b]});
  }
  for (auto& r : key_up_inputs(vks))
    out.push_back(r);
  for (uint16_t s : scans) {
    uint32_t flags = w::kKeyEventScanCode | w::kKeyEventKeyUp;
    if ((s >> 8) == 0xE0)
      flags |= w::kKeyEventExtendedKey;
    out.emplace_back(platform::KeyInput{0, static_cast<uint16_t>(s & 0xFF), flags});
  }
  return out;
}

}  // namespace kestrovan::core
