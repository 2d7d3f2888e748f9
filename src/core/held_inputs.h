// The release list of held input: what the viewer's input thread still holds down when it ends
// (mouse buttons, keys sent by virtual key, keys sent by scan code), turned into the synthetic
// inputs that release all of it in one call.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "platform/input.h"

namespace kestrovan::core {

// Virtual keys that go with KEYEVENTF_EXTENDEDKEY: Page Up to Down arrow (0x21-0x28), Insert,
// Delete, both Windows keys, Applications, keypad divide, Num Lock, right Ctrl and right Alt.
bool is_extended_virtual_key(uint16_t vk);

// One key-up record per virtual key, in list order: the key with its scan code (MapVirtualKeyW
// of the calling thread's layout) and KEYEVENTF_SCANCODE when that is not 0, plus
// KEYEVENTF_EXTENDEDKEY for an extended key.
std::vector<platform::InputRecord> key_up_inputs(std::span<const uint16_t> vks);

// The releases, in this order: one button-up per held button in ascending order (0 left, 1
// right, 2 middle; higher numbers give nothing); the key-ups of key_up_inputs for the virtual
// keys; one scan-code key-up per scan value (the low byte, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP,
// plus KEYEVENTF_EXTENDEDKEY when the high byte is 0xE0).
std::vector<platform::InputRecord> held_inputs_to_releases(const std::set<uint8_t>& buttons,
                                                           std::span<const uint16_t> vks,
                                                           std::span<const uint16_t> scans);

}  // namespace kestrovan::core
