#include "media/typing.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/held_inputs.h"
#include "core/process_snapshot.h"
#include "media/input_verdict.h"
#include "platform/services.h"
#include "platform/window_queries.h"
#include "protocol/protocol_helpers.h"
#include "runtime/blocking.h"
#include "state/path_text_helpers.h"

namespace kestrovan::media {
namespace {

namespace w = platform::win;
using platform::InputRecord;
using platform::KeyInput;
using platform::KeyMapping;

bool is_hangul_key(uint16_t vk, std::optional<uint16_t> scan) {
  return vk == w::kVkHangul || vk == w::kVkHanja || (scan && (*scan == 0x71 || *scan == 0x72));
}

std::optional<std::string_view> key_class(uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A)
    return "letter";
  if ((vk >= 0x30 && vk <= 0x39) || (vk >= 0x60 && vk <= 0x69))
    return "digit";
  if ((vk >= 0x6A && vk <= 0x6F) || (vk >= 0xBA && vk <= 0xC0) || (vk >= 0xDB && vk <= 0xDF) ||
      vk == 0xE2)
    return "punctuation";
  if (vk == 0x20)
    return "space";
  return std::nullopt;
}

uint32_t own_thread() {
  return platform::desktop().current_thread();
}

platform::KeyboardLayout own_layout() {
  return platform::input().layout_of(own_thread());
}

// The IME watch threads still running, so that tests can wait for them; each ends by itself.
std::mutex g_ime_mutex;
std::condition_variable g_ime_done;
int g_ime_running = 0;  // guarded by g_ime_mutex

void start_ime_watch() {
  {
    std::lock_guard lock(g_ime_mutex);
    ++g_ime_running;
  }
  try {
    // On a thread the process's end joins.
    runtime::start_process_thread([t0 = platform::clock().steady_now()] {
      pthread_setname_np(pthread_self(), "ime-timeline");
      ime_watch_thread(t0);
      std::lock_guard lock(g_ime_mutex);
      --g_ime_running;
      g_ime_done.notify_all();
    });
  } catch (const std::exception&) {
    // A watch that cannot start is only a missing note.
    std::lock_guard lock(g_ime_mutex);
    --g_ime_running;
  }
}

enum class HeldBy : uint8_t { Scan, Vk, No };

std::string_view held_text(HeldBy h) {
  switch (h) {
    case HeldBy::Scan:
      return "by scan code";
    case HeldBy::Vk:
      return "by virtual key";
    case HeldBy::No:
      break;
  }
  return "no";
}

std::vector<uint16_t> units_with_enter(std::string_view text, std::vector<bool>& enter) {
  std::vector<uint16_t> units;
  const std::u16string all = utf8_to_utf16(text);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == u'\r' || all[i] == u'\n') {
      if (all[i] == u'\r' && i + 1 < all.size() && all[i + 1] == u'\n')
        ++i;
      units.push_back(w::kVkReturn);
      enter.push_back(true);
    } else {
      units.push_back(all[i]);
      enter.push_back(false);
    }
  }
  return units;
}

}  // namespace

void send_inputs(std::span<const InputRecord> records) {
  const uint32_t inserted = platform::input().send(records);
  if (inserted != records.size())
    throw Error::format("SendInput injected {} of {} events", inserted, records.size());
}

std::string_view key_route_text(KeyRoute r) {
  switch (r) {
    case KeyRoute::ScanCode:
      return "scan code";
    case KeyRoute::VirtualKey:
      return "virtual key";
    case KeyRoute::Nothing:
      break;
  }
  return "nothing";
}

