// The input family on the simulated machine. Every injected record goes to input.log, inserted
// or not, one JSON line each with the machine-wide `seq` kept in input.json (input_record.h):
//   {"seq":41,"t":1843211,"by":5120,"desktop":"Default","kind":"mouse","dx":0,"dy":0,
//    "data":0,"flags":"0x1","inserted":true,"cursor":[960,540],"under":"0x10012",
//    "fg":"0x10012","fg_pid":4711}
// (keys carry "vk", "scan" and "flags"; "desktop" is the caller's thread desktop). Nothing is
// inserted while the caller's thread desktop is not the input desktop (session.json
// "input_desktop"); the input.send fault ({"short":n}) leaves the call's last n records out. An
// inserted record is the machine's last input, which the foreground lock and GetLastInputInfo go
// by. Inserted mouse moves move the pointer (absolute 0..65535 over the virtual screen, relative
// in pixels) and end the screen saver. A button press activates the window under the pointer
// (foreground, top of its band) and is noted in its `received` (received.log); a key or Unicode
// record reaches the foreground window's `received` as the character it delivers
// ({"seq":n,"text":"A"}; plain keys through the window's layout with Shift and Caps Lock, Enter
// as "\n"), and key records in input.log carry that character as "char". windows.json is
// rewritten only when the records move the pointer, activate or raise a window, or may switch
// the virtual desktop. On the secure desktop (a caller on Winlogon) keys reach no window: each
// character they deliver adds a dot to its field (session.json "secure_field", the count of
// characters typed since the last Enter), and Enter empties it. Layouts and IME states: sim_keyboard.h.
#pragma once

#include <filesystem>

#include "platform/input.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

class SimInput final : public Input {
 public:
  explicit SimInput(std::filesystem::path root);
  uint32_t send(std::span<const InputRecord> records) override;
  int32_t last_send_error() override;
  KeyboardLayout layout_of(uint32_t thread) override;
  bool activate_layout(KeyboardLayout layout) override;
  uint32_t map_key(uint32_t code, KeyMapping how, KeyboardLayout layout) override;
  uint16_t vk_for_char(char16_t c, KeyboardLayout layout) override;
  std::u16string to_unicode(uint16_t vk,
                            uint16_t scan,
                            bool shift,
                            bool caps_lock,
                            KeyboardLayout layout) override;
  bool key_state(uint16_t vk) override;
  ImeReading ime_status(uint64_t window, std::chrono::milliseconds timeout) override;

 private:
  DesktopStore store_;
  CachedJsonFile session_;
  CachedJsonFile keyboard_;
};

}  // namespace kestrovan::platform::sim
