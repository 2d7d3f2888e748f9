#include "lock/lock_input_reader.h"

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "base/log.h"
#include "base/utf8.h"
#include "lock/lock_checks.h"
#include "lock/lock_frame_publisher.h"
#include "lock/lock_protocol.h"
#include "lock/lock_refusal.h"
#include "platform/desktop.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/tokens.h"
#include "protocol/lock_input.h"

namespace kestrovan::lock {
namespace {

namespace vi = protocol::viewer_input;
namespace win = platform::win;

constexpr int32_t kBrokenPipe = win::kBrokenPipe;

bool point_in_range(float v) {
  return std::isfinite(v) && v >= 0.0f && v <= 1.0f;
}

LockResult<void> check_point(float x, float y) {
  if (!point_in_range(x) || !point_in_range(y))
    return lock_fail(kInvalidInputPoint);
  return {};
}

bool wheel_in_range(int32_t delta) {
  const int64_t d = delta;
  return (d < 0 ? -d : d) <= kMaxWheelDelta;
}

bool scan_in_range(uint16_t scan) {
  return (scan >= 1 && scan <= 0xFF) || (scan >= 0xE001 && scan <= 0xE0FF);
}

int32_t saturate_to_i32(double v) {
  if (std::isnan(v))
    return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The limits of one event, tested before any of its records goes.
LockResult<void> check_limits(const protocol::ViewerInput& input) {
  return std::visit(
      [](const auto& e) -> LockResult<void> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, vi::MouseMove> || std::is_same_v<T, vi::MouseButton>) {
          return check_point(e.x, e.y);
        } else if constexpr (std::is_same_v<T, vi::Wheel>) {
          if (auto p = check_point(e.x, e.y); !p)
            return p;
          if (!wheel_in_range(e.dx) || !wheel_in_range(e.dy))
            return lock_fail(kWheelExceedsLimit);
          return {};
        } else if constexpr (std::is_same_v<T, vi::Key>) {
          if (e.scan && !scan_in_range(*e.scan))
            return lock_fail(kInvalidScanCode);
          return {};
        } else if constexpr (std::is_same_v<T, vi::Text>) {
          if (e.text.size() > kMaxSecureTextBytes)
            return lock_fail(kInputExceedsLimit);
          return {};
        } else {
          return {};
        }
      },
      static_cast<const vi::Variant&>(input));
}

platform::InputRecord mouse(int32_t dx, int32_t dy, uint32_t data, uint32_t flags) {
  return platform::MouseInput{dx, dy, data, flags};
}

uint32_t button_flags(protocol::MouseButton button, bool down) {
  switch (button) {
    case protocol::MouseButton::Left:
      return down ? win::kMouseEventLeftDown : win::kMouseEventLeftUp;
    case protocol::MouseButton::Right:
      return down ? win::kMouseEventRightDown : win::kMouseEventRightUp;
    case protocol::MouseButton::Middle:
      return down ? win::kMouseEventMiddleDown : win::kMouseEventMiddleUp;
  }
  return 0;
}

LockResult<void> send_text(SecureInputTarget& target, std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  LockResult<void> result;
  for (const char16_t unit : units) {
    result = target.send(platform::KeyInput{0, unit, win::kKeyEventUnicode});
    if (!result)
      break;
    result = target.send(platform::KeyInput{0, unit, win::kKeyEventUnicode | win::kKeyEventKeyUp});
    if (!result)
      break;
  }
  // Typed text on the lock screen is a password.
  protocol::secure_wipe(units.data(), units.size() * sizeof(char16_t));
  return result;
}

std::string_view thread_desktop_label() {
  return object_name_label(LockCheck<std::string>(platform::sessions().thread_desktop()));
}

std::string_view station_name_label() {
  auto station = platform::sessions().window_station_name();
  if (!station)
    return "unavailable";
  return object_name_label(LockCheck<std::string>(std::move(*station)));
}

int ui_access_value() {
  auto facts = platform::tokens().self_facts();
  if (!facts)
    return -1;
  return facts->ui_access ? 1 : 0;
}

// Exactly out.size() bytes from the pipe; its end is the system's broken-pipe error.
LockResult<void> read_pipe_exact(int pipe, std::span<uint8_t> out) {
  while (!out.empty()) {
    auto n = platform::pipes().read_handle(pipe, out);
    if (!n)
      return Err{LockError::system(n.error())};
    if (*n == 0)
      return Err{LockError::system({kBrokenPipe, "The pipe has been ended."})};
    out = out.subspan(*n);
  }
  return {};
}

int32_t read_end_code(const LockError& e) {
  return e.code_kind() == SystemCodeKind::SystemError ? e.code() : 0;
}

}  // namespace

