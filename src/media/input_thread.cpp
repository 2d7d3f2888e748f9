#include "media/input_thread.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/held_inputs.h"
#include "media/geometry.h"
#include "media/input_verdict.h"
#include "media/typing.h"
#include "platform/input.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

namespace w = platform::win;
using platform::InputRecord;
using platform::MouseInput;
namespace vi = protocol::viewer_input;

constexpr uint32_t kMoveFlags =
    w::kMouseEventMove | w::kMouseEventVirtualDesk | w::kMouseEventAbsolute;  // 0xC001

constexpr uint32_t button_flag(protocol::MouseButton b, bool down) {
  switch (b) {
    case protocol::MouseButton::Left:
      return down ? w::kMouseEventLeftDown : w::kMouseEventLeftUp;
    case protocol::MouseButton::Right:
      return down ? w::kMouseEventRightDown : w::kMouseEventRightUp;
    case protocol::MouseButton::Middle:
      break;
  }
  return down ? w::kMouseEventMiddleDown : w::kMouseEventMiddleUp;
}

// The absolute move to a screen point over the virtual screen, read afresh.
MouseInput absolute_move(std::pair<int32_t, int32_t> point) {
  const platform::Rect vs = platform::desktop().virtual_screen();
  const auto [ax, ay] = point_to_absolute(point.first, point.second, vs);
  return MouseInput{static_cast<int32_t>(ax), static_cast<int32_t>(ay), 0, kMoveFlags};
}

}  // namespace

InputInjector::InputInjector(platform::WindowId app_window,
                             CaptureRegion region,
                             std::shared_ptr<ClipboardSync> clipboard,
                             RefusalSender refusals,
                             std::shared_ptr<std::atomic<bool>> stop)
    : clipboard_(std::move(clipboard)), refusals_(std::move(refusals)) {
  state_.app = make_app_window_test(app_window);
  state_.region = std::move(region);
  state_.stop = std::move(stop);
}

void InputInjector::handle(const protocol::ViewerInput& input) {
  const bool is_text = std::holds_alternative<vi::Text>(input);
  Handled h;
  try {
    h = std::visit([&](const auto& item) { return on(item); },
                   static_cast<const vi::Variant&>(input));
  } catch (const Error& e) {
    if (is_text)
      KLOG_WARN(kInputThreadTarget, "text input lost: " + e.joined());
    else
      KLOG_DEBUG(kInputThreadTarget, "input dropped: " + e.joined());
    return;
  }
  if (h.injected && h.delivered)
    last_report_.reset();
  if (h.verdict)
    on_verdict(*h.verdict);
}

void InputInjector::release_held() {
  const std::vector<uint16_t> vks(state_.held.keys_by_vk.begin(), state_.held.keys_by_vk.end());
  const std::vector<uint16_t> scans(state_.held.keys_by_scan.begin(),
                                    state_.held.keys_by_scan.end());
  const auto records = core::held_inputs_to_releases(state_.held.buttons, vks, scans);
  if (records.empty())
    return;
  KLOG_DEBUG(kInputTarget, fmt::format("releasing {} held inputs", records.size()));
  (void)platform::input().send(records);  // a shortfall is ignored
}

InputInjector::Handled InputInjector::on(const vi::MouseMove& m) {
  const InputRecord move[] = {absolute_move(map_viewer_point(state_.region, m.x, m.y))};
  send_inputs(move);
  return {.injected = true};
}

InputInjector::Handled InputInjector::on(const vi::MouseButton& b) {
  const auto index = static_cast<uint8_t>(b.button);
  const bool held = !b.down && state_.held.buttons.contains(index);
  const auto point = map_viewer_point(state_.region, b.x, b.y);
  const auto verdict =
      decide_verdict(state_, b.down ? InputKind::Press : InputKind::Release, held, point);
  if (verdict.verdict.kind != InputVerdict::Kind::Inject)
    return {.verdict = verdict};
  // Held before the call, so that a down whose call falls short is still released at the end.
  if (b.down)
    state_.held.buttons.insert(index);
  else
    state_.held.buttons.erase(index);
  const InputRecord records[] = {absolute_move(point),
                                 MouseInput{0, 0, 0, button_flag(b.button, b.down)}};
  send_inputs(records);
  return {.injected = true, .delivered = b.down};
}

InputInjector::Handled InputInjector::on(const vi::Wheel& wh) {
  const auto point = map_viewer_point(state_.region, wh.x, wh.y);
  const auto verdict = decide_verdict(state_, InputKind::Wheel, false, point);
  if (verdict.verdict.kind != InputVerdict::Kind::Inject)
    return {.verdict = verdict};
  std::vector<InputRecord> records{absolute_move(point)};
  if (wh.dy != 0)
    records.emplace_back(MouseInput{0, 0, static_cast<uint32_t>(wh.dy), w::kMouseEventWheel});
  if (wh.dx != 0)
    records.emplace_back(MouseInput{0, 0, static_cast<uint32_t>(wh.dx), w::kMouseEventHWheel});
  send_inputs(records);
  return {.injected = true, .delivered = true};
}