HandlerOutcome inject_key(InjectorState& state,
                          uint16_t vk,
                          bool down,
                          std::optional<uint16_t> scan) {
  HeldBy held = HeldBy::No;
  if (scan && state.held.keys_by_scan.contains(*scan))
    held = HeldBy::Scan;
  else if (state.held.keys_by_vk.contains(vk))
    held = HeldBy::Vk;
  const VerdictOutcome verdict = decide_verdict(state, down ? InputKind::KeyDown : InputKind::KeyUp,
                                                held != HeldBy::No, std::nullopt);
  if (verdict.verdict.kind != InputVerdict::Kind::Inject)
    return {false, verdict};

  auto& input = platform::input();
  const platform::WindowId front = platform::desktop().foreground();
  uint32_t front_thread = own_thread();
  if (front != 0) {
    if (auto f = platform::desktop().facts(front))
      front_thread = f->thread;
  }
  const platform::KeyboardLayout layout = input.layout_of(front_thread);

  KeyRoute route = vk != 0 ? KeyRoute::VirtualKey : KeyRoute::Nothing;
  const bool usable_scan = scan && (*scan & 0xFF) != 0 && (*scan < 0x100 || (*scan >> 8) == 0xE0);
  if (usable_scan) {
    const bool layout_knows = input.map_key(*scan, KeyMapping::VscToVkEx, layout) != 0;
    if (!down && held == HeldBy::Scan)
      route = KeyRoute::ScanCode;
    else if ((down || held == HeldBy::No) && layout_knows)
      route = KeyRoute::ScanCode;
  }

  if (scan && !protocol::us_keyboard_key_for_scan_code(*scan)) {
    KLOG_DEBUG(kInputTarget, "a key a US keyboard does not have",
               {"scan", fmt::format("{:#06x}", *scan)}, {"by", key_route_text(route)});
  }
  if (route == KeyRoute::ScanCode && !state.scan_note_logged) {
    state.scan_note_logged = true;
    KLOG_DEBUG(kInputTarget, "a physical keyboard's keys go by scan code");
  }
  if (is_hangul_key(vk, scan)) {
    KLOG_INFO(kInputTarget, "한/영 or 한자 key from the viewer", {"vk", fmt::format("{:#x}", vk)},
              {"scan", scan ? fmt::format("{:#06x}", *scan) : std::string("-")}, {"down", down},
              {"route", key_route_text(route)}, {"held", held_text(held)},
              {"layout", fmt::format("{:#x}", layout)});
  }

  KeyInput record;
  switch (route) {
    case KeyRoute::Nothing:
      return {false, {InputVerdict::drop()}};
    case KeyRoute::VirtualKey: {
      if (down)
        state.held.keys_by_vk.insert(vk);
      else
        state.held.keys_by_vk.erase(vk);
      const uint32_t up = down ? 0 : w::kKeyEventKeyUp;
      if (scan) {
        record = {vk, 0, up};
      } else {
        const auto s = static_cast<uint16_t>(input.map_key(vk, KeyMapping::VkToVsc, 0));
        uint32_t flags = up;
        if (s != 0)
          flags |= w::kKeyEventScanCode;
        if (core::is_extended_virtual_key(vk))
          flags |= w::kKeyEventExtendedKey;
        record = {vk, s, flags};
      }
      break;
    }
    case KeyRoute::ScanCode: {
      if (layout != 0 && layout != own_layout())
        (void)input.activate_layout(layout);
      if (down)
        state.held.keys_by_scan.insert(*scan);
      else
        state.held.keys_by_scan.erase(*scan);
      uint32_t flags = w::kKeyEventScanCode;
      if ((*scan >> 8) == 0xE0)
        flags |= w::kKeyEventExtendedKey;
      if (!down)
        flags |= w::kKeyEventKeyUp;
      record = {0, static_cast<uint16_t>(*scan & 0xFF), flags};
      break;
    }
  }
  const InputRecord one[] = {record};
  send_inputs(one);
  if (down && is_hangul_key(vk, scan))
    start_ime_watch();
  if (auto note = key_hold_note(state.key_holds, vk, down, platform::clock().steady_now())) {
    KLOG_INFO(kInputTarget,
              fmt::format("a character key was held {} ms before its release (class: {}), downs "
                          "received: {}",
                          note->ms, note->key_class, note->downs));
  }
  return {true, {}};
}

std::optional<HoldNote> key_hold_note(KeyHoldTable& table,
                                      uint16_t vk,
                                      bool down,
                                      platform::SteadyTime now) {
  const auto cls = key_class(vk);
  if (!cls)
    return std::nullopt;
  if (down) {
    if (table.size() >= kHoldTableSize && !table.contains(vk))
      table.clear();
    auto it = table.find(vk);
    if (it != table.end() && now - it->second.last_down <= kHoldRepeatWindow) {
      ++it->second.downs;
      it->second.last_down = now;
    } else {
      table[vk] = KeyHold{now, now, 1};
    }
    return std::nullopt;
  }
  auto it = table.find(vk);
  if (it == table.end())
    return std::nullopt;
  const KeyHold hold = it->second;
  table.erase(it);
  const auto held = now - hold.first_down;
  if (held < kHoldNote)
    return std::nullopt;
  return HoldNote{
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()),
      hold.downs, *cls};
}

ImeState ime_state_of(platform::WindowId window) {
  const auto r = platform::input().ime_status(window, kImeAnswer);
  if (!r.has_ime_window)
    return ImeState::None;
  if (!r.open_status)
    return ImeState::Silent;
  if (*r.open_status == 0)
    return ImeState::Closed;
  if (!r.conversion_mode)
    return ImeState::Silent;
  return (*r.conversion_mode & w::kImeCmodeNative) ? ImeState::Composing : ImeState::Open;
}

