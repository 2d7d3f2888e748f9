#include "platform/sim/sim_duplication.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "platform/services.h"
#include "platform/sim/compose.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {
namespace {

using namespace std::chrono_literals;

// How often a waiting acquisition looks at the machine's files for a change made elsewhere.
constexpr auto kLookEvery = 5ms;
// Bytes of one DXGI_OUTDUPL_MOVE_RECT and of one dirty RECT in the frame's metadata.
constexpr uint32_t kMoveRectBytes = 24;
constexpr uint32_t kDirtyRectBytes = 16;

Rect cut(const Rect& a, const Rect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

bool inside(const Rect& r, const Rect& bounds) {
  return r.left >= bounds.left && r.top >= bounds.top && r.right <= bounds.right &&
         r.bottom <= bounds.bottom;
}

Rect relative(const Rect& r, const Rect& output) {
  return {r.left - output.left, r.top - output.top, r.right - output.left, r.bottom - output.top};
}

void add_dirty(std::vector<Rect>& dirty, const Rect& r, const Rect& output) {
  const Rect c = cut(r, output);
  if (c.empty())
    return;
  const Rect d = relative(c, output);
  if (std::find(dirty.begin(), dirty.end(), d) == dirty.end())
    dirty.push_back(d);
}

using CursorLook = std::tuple<int32_t, int32_t, bool, std::optional<std::string>>;

CursorLook cursor_look(const DesktopState& state) {
  return {state.cursor.x, state.cursor.y, state.cursor.showing, state.cursor.shape};
}

class SimDuplication final : public Duplication {
 public:
  SimDuplication(std::shared_ptr<const SimCaptureContext> context,
                 const SimMonitor& monitor,
                 std::string opener)
      : context_(std::move(context)),
        monitor_(monitor.monitor.id),
        rect_(monitor.monitor.rect),
        turns_(monitor.monitor.rotation),
        opener_(std::move(opener)),
        secure_(opener_ == "Winlogon"),
        session_(context_->root / "session.json") {
    const bool odd = turns_ % 2 == 1;
    mode_width_ = static_cast<uint32_t>(odd ? rect_.height() : rect_.width());
    mode_height_ = static_cast<uint32_t>(odd ? rect_.width() : rect_.height());
  }

  DuplicationMode mode() override { return {mode_width_, mode_height_, dxgi_rotation(turns_)}; }

  Outcome<DuplicatedFrame> acquire_next_frame(std::chrono::milliseconds timeout) override {
    if (held_)
      return sys_error(win::kDxgiInvalidCall, "AcquireNextFrame: the last frame is still held");
    auto& clock = platform::clock();
    const SteadyTime deadline = clock.steady_now() + std::max(timeout, 0ms);
    if (auto f = context_->fault("capture.acquire", facts()); f && f->error) {
      lost_ = lost_ || *f->error == win::kDxgiAccessLost;
      return sys_error(*f->error, "AcquireNextFrame failed");
    }
    for (;;) {
      if (auto valid = still_valid(); !valid)
        return Err{valid.error()};
      const int64_t now_ms = machine_now_ms();
      const auto state = context_->store->state();
      if (secure_) {
        // The secure desktop: a picture whenever its frame or its field changes.
        const SecureLook look = secure_look(session_.get(), now_ms);
        if (!delivered_ || look != last_look_) {
          last_look_ = look;
          OutputChange change;
          change.dirty.push_back(relative(rect_, rect_));
          return picture_frame(*state, {}, std::move(change), cursor_look(*state), now_ms);
        }
        if (const CursorLook cursor = cursor_look(*state); cursor != last_cursor_) {
          last_cursor_ = cursor;
          held_ = true;
          held_change_ = {};
          return DuplicatedFrame{0, true, 0, nullptr};
        }
        const SteadyTime now = clock.steady_now();
        if (now >= deadline)
          return sys_error(win::kDxgiWaitTimeout, "AcquireNextFrame: no new frame in time");
        clock.sleep_until(std::min(
            {deadline, now + kLookEvery,
             SteadyTime(std::chrono::milliseconds(secure_frame_start_ms(look.frame + 1)))}));
        continue;
      }
      auto windows = output_windows(*state, rect_, now_ms);
      const CursorLook cursor = cursor_look(*state);
      if (!delivered_ || windows != last_) {
        OutputChange change;
        if (delivered_)
          change = output_change(last_, windows, rect_);
        else
          change.dirty.push_back(relative(rect_, rect_));
        return picture_frame(*state, std::move(windows), std::move(change), cursor, now_ms);
      }
      if (cursor != last_cursor_) {
        last_cursor_ = cursor;
        held_ = true;
        held_change_ = {};
        return DuplicatedFrame{0, true, 0, nullptr};
      }
      const SteadyTime now = clock.steady_now();
      if (now >= deadline)
        return sys_error(win::kDxgiWaitTimeout, "AcquireNextFrame: no new frame in time");
      SteadyTime wake = std::min(deadline, now + kLookEvery);
      if (auto next = next_content_frame_ms(*state, windows, now_ms))
        wake = std::min(wake, SteadyTime(std::chrono::milliseconds(*next)));
      clock.sleep_until(wake);
    }
  }

  Outcome<std::vector<MoveRect>> frame_move_rects() override {
    if (!held_)
      return sys_error(win::kDxgiInvalidCall, "GetFrameMoveRects: no frame is held");
    if (auto f = context_->fault("capture.move", facts()))
      return sys_error(f->error.value_or(win::kEFail), "GetFrameMoveRects failed");
    return held_change_.moves;
  }

  Outcome<std::vector<Rect>> frame_dirty_rects() override {
    if (!held_)
      return sys_error(win::kDxgiInvalidCall, "GetFrameDirtyRects: no frame is held");
    if (auto f = context_->fault("capture.dirty", facts()))
      return sys_error(f->error.value_or(win::kEFail), "GetFrameDirtyRects failed");
    return held_change_.dirty;
  }

  Outcome<void> release_frame() override {
    if (!held_)
      return sys_error(win::kDxgiInvalidCall, "ReleaseFrame: no frame is held");
    held_ = false;
    if (auto f = context_->fault("capture.release", facts())) {
      const int32_t code = f->error.value_or(win::kEFail);
      lost_ = lost_ || code == win::kDxgiAccessLost;
      return sys_error(code, "ReleaseFrame failed");
    }
    return {};
  }

 private:
  FaultFacts facts() const { return {{"monitor", handle_text(monitor_)}}; }

  Outcome<void> still_valid() {
    if (!lost_ && context_->desktops().input != opener_)
      lost_ = true;
    if (!lost_) {
      const auto layout = context_->store->monitors();
      const auto it = std::find_if(layout->monitors.begin(), layout->monitors.end(),
                                   [&](const SimMonitor& m) { return m.monitor.id == monitor_; });
      lost_ = it == layout->monitors.end() || it->monitor.rect != rect_ ||
              it->monitor.rotation != turns_;
    }
    if (lost_)
      return sys_error(win::kDxgiAccessLost, "the desktop duplication was lost");
    return {};
  }

  Outcome<DuplicatedFrame> picture_frame(const DesktopState& state,
                                         std::vector<OutputWindow> windows,
                                         OutputChange change,
                                         const CursorLook& cursor,
                                         int64_t now_ms) {
    uint32_t width = mode_width_, height = mode_height_;
    if (auto f = context_->fault("capture.mode_change", facts())) {
      const auto& size = f->fields.value("size", nlohmann::json::array());
      if (size.is_array() && size.size() == 2 && size[0].is_number_unsigned() &&
          size[1].is_number_unsigned()) {
        width = std::clamp<uint32_t>(size[0].get<uint32_t>(), 1, kMaxComposeSide);
        height = std::clamp<uint32_t>(size[1].get<uint32_t>(), 1, kMaxComposeSide);
      }
    }
    DuplicatedFrame frame;
    const int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              platform::clock().steady_now().time_since_epoch())
                              .count() /
                          100;
    frame.last_present_time = std::max<int64_t>(ticks, 1);
    frame.pointer_updated = cursor != last_cursor_;
    frame.total_metadata_size = static_cast<uint32_t>(change.moves.size() * kMoveRectBytes +
                                                      change.dirty.size() * kDirtyRectBytes);
    // The last frame's texture comes back once nobody holds it.
    if (!texture_ || texture_.use_count() > 1 || texture_->desc().width != width ||
        texture_->desc().height != height)
      texture_ = std::make_shared<SimTexture>(TextureDesc{width, height});
    std::optional<SecureView> secure;
    if (secure_) {
      const auto* primary = context_->store->monitors()->primary();
      secure = SecureView{last_look_, primary ? primary->monitor.rect : Rect{}};
    }
    duplicated_picture(*texture_, scratch_, state, rect_, turns_, now_ms, context_->root,
                       secure ? &*secure : nullptr);
    frame.resource = texture_;
    delivered_ = true;
    held_ = true;
    last_ = std::move(windows);
    last_cursor_ = cursor;
    held_change_ = std::move(change);
    return frame;
  }

  std::shared_ptr<const SimCaptureContext> context_;
  MonitorId monitor_;
  Rect rect_;
  uint8_t turns_;
  std::string opener_;
  bool secure_;
  CachedJsonFile session_;
  SecureLook last_look_;
  uint32_t mode_width_ = 0, mode_height_ = 0;
  bool lost_ = false;
  bool held_ = false;
  bool delivered_ = false;
  std::vector<OutputWindow> last_;
  CursorLook last_cursor_;
  OutputChange held_change_;
  std::shared_ptr<SimTexture> texture_;
  Image scratch_;
};

}  // namespace