ScreenMetrics SystemSecureInput::screen_metrics() {
  auto& desktop = platform::desktop();
  ScreenMetrics m;
  for (const auto id : desktop.monitor_handles()) {
    const auto info = desktop.monitor_info(id);
    if (info && info->primary) {
      m.cx = info->rect.width();
      m.cy = info->rect.height();
      break;
    }
  }
  const platform::Rect vs = desktop.virtual_screen();
  m.vx = vs.left;
  m.vy = vs.top;
  m.vw = vs.width();
  m.vh = vs.height();
  return m;
}

LockResult<void> SystemSecureInput::send(const platform::InputRecord& record) {
  return send_secure_input(session_, record);
}

LockResult<std::pair<int32_t, int32_t>> secure_point_coordinates(const ScreenMetrics& m,
                                                                 float x,
                                                                 float y) {
  if (auto p = check_point(x, y); !p)
    return Err{std::move(p.error())};
  if (m.cx <= 0 || m.cy <= 0 || m.vw < 2 || m.vh < 2)
    return lock_fail(kInvalidInputGeometry);
  const double ax = ((m.cx - 1.0) * double{x} - m.vx) * 65535.0 / (m.vw - 1.0);
  const double ay = ((m.cy - 1.0) * double{y} - m.vy) * 65535.0 / (m.vh - 1.0);
  return std::pair{saturate_to_i32(std::round(ax)), saturate_to_i32(std::round(ay))};
}

LockResult<void> map_secure_point(SecureInputTarget& target, float x, float y) {
  auto point = secure_point_coordinates(target.screen_metrics(), x, y);
  if (!point)
    return Err{std::move(point.error())};
  return target.send(
      mouse(point->first, point->second, 0,
            win::kMouseEventMove | win::kMouseEventVirtualDesk | win::kMouseEventAbsolute));
}

LockResult<void> secure_input_to_events(SecureInputTarget& target,
                                        const protocol::ViewerInput& input) {
  if (auto limits = check_limits(input); !limits)
    return limits;
  return std::visit(
      [&](const auto& e) -> LockResult<void> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, vi::MouseMove>) {
          return map_secure_point(target, e.x, e.y);
        } else if constexpr (std::is_same_v<T, vi::MouseButton>) {
          if (auto moved = map_secure_point(target, e.x, e.y); !moved)
            return moved;
          return target.send(mouse(0, 0, 0, button_flags(e.button, e.down)));
        } else if constexpr (std::is_same_v<T, vi::Wheel>) {
          if (auto moved = map_secure_point(target, e.x, e.y); !moved)
            return moved;
          if (e.dx != 0) {
            if (auto r =
                    target.send(mouse(0, 0, static_cast<uint32_t>(e.dx), win::kMouseEventHWheel));
                !r)
              return r;
          }
          if (e.dy != 0)
            return target.send(mouse(0, 0, static_cast<uint32_t>(e.dy), win::kMouseEventWheel));
          return {};
        } else if constexpr (std::is_same_v<T, vi::Key>) {
          if (e.scan) {
            uint32_t flags = win::kKeyEventScanCode;
            if (*e.scan >= 0xE000)
              flags |= win::kKeyEventExtendedKey;
            if (!e.down)
              flags |= win::kKeyEventKeyUp;
            return target.send(platform::KeyInput{0, static_cast<uint16_t>(*e.scan & 0xFF), flags});
          }
          return target.send(platform::KeyInput{e.vk, 0, e.down ? 0u : win::kKeyEventKeyUp});
        } else if constexpr (std::is_same_v<T, vi::Text>) {
          return send_text(target, e.text);
        } else {
          return {};
        }
      },
      static_cast<const vi::Variant&>(input));
}

