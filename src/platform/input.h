// The input family (SendInput and the keyboard's layouts): synthetic mouse and keyboard input
// injected into the interactive desktop, the keyboard layouts that turn keys into characters, the
// toggle keys and the input method (IME) of a window. Thread-safe; the calling thread's own
// layout (activate_layout, layout_of the calling thread) is per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace kestrovan::platform {

namespace win {
// MOUSEINPUT flags.
inline constexpr uint32_t kMouseEventMove = 0x0001;
inline constexpr uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr uint32_t kMouseEventRightDown = 0x0008;
inline constexpr uint32_t kMouseEventRightUp = 0x0010;
inline constexpr uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr uint32_t kMouseEventWheel = 0x0800;
inline constexpr uint32_t kMouseEventHWheel = 0x1000;
inline constexpr uint32_t kMouseEventVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseEventAbsolute = 0x8000;
// KEYBDINPUT flags.
inline constexpr uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr uint32_t kKeyEventUnicode = 0x0004;
inline constexpr uint32_t kKeyEventScanCode = 0x0008;
// Virtual keys the program names.
inline constexpr uint16_t kVkReturn = 0x0D;
inline constexpr uint16_t kVkShift = 0x10;
inline constexpr uint16_t kVkCapital = 0x14;
inline constexpr uint16_t kVkHangul = 0x15;
inline constexpr uint16_t kVkHanja = 0x19;
// IME_CMODE_NATIVE: the input method composes its own script (Hangul).
inline constexpr uint32_t kImeCmodeNative = 0x0001;
// Keyboard layouts (HKL): US English and Korean.
inline constexpr uint64_t kLayoutUs = 0x04090409;
inline constexpr uint64_t kLayoutKorean = 0x04120412;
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

// A keyboard layout handle (HKL); 0 is none.
using KeyboardLayout = uint64_t;

// MapVirtualKeyEx's translations the program uses.
enum class KeyMapping : uint8_t {
  VkToVsc,    // MAPVK_VK_TO_VSC: a virtual key's scan code, without the 0xE0 prefix
  VscToVkEx,  // MAPVK_VSC_TO_VK_EX: a scan code (0xE0 prefix for extended) to the virtual key
};

// What a window's default IME window answers: none at all when the window has none (no IME);
// each query's value, or none when the query failed or did not answer within the time allowed.
struct ImeReading {
  bool has_ime_window = false;
  std::optional<uint32_t> open_status;      // IMC_GETOPENSTATUS
  std::optional<uint32_t> conversion_mode;  // IMC_GETCONVERSIONMODE
};

class Input {
 public:
  virtual ~Input() = default;
  // Injects the records in order; how many were inserted. 0 when the calling thread's desktop is
  // not the input desktop (a locked PC, the secure desktop, the screen saver's).
  virtual uint32_t send(std::span<const InputRecord> records) = 0;
  // GetLastError on the calling thread right after its last send(): 0 when every record went
  // in, 5 (access denied) when the calling thread's desktop did not take input.
  virtual int32_t last_send_error() { return 0; }

  // GetKeyboardLayout: the layout of the thread (the calling thread's own for its id); 0 when
  // the thread is unknown.
  virtual KeyboardLayout layout_of(uint32_t thread) = 0;
  // ActivateKeyboardLayout for the calling thread; false when the layout is not loaded.
  virtual bool activate_layout(KeyboardLayout layout) = 0;
  // MapVirtualKeyEx; 0 when there is no translation. A layout of 0 is the calling thread's.
  virtual uint32_t map_key(uint32_t code, KeyMapping how, KeyboardLayout layout) = 0;
  // VkKeyScanEx: the virtual key in the low byte and the shift state (1 Shift, 2 Ctrl, 4 Alt) in
  // the high byte; 0xFFFF when the layout has no key for the character.
  virtual uint16_t vk_for_char(char16_t c, KeyboardLayout layout) = 0;
  // ToUnicodeEx with no change to the keyboard state: the characters the key gives with Shift
  // and Caps Lock as said.
  virtual std::u16string to_unicode(uint16_t vk,
                                    uint16_t scan,
                                    bool shift,
                                    bool caps_lock,
                                    KeyboardLayout layout) = 0;
  // GetKeyState's low bit: whether a toggle key (Caps Lock) is on, as the calling thread sees it.
  virtual bool key_state(uint16_t vk) = 0;
  // The window's default IME window and its open status and conversion mode, each message sent
  // with SMTO_ABORTIFHUNG and `timeout`.
  virtual ImeReading ime_status(uint64_t window, std::chrono::milliseconds timeout) = 0;
};

}  // namespace kestrovan::platform