std::vector<OutputWindow> output_windows(const DesktopState& state,
                                         const Rect& output,
                                         int64_t now_ms) {
  std::vector<OutputWindow> out;
  for (auto it = state.windows.rbegin(); it != state.windows.rend(); ++it) {
    const SimWindow& w = *it;
    if (w.parent != 0 || !w.drawn() || w.exclude_capture || !w.content ||
        cut(w.frame, output).empty())
      continue;
    out.push_back({w.id, w.frame, w.alpha, *w.content, content_frame(w, now_ms),
                   w.repaints >= w.content->paints_after});
  }
  return out;
}

OutputChange output_change(const std::vector<OutputWindow>& before,
                           const std::vector<OutputWindow>& after,
                           const Rect& output) {
  auto index_in = [](const std::vector<OutputWindow>& list, WindowId id) -> std::optional<size_t> {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].id == id)
        return i;
    }
    return std::nullopt;
  };
  std::vector<std::pair<const OutputWindow*, const OutputWindow*>> changed;  // (before, after)
  for (const auto& a : after) {
    const auto b = index_in(before, a.id);
    if (!b || before[*b] != a)
      changed.emplace_back(b ? &before[*b] : nullptr, &a);
  }
  for (const auto& b : before) {
    if (!index_in(after, b.id))
      changed.emplace_back(&b, nullptr);
  }
  OutputChange change;
  // Two windows that swapped places in the z-order change the pixels where they overlap.
  bool reordered = false;
  for (size_t i = 0; i < after.size(); ++i) {
    for (size_t j = i + 1; j < after.size(); ++j) {
      const auto bi = index_in(before, after[i].id), bj = index_in(before, after[j].id);
      if (bi && bj && *bi > *bj) {
        reordered = true;
        add_dirty(change.dirty, cut(after[i].frame, after[j].frame), output);
        add_dirty(change.dirty, cut(before[*bi].frame, before[*bj].frame), output);
      }
    }
  }
  if (!reordered && changed.size() == 1 && changed[0].first && changed[0].second) {
    const OutputWindow& b = *changed[0].first;
    const OutputWindow& a = *changed[0].second;
    OutputWindow moved = b;
    moved.frame = a.frame;
    if (moved == a && b.frame.width() == a.frame.width() && b.frame.height() == a.frame.height() &&
        (!a.alpha || *a.alpha == 255) && inside(b.frame, output) && inside(a.frame, output)) {
      change.moves.push_back(
          {b.frame.left - output.left, b.frame.top - output.top, relative(a.frame, output)});
      return change;
    }
  }
  for (const auto& [b, a] : changed) {
    if (b)
      add_dirty(change.dirty, b->frame, output);
    if (a)
      add_dirty(change.dirty, a->frame, output);
  }
  return change;
}