std::string typing_step_label(const TypingStep& step) {
  switch (step.kind) {
    case TypingStep::Kind::Pause:
      return "pause";
    case TypingStep::Kind::Front:
      return step.flag ? "brought_to_front" : "in_front";
    case TypingStep::Kind::Console:
      return step.flag ? "console" : "not_console";
    case TypingStep::Kind::Ime: {
      constexpr std::string_view kNames[] = {"none", "closed", "open", "composing", "silent"};
      return fmt::format("ime_{}", kNames[static_cast<size_t>(step.ime)]);
    }
    case TypingStep::Kind::Layout:
      return "layout_caps_lock_attach_detach";
    case TypingStep::Kind::Send:
      break;
  }
  return fmt::format("send_keys{}_unicode{}", step.keys, step.unicode);
}

std::string typing_steps_text(std::span<const TypingStep> steps) {
  std::vector<std::string> labels;
  labels.reserve(steps.size());
  for (const auto& s : steps)
    labels.push_back(typing_step_label(s));
  return state::key_list_text(labels);
}

uint8_t char_typeable_as_key(char16_t unit,
                             uint16_t v,
                             platform::KeyboardLayout layout,
                             bool caps) {
  const uint8_t low = v & 0xFF;
  const uint8_t high = v >> 8;
  if (unit < 0x20 || (unit >= 0xD800 && unit <= 0xDFFF) || v == 0xFFFF ||
      (unit >= 0x7F && unit <= 0x9F) || low == 0xFF || high > 1)
    return 2;
  auto& input = platform::input();
  const auto scan = static_cast<uint16_t>(input.map_key(low, KeyMapping::VkToVsc, layout));
  const bool shift = high == 1;
  for (const bool s : {shift, !shift}) {
    const std::u16string got = input.to_unicode(low, scan, s, caps, layout);
    if (got.size() == 1 && got[0] == unit)
      return s ? 1 : 0;
  }
  return 2;
}

std::vector<InputRecord> key_inputs_with_shift(platform::KeyboardLayout layout,
                                               uint8_t vk,
                                               bool shift) {
  auto& input = platform::input();
  const auto shift_scan =
      static_cast<uint16_t>(input.map_key(w::kVkShift, KeyMapping::VkToVsc, layout));
  const auto key_scan = static_cast<uint16_t>(input.map_key(vk, KeyMapping::VkToVsc, layout));
  std::vector<InputRecord> out;
  if (shift)
    out.emplace_back(KeyInput{w::kVkShift, shift_scan, 0});
  out.emplace_back(KeyInput{vk, key_scan, 0});
  out.emplace_back(KeyInput{vk, key_scan, w::kKeyEventKeyUp});
  if (shift)
    out.emplace_back(KeyInput{w::kVkShift, shift_scan, w::kKeyEventKeyUp});
  return out;
}

LayoutAndCaps foreground_layout_and_caps(platform::WindowId window) {
  auto& desktop = platform::desktop();
  auto& input = platform::input();
  const auto facts = desktop.facts(window);
  const uint32_t t = facts ? facts->thread : 0;
  LayoutAndCaps out{input.layout_of(t), false};
  if (t != 0 && t != desktop.current_thread()) {
    const bool attached = desktop.attach_input(t, true);
    out.caps_lock = input.key_state(w::kVkCapital);
    if (attached)
      (void)desktop.attach_input(t, false);
  } else {
    out.caps_lock = input.key_state(w::kVkCapital);
  }
  return out;
}

