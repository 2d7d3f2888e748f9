#include "platform/sim/sim_window_capture.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/sim/compose.h"
#include "platform/sim/sim_duplication.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {
namespace {

class SimCaptureItem final : public CaptureItem {
 public:
  SimCaptureItem(WindowId window, int32_t width, int32_t height)
      : window_(window), width_(width), height_(height) {}
  WindowId window() const override { return window_; }
  int32_t width() const override { return width_; }
  int32_t height() const override { return height_; }

 private:
  WindowId window_;
  int32_t width_, height_;
};

// What decides a window's own pixels, apart from its content frame.
struct OwnLook {
  int64_t width = 0, height = 0;
  SimContent content;
  bool painted = true;
  bool excluded = false;
  bool operator==(const OwnLook&) const = default;
};

// The window as a window capture sees it: shown (visible, not minimised, not cloaked).
const SimWindow* shown(const DesktopState& state, WindowId id) {
  const SimWindow* w = state.find(id);
  if (!w || !w->visible || w->placement == Placement::Minimized || w->cloak != 0)
    return nullptr;
  return w;
}

std::optional<OwnLook> own_look(const SimWindow* w) {
  if (!w)
    return std::nullopt;
  OwnLook look{w->frame.width(), w->frame.height(), w->content.value_or(SimContent{}), true,
               w->exclude_capture};
  if (w->content)
    look.painted = w->repaints >= w->content->paints_after;
  return look;
}

// The session's last surface, handed to the next frame once nobody holds it any more, so a
// frame costs no new texture.
struct SurfacePool {
  std::mutex mutex;
  std::shared_ptr<SimTexture> spare;  // guarded by mutex
};

// What a window excluded from capture shows.
class OpaqueBlack final : public DeferredPicture {
 public:
  void paint(uint8_t* out, size_t pitch, int64_t, int64_t, int64_t width, int64_t height)
      const override {
    constexpr uint8_t kPixel[4] = {0, 0, 0, 255};
    for (int64_t r = 0; r < height; ++r) {
      for (int64_t c = 0; c < width; ++c)
        std::memcpy(out + size_t(r) * pitch + size_t(c) * 4, kPixel, 4);
    }
  }
};

class SimWindowFrame final : public WindowFrame {
 public:
  SimWindowFrame(std::shared_ptr<const SimCaptureContext> context,
                 std::shared_ptr<SurfacePool> pool,
                 std::shared_ptr<const DesktopState> state,
                 WindowId window,
                 int64_t at_ms,
                 int32_t buffer_width,
                 int32_t buffer_height,
                 int32_t content_width,
                 int32_t content_height)
      : context_(std::move(context)),
        pool_(std::move(pool)),
        state_(std::move(state)),
        window_(window),
        at_ms_(at_ms),
        buffer_width_(buffer_width),
        buffer_height_(buffer_height),
        content_width_(content_width),
        content_height_(content_height) {}

  int32_t content_width() const override { return content_width_; }
  int32_t content_height() const override { return content_height_; }

  Outcome<std::shared_ptr<Texture>> surface() override {
    if (surface_)
      return surface_;
    const TextureDesc desc{static_cast<uint32_t>(std::max(buffer_width_, 0)),
                           static_cast<uint32_t>(std::max(buffer_height_, 0)),
                           TextureUsage::Default, false};
    const SimWindow* w = state_->find(window_);
    std::shared_ptr<SimTexture> texture;
    {
      std::lock_guard lock(pool_->mutex);
      auto& spare = pool_->spare;
      if (spare && spare.use_count() == 1 && spare->desc().width == desc.width &&
          spare->desc().height == desc.height) {
        texture = spare;
      } else {
        texture = std::make_shared<SimTexture>(desc);
        spare = texture;
      }
    }
    // Painted where it is read: the window's pixels, transparent black beyond them; a window
    // excluded from capture shows black.
    if (w && !w->exclude_capture)
      texture->show(std::make_shared<WindowPicture>(*w, at_ms_, context_->root));
    else
      texture->show(std::make_shared<OpaqueBlack>());
    surface_ = std::move(texture);
    return surface_;
  }

 private:
  std::shared_ptr<const SimCaptureContext> context_;
  std::shared_ptr<SurfacePool> pool_;
  std::shared_ptr<const DesktopState> state_;
  WindowId window_;
  int64_t at_ms_;
  int32_t buffer_width_, buffer_height_;
  int32_t content_width_, content_height_;
  std::shared_ptr<Texture> surface_;
};

class SimWindowCapture final : public WindowCaptureSession {
 public:
  SimWindowCapture(std::shared_ptr<const SimCaptureContext> context,
                   const CaptureItem& item,
                   std::optional<SysError> border_refused)
      : context_(std::move(context)),
        window_(item.window()),
        pool_width_(item.width()),
        pool_height_(item.height()),
        border_refused_(std::move(border_refused)) {
    // The capture starts with the picture as it is.
    checked_ms_ = machine_now_ms();
    checked_state_ = context_->store->state();
    const SimWindow* w = shown(*checked_state_, window_);
    checked_look_ = own_look(w);
    if (w)
      queue({checked_state_, checked_ms_});
  }

