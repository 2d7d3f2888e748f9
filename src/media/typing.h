// Keys and text typing for the input thread: a viewer's key goes by scan code when the foreground
// window's layout knows the scan code, else by virtual key; text is typed at 100 units a second
// (a burst of 256) in pieces of 10 units, each after a check that the app is still in front; into
// classic consoles as real keys of the console's layout where it has them, elsewhere as Unicode
// characters. Input thread only, apart from the "ime-timeline" threads that only read and log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/input_state.h"
#include "platform/input.h"

namespace kestrovan::media {

inline constexpr std::string_view kTypingTarget = "kestrovan_streamer::typing";
// Units a piece holds (one more for a pair cut at its end), the rate and the burst.
inline constexpr size_t kPieceUnits = 10;
inline constexpr double kUnitsPerSecond = 100.0;
inline constexpr double kTypingBurst = 256.0;
// A character key held this long before its release gets a note; the hold table's size.
inline constexpr std::chrono::milliseconds kHoldNote{250};
inline constexpr std::chrono::seconds kHoldRepeatWindow{5};
inline constexpr size_t kHoldTableSize = 64;
// How long an IME window is given to answer.
inline constexpr std::chrono::milliseconds kImeAnswer{100};

// Sends every record in one SendInput call; a shortfall throws Error
// "SendInput injected {} of {} events".
void send_inputs(std::span<const platform::InputRecord> records);

// How a key handler or a typing run ended for the input thread's bookkeeping.
struct HandlerOutcome {
  bool injected = false;
  VerdictOutcome verdict;  // when not injected
};

enum class KeyRoute : uint8_t { ScanCode, VirtualKey, Nothing };
std::string_view key_route_text(KeyRoute r);  // "scan code", "virtual key", "nothing"

// A viewer's key item. Throws Error on a SendInput shortfall.
HandlerOutcome inject_key(InjectorState& state,
                          uint16_t vk,
                          bool down,
                          std::optional<uint16_t> scan);

enum class ImeState : uint8_t { None, Closed, Open, Composing, Silent };
// The window's IME state through its default IME window (100 ms for each query).
ImeState ime_state_of(platform::WindowId window);

struct TypingStep {
  enum class Kind : uint8_t { Pause, Front, Console, Ime, Layout, Send };
  Kind kind = Kind::Pause;
  bool flag = false;  // Front: brought to the front; Console: a classic console
  ImeState ime = ImeState::None;
  uint64_t keys = 0, unicode = 0;  // Send
};
std::string typing_step_label(const TypingStep& step);
// The labels from the first step up to and including the first sending step, joined with ",".
std::string typing_steps_text(std::span<const TypingStep> steps);

struct TypingResult {
  // AllTyped: every piece sent; Stopped: the session ended during a pause; Refused: `verdict`
  // stopped the run.
  enum class End : uint8_t { AllTyped, Stopped, Refused };
  End end = End::AllTyped;
  VerdictOutcome verdict;
  std::vector<TypingStep> steps;
  uint64_t units = 0;
  uint64_t as_keys = 0;
};

// Types `text` with the state's budget. Throws Error on a SendInput shortfall (pieces already
// sent stay typed).
TypingResult type_text(InjectorState& state, std::string_view text);

// 0: typed by its key without Shift, 1: with Shift, 2: not by key.
uint8_t char_typeable_as_key(char16_t unit,
                             uint16_t vk_scan,
                             platform::KeyboardLayout layout,
                             bool caps);
// The records of a key with Shift around it when asked (2 or 4), by virtual key.
std::vector<platform::InputRecord> key_inputs_with_shift(platform::KeyboardLayout layout,
                                                         uint8_t vk,
                                                         bool shift);
struct LayoutAndCaps {
  platform::KeyboardLayout layout = 0;
  bool caps_lock = false;
};
LayoutAndCaps foreground_layout_and_caps(platform::WindowId window);

// The note on a character key held before its release: (whole milliseconds, downs, class).
struct HoldNote {
  uint64_t ms = 0;
  uint32_t downs = 0;
  std::string_view key_class;
};
std::optional<HoldNote> key_hold_note(KeyHoldTable& table,
                                      uint16_t vk,
                                      bool down,
                                      platform::SteadyTime now);

// The body of "ime-timeline": samples the foreground window's IME at 0, 20, 60, 120, 250, 500
// and 1000 ms after `t0`, then logs them in one line.
void ime_watch_thread(platform::SteadyTime t0);
// Tests: waits for the IME watch threads started so far.
void join_ime_watches_for_testing();

}  // namespace kestrovan::media