int64_t content_frame_start_ms(const SimWindow& window, uint32_t n) {
  if (n == 0 || !window.content || window.content->fps <= 0)
    return window.opened_ms;
  int64_t t =
      window.opened_ms +
      static_cast<int64_t>(std::ceil(static_cast<double>(n) * 1000.0 / window.content->fps));
  // The division may land a millisecond off either way.
  while (content_frame(window, t) < n)
    ++t;
  while (t - 1 > window.opened_ms && content_frame(window, t - 1) >= n)
    --t;
  return t;
}

std::optional<int64_t> next_content_frame_ms(const DesktopState& state,
                                             const std::vector<OutputWindow>& windows,
                                             int64_t now_ms) {
  std::optional<int64_t> next;
  for (const auto& w : windows) {
    if (w.content.kind != ContentKind::Pattern || w.content.fps <= 0)
      continue;
    const SimWindow* window = state.find(w.id);
    if (!window)
      continue;
    const int64_t at = content_frame_start_ms(*window, content_frame(*window, now_ms) + 1);
    if (at > now_ms && (!next || at < *next))
      next = at;
  }
  return next;
}

void duplicated_picture(SimTexture& texture,
                        Image& scratch,
                        const DesktopState& state,
                        const Rect& origin,
                        uint8_t quarter_turns,
                        int64_t now_ms,
                        const std::filesystem::path& root,
                        const SecureView* secure) {
  if (quarter_turns == 0 && secure) {
    Image& out = texture.image();
    Image upright = Image::blank(out.width, out.height);
    compose_secure_into(upright,
                        {origin.left, origin.top, static_cast<int32_t>(origin.left + out.width),
                         static_cast<int32_t>(origin.top + out.height)},
                        secure->primary, secure->look);
    for (uint32_t r = 0; r < out.height; ++r)
      std::memcpy(out.pixel(0, r), upright.pixel(0, r), size_t{out.width} * 4);
    return;
  }
  if (quarter_turns == 0) {
    // Composed only where the picture is read.
    texture.show(std::make_shared<DesktopPicture>(state, origin.left, origin.top, now_ms, root));
    return;
  }
  Image& out = texture.image();
  const uint32_t width = out.width, height = out.height;
  const bool odd = quarter_turns % 2 == 1;
  const int64_t dw = std::min<int64_t>(odd ? height : width, kMaxComposeSide);
  const int64_t dh = std::min<int64_t>(odd ? width : height, kMaxComposeSide);
  const Rect area{origin.left, origin.top, static_cast<int32_t>(origin.left + dw),
                  static_cast<int32_t>(origin.top + dh)};
  if (scratch.width != dw || scratch.height != dh)
    scratch = Image::blank(static_cast<uint32_t>(dw), static_cast<uint32_t>(dh));
  if (secure)
    compose_secure_into(scratch, area, secure->primary, secure->look);
  else
    compose_desktop_into(scratch, state, area, now_ms, root);
  // The picture keeps the output's own orientation: pixel (c, r) of it shows the desktop pixel
  // (x, y) that a reader turning it back finds there.
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t c = 0; c < width; ++c) {
      uint32_t x = 0, y = 0;
      switch (quarter_turns) {
        case 1:
          x = height - 1 - r, y = c;
          break;
        case 2:
          x = width - 1 - c, y = height - 1 - r;
          break;
        default:
          x = r, y = width - 1 - c;
          break;
      }
      if (x < scratch.width && y < scratch.height)
        std::memcpy(out.pixel(c, r), scratch.pixel(x, y), 4);
    }
  }
}

std::unique_ptr<Duplication> make_sim_duplication(std::shared_ptr<const SimCaptureContext> context,
                                                  const SimMonitor& monitor,
                                                  std::string opener_desktop) {
  return std::make_unique<SimDuplication>(std::move(context), monitor, std::move(opener_desktop));
}

}  // namespace kestrovan::platform::sim
