// The simulated keyboard: the US English (0x04090409) and Korean (0x04120412) layouts as tables
// of keys (virtual key, set-1 scan code with 0xE0 for extended keys, the characters without and
// with Shift), and keyboard.json under the machine root:
//   {"caps_lock":false,"down":[16],
//    "windows":{"0x10012":{"layout":"0x04120412","ime":"composing"}}}
// `down` holds the virtual keys injected down and not yet up (Shift counts for the characters),
// `windows` a window's layout (US when absent; the layout of its thread) and its IME: "none"
// (no IME window, the default), "closed", "open", "composing" (open in native mode) or "hung"
// (the queries time out). The US layout has no key for 'é'.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/input.h"

namespace kestrovan::platform::sim {

// Whether the layout is one of the machine's.
bool layout_known(KeyboardLayout layout);
uint32_t keyboard_map_key(uint32_t code, KeyMapping how, KeyboardLayout layout);
uint16_t keyboard_vk_for_char(char16_t c, KeyboardLayout layout);
std::u16string keyboard_to_unicode(uint16_t vk, bool shift, bool caps_lock, KeyboardLayout layout);

std::filesystem::path keyboard_path(const std::filesystem::path& root);
// The window's entry of keyboard.json (an empty object when it has none).
nlohmann::json keyboard_window(const nlohmann::json& keyboard, uint64_t window);
// The window's layout: its entry's, else US.
KeyboardLayout keyboard_window_layout(const nlohmann::json& keyboard, uint64_t window);

// A key record's effect on the keyboard state: the virtual key it stands for (through the
// layout for a scan-code record; 0 for a Unicode one), the character it delivers (on a down; an
// empty text for none) and the state after it (Shift held, Caps Lock toggled by its key).
struct KeyEffect {
  uint16_t vk = 0;
  std::u16string delivered;
};
KeyEffect apply_key(nlohmann::json& keyboard, const KeyInput& key, KeyboardLayout layout);

}  // namespace kestrovan::platform::sim