TypingResult type_text(InjectorState& state, std::string_view text) {
  auto& clock = platform::clock();
  auto& input = platform::input();
  TypingResult result;
  std::vector<bool> enter;
  const std::vector<uint16_t> units = units_with_enter(text, enter);
  result.units = units.size();
  uint64_t typed = 0;
  for (size_t start = 0; start < units.size();) {
    size_t end = std::min(start + kPieceUnits, units.size());
    if (end < units.size() && !enter[end - 1] && units[end - 1] >= 0xD800 &&
        units[end - 1] <= 0xDBFF)
      ++end;
    const auto count = static_cast<double>(end - start);

    // The budget: 100 units a second, a burst of 256.
    TypingBudget& b = state.typing;
    const auto now = clock.steady_now();
    auto base = b.accounted_until.value_or(now);
    if (now > base) {
      b.tokens =
          std::min(kTypingBurst,
                   b.tokens + std::chrono::duration<double>(now - base).count() * kUnitsPerSecond);
      base = now;
    }
    b.tokens -= count;
    if (b.tokens >= 0) {
      b.accounted_until = base;
    } else {
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(-b.tokens / kUnitsPerSecond));
      b.tokens = 0;
      b.accounted_until = base + wait;
    }
    if (*b.accounted_until > now) {
      clock.sleep_until(*b.accounted_until);
      result.steps.push_back({TypingStep::Kind::Pause});
      if (state.stop->load()) {
        KLOG_WARN(kTypingTarget, "the session ended before the text was all typed");
        result.end = TypingResult::End::Stopped;
        return result;
      }
    }

    const bool front_before = app_in_front(state);
    const VerdictOutcome verdict = decide_verdict(state, InputKind::KeyDown, false, std::nullopt);
    result.steps.push_back({TypingStep::Kind::Front, !front_before});
    if (verdict.verdict.kind != InputVerdict::Kind::Inject) {
      if (typed > 0) {
        KLOG_WARN(kTypingTarget,
                  "the app left the front while text was being typed; the rest is not typed",
                  {"typed", typed}, {"left", result.units - typed});
      }
      result.end = TypingResult::End::Refused;
      result.verdict = verdict;
      return result;
    }

    const platform::WindowId front = platform::desktop().foreground();
    const bool console = front != 0 && platform::is_conhost_window(front);
    result.steps.push_back({TypingStep::Kind::Console, console});
    std::optional<LayoutAndCaps> keys_mode;
    if (console) {
      const ImeState ime = ime_state_of(front);
      TypingStep step{TypingStep::Kind::Ime};
      step.ime = ime;
      result.steps.push_back(step);
      if (ime == ImeState::None || ime == ImeState::Closed || ime == ImeState::Open) {
        keys_mode = foreground_layout_and_caps(front);
        result.steps.push_back({TypingStep::Kind::Layout});
      }
    }

    std::vector<InputRecord> records;
    uint64_t keys = 0, unicode = 0;
    for (size_t i = start; i < end; ++i) {
      if (enter[i]) {
        const auto s = static_cast<uint16_t>(input.map_key(w::kVkReturn, KeyMapping::VkToVsc, 0));
        const uint32_t flags = s != 0 ? w::kKeyEventScanCode : 0;
        records.emplace_back(KeyInput{w::kVkReturn, s, flags});
        records.emplace_back(KeyInput{w::kVkReturn, s, flags | w::kKeyEventKeyUp});
        ++unicode;
        continue;
      }
      const auto unit = static_cast<char16_t>(units[i]);
      if (keys_mode) {
        const uint16_t v = input.vk_for_char(unit, keys_mode->layout);
        const uint8_t r = char_typeable_as_key(unit, v, keys_mode->layout, keys_mode->caps_lock);
        if (r != 2) {
          for (auto& k : key_inputs_with_shift(keys_mode->layout, v & 0xFF, r == 1))
            records.push_back(k);
          ++keys;
          continue;
        }
      }
      records.emplace_back(KeyInput{0, unit, w::kKeyEventUnicode});
      records.emplace_back(KeyInput{0, unit, w::kKeyEventUnicode | w::kKeyEventKeyUp});
      ++unicode;
    }
    send_inputs(records);
    TypingStep sent{TypingStep::Kind::Send};
    sent.keys = keys;
    sent.unicode = unicode;
    result.steps.push_back(sent);
    result.as_keys += keys;
    typed += end - start;
    start = end;
  }
  return result;
}

void ime_watch_thread(platform::SteadyTime t0) {
  constexpr int kOffsetsMs[] = {0, 20, 60, 120, 250, 500, 1000};
  auto& clock = platform::clock();
  std::vector<std::string> samples;
  for (int offset : kOffsetsMs) {
    const auto at = t0 + std::chrono::milliseconds(offset);
    if (clock.steady_now() < at)
      clock.sleep_until(at);
    const platform::WindowId front = platform::desktop().foreground();
    const uint32_t pid = front ? platform::window_process_id(front) : 0;
    const std::string exe = (pid ? core::process_exe_name(pid) : std::nullopt).value_or("?");
    platform::ImeReading r;
    if (front != 0)
      r = platform::input().ime_status(front, kImeAnswer);
    const auto hex = [&](const std::optional<uint32_t>& v) {
      return r.has_ime_window && v ? fmt::format("{:#x}", *v) : std::string("-");
    };
    samples.push_back(fmt::format("+{}ms {} open={} mode={}", offset, exe, hex(r.open_status),
                                  hex(r.conversion_mode)));
  }
  KLOG_INFO(kInputTarget,
            "IME after a 한/영 or 한자 key: " + fmt::format("{}", fmt::join(samples, " | ")));
}

void join_ime_watches_for_testing() {
  std::unique_lock lock(g_ime_mutex);
  g_ime_done.wait(lock, [] { return g_ime_running == 0; });
}

}  // namespace kestrovan::media