InputInjector::Handled InputInjector::on(const vi::Key& k) {
  const auto out = inject_key(state_, k.vk, k.down, k.scan);
  if (!out.injected)
    return {.verdict = out.verdict};
  return {.injected = true, .delivered = k.down};
}

InputInjector::Handled InputInjector::on(const vi::Text& t) {
  const auto taken = platform::clock().steady_now();
  const TypingResult r = type_text(state_, t.text);
  KLOG_DEBUG(kInputTarget, "typed", {"units", r.units}, {"as_keys", r.as_keys},
             {"took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                             platform::clock().steady_now() - taken)
                             .count()},
             {"before_first_key", typing_steps_text(r.steps)});
  switch (r.end) {
    case TypingResult::End::AllTyped:
      return {.injected = true, .delivered = true};
    case TypingResult::End::Stopped:
      return {};
    case TypingResult::End::Refused:
      break;
  }
  return {.verdict = r.verdict};
}

InputInjector::Handled InputInjector::on(const vi::Clipboard& c) {
  if (!clipboard_) {
    KLOG_DEBUG(kInputThreadTarget, "clipboard sync is off; ignoring the viewer's clipboard");
    return {};
  }
  const auto text = apply_viewer_clipboard(*clipboard_, c.text, c.more);
  if (!text)
    return {};
  try {
    set_clipboard_text(*text);
    KLOG_DEBUG(kInputThreadTarget, "the viewer's clipboard is on the PC's",
               {"chars", count_code_points(*text)});
  } catch (const Error& e) {
    KLOG_WARN(kInputThreadTarget, "could not set the clipboard: " + e.joined());
  }
  return {};
}

void InputInjector::on_verdict(const VerdictOutcome& v) {
  if (v.verdict.kind != InputVerdict::Kind::Refuse)
    return;  // Drop: no report, the memory stays
  const auto now = platform::clock().steady_now();
  if (last_report_ && v.verdict.reason == last_reason_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_report_) < kRefusalQuiet)
    return;
  const std::string by = v.by.value_or("");
  switch (v.verdict.reason) {
    case InputRefusal::NotInFront:
      KLOG_WARN(kInputThreadTarget,
                "the app could not be brought in front of another program's window; keys and "
                "text from the viewer are not typed into it",
                {"by", by});
      break;
    case InputRefusal::Covered:
      KLOG_WARN(kInputThreadTarget,
                "another program's window lies over the point the viewer pressed; the press is "
                "not sent to it",
                {"by", by});
      break;
    case InputRefusal::Locked:
      KLOG_WARN(kInputThreadTarget,
                "the PC is locked; presses from the viewer would go to its lock screen and are "
                "not sent");
      break;
  }
  (void)refusals_.send(v.verdict.reason);  // lost without error when the session is gone
  last_reason_ = v.verdict.reason;
  last_report_ = now;
}

void input_thread_body(platform::WindowId app_window,
                       CaptureRegion region,
                       std::shared_ptr<ClipboardSync> clipboard,
                       RefusalSender refusals,
                       LockViewInput lock_view,
                       std::shared_ptr<std::atomic<bool>> stop,
                       UnboundedReceiver<InputItem> items) {
  InputInjector loop(app_window, std::move(region), std::move(clipboard), std::move(refusals),
                     std::move(stop));
  while (auto item = items.recv()) {
    const LockForward forward =
        forward_input_to_lock_screen(lock_view, item->generation, item->input);
    if (forward.error)
      KLOG_DEBUG(kInputThreadTarget, "input to the lock screen lost: " + forward.error->joined());
    if (forward.consumed)
      continue;
    loop.handle(item->input);
  }
  loop.release_held();
}

InputThreadHandle::InputThreadHandle(UnboundedSender<InputItem> sender,
                                     LockViewInput lock_view,
                                     std::shared_ptr<std::atomic<bool>> stop,
                                     WorkerThread thread)
    : sender_(std::move(sender)),
      lock_view_(std::move(lock_view)),
      stop_(std::move(stop)),
      thread_(std::move(thread)) {}

InputThreadHandle::~InputThreadHandle() {
  stop_->store(true);
  sender_.reset();
  (void)join_worker_with_timeout(std::move(*thread_), kInputJoinLimit, "input");
  thread_.reset();
}

void InputThreadHandle::send(protocol::ViewerInput input) {
  (void)sender_.send(InputItem{lock_view_.generation->load(), std::move(input)});
}

std::unique_ptr<InputThreadHandle> start_input_thread(platform::WindowId app_window,
                                                      CaptureRegion region,
                                                      std::shared_ptr<ClipboardSync> clipboard,
                                                      RefusalSender refusals,
                                                      LockViewInput lock_view) {
  auto [sender, receiver] = make_unbounded_channel<InputItem>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    WorkerThread thread("input", [=, receiver = std::make_shared<UnboundedReceiver<InputItem>>(
                                         std::move(receiver))]() mutable {
      input_thread_body(app_window, region, clipboard, refusals, lock_view, stop,
                        std::move(*receiver));
    });
    return std::make_unique<InputThreadHandle>(std::move(sender), std::move(lock_view), stop,
                                               std::move(thread));
  } catch (const std::system_error& e) {
    throw Error(e.what()).with_context("starting the input thread");
  }
}

}  // namespace kestrovan::media
