// The state the input thread keeps for its whole life, and the types its verdicts and its typist
// share. Lives on the input thread only, apart from the shared handles it holds (the capture
// region, the stop flag).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "media/app_window.h"
#include "media/capture_region.h"
#include "platform/clock.h"
#include "protocol/viewer_messages.h"

namespace kestrovan::media {

using protocol::InputRefusal;

// What the thread sent down and has not sent up yet. Buttons: 0 left, 1 right, 2 middle (the
// three the viewer can press); keys by virtual key and by scan code (0xE0xx extended).
struct HeldInputs {
  std::set<uint8_t> buttons;
  std::set<uint16_t> keys_by_vk;
  std::set<uint16_t> keys_by_scan;
};

enum class InputKind : uint8_t { KeyDown, KeyUp, Press, Release, Wheel };

struct InputVerdict {
  enum class Kind : uint8_t { Inject, Drop, Refuse };
  Kind kind = Kind::Inject;
  InputRefusal reason = InputRefusal::NotInFront;  // with Refuse

  static InputVerdict inject() { return {}; }
  static InputVerdict drop() { return {Kind::Drop}; }
  static InputVerdict refuse(InputRefusal r) { return {Kind::Refuse, r}; }
  bool operator==(const InputVerdict&) const = default;
};
// "Inject", "Drop", "Refuse(NotInFront)", "Refuse(Covered)", "Refuse(Locked)".
std::string verdict_debug_text(const InputVerdict& v);

struct VerdictOutcome {
  InputVerdict verdict;
  std::optional<std::string> by;  // with a refusal: the executable of the window blamed
};

// The typing budget: 100 units a second with a burst of 256, carried from one text to the next.
struct TypingBudget {
  double tokens = 256.0;
  std::optional<platform::SteadyTime> accounted_until;
};

// A character key's downs since its first, for the note on keys held before their release.
struct KeyHold {
  platform::SteadyTime first_down;
  platform::SteadyTime last_down;
  uint32_t downs = 0;
};
using KeyHoldTable = std::map<uint16_t, KeyHold>;

struct InjectorState {
  AppWindowTest app;
  TypingBudget typing;
  CaptureRegion region;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  KeyHoldTable key_holds;
  HeldInputs held;
  bool scan_note_logged = false;
};

}  // namespace kestrovan::media