LockResult<void> secure_input_to_events(uint32_t session, const protocol::ViewerInput& input) {
  SystemSecureInput target(session);
  return secure_input_to_events(target, input);
}

LockResult<void> send_secure_input(uint32_t session, const platform::InputRecord& record) {
  auto locked = session_lock_state(session);
  if (!locked)
    return Err{std::move(locked.error())};
  if (!*locked)
    return lock_fail(kSessionNotLocked);
  if (auto uac = uac_prompt_present(session); !uac)
    return uac;
  if (auto desktop = check_input_desktop_winlogon(0); !desktop)
    return Err{std::move(desktop.error())};
  auto& input = platform::input();
  const uint32_t sent = input.send(std::span(&record, 1));
  const int32_t error = input.last_send_error();
  if (sent == 1)
    return {};
  KLOG_WARN(kLockBrokerTarget, "secure SendInput refused", {"error", error},
            {"input_size", kInputRecordSize}, {"ui_access", ui_access_value()},
            {"station", station_name_label()}, {"thread", thread_desktop_label()});
  return lock_fail(kSecureInputNotAccepted);
}

namespace {

// One decoded event through the guards and, when allowed, onto the secure desktop: whether the
// reader goes on.
bool handle_lock_input(uint32_t session,
                       const protocol::ViewerInput& event,
                       const std::atomic<bool>& secure_input_enabled,
                       SecureInputTarget& target) {
  auto locked = session_lock_state(session);
  if (!locked || !*locked) {
    report_lock_refusal("input_guard",
                        locked ? LockError::text(kSessionNotLocked) : locked.error());
    return false;
  }
  if (auto uac = uac_prompt_present(session); !uac) {
    report_lock_refusal("input_guard", uac.error());
    return false;
  }
  if (!secure_input_enabled.load())
    return true;
  if (auto desktop = check_input_desktop_winlogon(0); !desktop) {
    if (desktop.error().is_cover_desktop())
      return true;
    report_lock_refusal("input_desktop", desktop.error());
    return false;
  }
  if (auto injected = secure_input_to_events(target, event); !injected) {
    if (injected.error().is_cover_desktop())
      return true;
    report_lock_refusal("input_inject", injected.error());
    return false;
  }
  return true;
}

// Typed text is overwritten before its memory goes back.
void wipe_event_text(protocol::ViewerInput& event) {
  if (auto* text = std::get_if<vi::Text>(&event))
    protocol::secure_wipe(text->text.data(), text->text.size());
  else if (auto* clip = std::get_if<vi::Clipboard>(&event))
    protocol::secure_wipe(clip->text.data(), clip->text.size());
}

}  // namespace

void run_lock_input_reader(uint32_t session,
                           int input_pipe,
                           const std::atomic<bool>& secure_input_enabled,
                           SecureInputTarget& target) {
  for (;;) {
    auto message =
        read_lock_message([&](std::span<uint8_t> out) { return read_pipe_exact(input_pipe, out); });
    if (!message) {
      KLOG_INFO(kLockBrokerTarget, "lock input reader ended",
                {"code", read_end_code(message.error())});
      return;
    }
    auto decoded = protocol::decode_lock_input(message->text());
    message->wipe();
    if (!decoded) {
      KLOG_WARN(kLockBrokerTarget, "lock input decode refused");
      return;
    }
    const bool go_on = handle_lock_input(session, *decoded, secure_input_enabled, target);
    wipe_event_text(*decoded);
    if (!go_on)
      return;
  }
}

[[noreturn]] void lock_input_reader(uint32_t session,
                                    platform::OwnedHandle input_pipe,
                                    const std::atomic<bool>& secure_input_enabled) {
  auto desktop = attach_to_winlogon_desktop(session, true);
  if (!desktop) {
    report_lock_refusal("input_attach", desktop.error());
    input_pipe.reset();
    end_lock_helper_process(0);
  }
  KLOG_INFO(kLockBrokerTarget, "Winlogon input reader attached");
  SystemSecureInput target(session);
  run_lock_input_reader(session, input_pipe.get(), secure_input_enabled, target);
  input_pipe.reset();
  desktop->reset();
  end_lock_helper_process(0);
}

}  // namespace kestrovan::lock
