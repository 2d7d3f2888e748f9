// The input family (SendInput): synthetic mouse and keyboard input injected into the interactive
// desktop. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

namespace kestrovan::platform {

namespace win {
// MOUSEINPUT flags.
inline constexpr uint32_t kMouseEventMove = 0x0001;
inline constexpr uint32_t kMouseEventAbsolute = 0x8000;
// KEYBDINPUT flags.
inline constexpr uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr uint32_t kKeyEventUnicode = 0x0004;
inline constexpr uint32_t kKeyEventScanCode = 0x0008;
}  // namespace win

struct MouseInput {
  int32_t dx = 0;
  int32_t dy = 0;
  uint32_t mouse_data = 0;
  uint32_t flags = 0;
  bool operator==(const MouseInput&) const = default;
};

struct KeyInput {
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;
  bool operator==(const KeyInput&) const = default;
};

using InputRecord = std::variant<MouseInput, KeyInput>;

class Input {
 public:
  virtual ~Input() = default;
  // Injects the records in order; how many were inserted. 0 when the calling thread's desktop is
  // not the input desktop (a locked PC, the secure desktop, the screen saver's).
  virtual uint32_t send(std::span<const InputRecord> records) = 0;
};

}  // namespace kestrovan::platform