  std::optional<SysError> border_refused() const override { return border_refused_; }

  std::unique_ptr<WindowFrame> try_next_frame() override {
    if (closed_)
      return nullptr;
    collect();
    if (queued_.empty())
      return nullptr;
    const Queued next = queued_.front();
    queued_.pop_front();
    const SimWindow* w = next.state->find(window_);
    int32_t cw = static_cast<int32_t>(w ? w->frame.width() : 0);
    int32_t ch = static_cast<int32_t>(w ? w->frame.height() : 0);
    if (auto f = context_->fault("capture.window_size", {{"window", handle_text(window_)}})) {
      const auto& size = f->fields.value("size", nlohmann::json::array());
      if (size.is_array() && size.size() == 2 && size[0].is_number_integer() &&
          size[1].is_number_integer())
        cw = size[0].get<int32_t>(), ch = size[1].get<int32_t>();
    }
    return std::make_unique<SimWindowFrame>(context_, surfaces_, next.state, window_, next.at_ms,
                                            pool_width_, pool_height_, cw, ch);
  }

  Outcome<void> recreate(int32_t width, int32_t height) override {
    if (closed_)
      return sys_error(win::kEFail, "Recreate: the frame pool is closed");
    if (width < 0 || height < 0)
      return sys_error(win::kEInvalidArg, "Recreate: a negative size");
    pool_width_ = width, pool_height_ = height;
    return {};
  }

  Outcome<void> close_pool() override {
    closed_ = true;
    queued_.clear();
    return {};
  }
  Outcome<void> close_session() override {
    closed_ = true;
    return {};
  }

 private:
  struct Queued {
    std::shared_ptr<const DesktopState> state;
    int64_t at_ms = 0;
  };

  void queue(Queued frame) {
    queued_.push_back(std::move(frame));
    while (queued_.size() > kWindowCaptureBuffers)
      queued_.pop_front();
  }

  // The frames that came since the last look: one per content frame the window showed (as it
  // was then; only the last two can still be queued), and one for a change of its size or
  // content, as it is now.
  void collect() {
    const int64_t now = machine_now_ms();
    const auto state = context_->store->state();
    if (now < checked_ms_)
      return;
    const SimWindow* before = shown(*checked_state_, window_);
    const SimWindow* after = shown(*state, window_);
    // A window hidden or minimised meanwhile shows nothing new (when it went is not known).
    if (before && after && before->content && before->content->kind == ContentKind::Pattern) {
      const uint32_t from = content_frame(*before, checked_ms_);
      const uint32_t to = content_frame(*before, now);
      for (uint32_t n = to - std::min<uint32_t>(to - from, kWindowCaptureBuffers); n != to;) {
        ++n;
        queue({checked_state_, content_frame_start_ms(*before, n)});
      }
    }
    const auto look = own_look(after);
    if (after && look != checked_look_)
      queue({state, now});
    checked_ms_ = now;
    checked_state_ = state;
    checked_look_ = look;
  }

  std::shared_ptr<const SimCaptureContext> context_;
  WindowId window_;
  int32_t pool_width_, pool_height_;
  std::optional<SysError> border_refused_;
  bool closed_ = false;
  std::deque<Queued> queued_;
  std::shared_ptr<SurfacePool> surfaces_ = std::make_shared<SurfacePool>();
  int64_t checked_ms_ = 0;
  std::shared_ptr<const DesktopState> checked_state_;
  std::optional<OwnLook> checked_look_;
};

}  // namespace

Outcome<std::unique_ptr<CaptureItem>> make_sim_capture_item(const SimCaptureContext& context,
                                                            WindowId window) {
  const auto state = context.store->state();
  const SimWindow* w = state->find(window);
  if (!w || w->parent != 0)
    return sys_error(win::kEInvalidArg, "CreateForWindow: not a top-level window");
  const Rect frame = w->facts().frame;
  return std::unique_ptr<CaptureItem>(std::make_unique<SimCaptureItem>(
      window, static_cast<int32_t>(frame.width()), static_cast<int32_t>(frame.height())));
}

std::unique_ptr<WindowCaptureSession> make_sim_window_capture(
    std::shared_ptr<const SimCaptureContext> context,
    const CaptureItem& item,
    std::optional<SysError> border_refused) {
  return std::make_unique<SimWindowCapture>(std::move(context), item, std::move(border_refused));
}

}  // namespace kestrovan::platform::sim
