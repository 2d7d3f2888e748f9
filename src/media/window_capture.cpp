#include "media/window_capture.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/services.h"
#include "runtime/blocking.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using platform::SteadyTime;

// A waiting call looks at the pool this often (the pool's FrameArrived event is not used).
constexpr auto kPollEvery = 2ms;
// The statistics are logged and begun again after this long (more than 4 whole seconds).
constexpr auto kStatsPeriod = 5s;
constexpr std::string_view kItemThreadName = "window-capture-item";

}  // namespace

Error capture_error(std::string_view context, const platform::SysError& error) {
  return Error(fmt::format("{} (0x{:08X})", error.text, static_cast<uint32_t>(error.code)))
      .with_context(std::string(context));
}

bool window_capture_setting_from(const char* value) {
  return value == nullptr || std::strcmp(value, "0") != 0;
}

bool window_capture_setting() {
  return window_capture_setting_from(std::getenv("KESTROVAN_WINDOW_CAPTURE"));
}

CaptureResult<std::unique_ptr<platform::Texture>> create_texture_2d(platform::CaptureDevice& device,
                                                                    uint32_t width,
                                                                    uint32_t height,
                                                                    platform::TextureUsage usage,
                                                                    bool cpu_read) {
  auto texture = device.create_texture({width, height, usage, cpu_read});
  if (!texture)
    return Err{capture_error("CreateTexture2D", texture.error())};
  if (!*texture)
    return Err{Error("no texture")};
  return std::move(*texture);
}

WindowCapture& WindowCapture::operator=(WindowCapture&& other) noexcept {
  if (this != &other) {
    window_capture_drop(*this);
    stats_since = other.stats_since;
    wait_total = other.wait_total;
    frames = other.frames;
    desktop_changes = other.desktop_changes;
    caught_up = other.caught_up;
    session = std::move(other.session);
    pool_width = other.pool_width;
    pool_height = other.pool_height;
    copy_texture = std::move(other.copy_texture);
  }
  return *this;
}

WindowCapture::~WindowCapture() {
  window_capture_drop(*this);
}

void window_capture_drop(WindowCapture& capture) {
  if (capture.session) {
    (void)capture.session->close_pool();
    (void)capture.session->close_session();
  }
  capture.session.reset();
  capture.copy_texture.reset();
}

CaptureItemResult capture_item_for_window(platform::WindowId window) {
  auto& capture = platform::capture();
  if (!capture.window_capture_supported())
    return Err{Error("Windows.Graphics.Capture is not supported here")};
  auto item = capture.create_capture_item(window);
  if (!item)
    return Err{capture_error("CreateForWindow", item.error())};
  if (!*item)
    return Err{Error("no capture item").with_context("CreateForWindow")};
  return std::move(*item);
}

void window_capture_item_worker(platform::WindowId window,
                                OneShotSender<CaptureItemResult> sender) {
  (void)std::move(sender).send(capture_item_for_window(window));
}

CaptureResult<OneShotReceiver<CaptureItemResult>> start_capture_item_thread(
    platform::WindowId window) {
  auto [sender, receiver] = make_one_shot<CaptureItemResult>();
  try {
    // On a thread the process's end joins.
    runtime::start_process_thread([window, sender = std::move(sender)]() mutable {
      // The kernel keeps 15 characters of a thread's name.
      pthread_setname_np(pthread_self(), std::string(kItemThreadName).substr(0, 15).c_str());
      window_capture_item_worker(window, std::move(sender));
    });
  } catch (const std::system_error& e) {
    return Err{Error(e.what())};
  }
  return std::move(receiver);
}

CaptureResult<WindowCapture> start_window_capture_session(const platform::CaptureItem& item,
                                                          platform::CaptureDevice& device) {
  auto session = device.start_window_capture(item, {.cursor = false, .border = false});
  if (!session)
    return Err{capture_error("StartCapture", session.error())};
  if (const auto border = (*session)->border_refused()) {
    KLOG_INFO(kWindowCaptureTarget,
              fmt::format("the window capture's border cannot be turned off here: {} (0x{:08X})",
                          border->text, static_cast<uint32_t>(border->code)));
  }
  KLOG_INFO(kWindowCaptureTarget, "capturing the app's window on its own as well",
            {"width", item.width()}, {"height", item.height()});
  WindowCapture capture;
  capture.stats_since = platform::clock().steady_now();
  capture.session = std::move(*session);
  capture.pool_width = item.width();
  capture.pool_height = item.height();
  return capture;
}

CaptureResult<bool> poll_window_frame(WindowCapture& capture, platform::CaptureDevice& device) {
  // The newest queued frame; each older one goes back to the pool as the next replaces it.
  std::unique_ptr<platform::WindowFrame> frame;
  while (auto next = capture.session->try_next_frame())
    frame = std::move(next);
  if (!frame)
    return false;
  const int32_t cw = frame->content_width(), ch = frame->content_height();
  auto surface = frame->surface();
  if (!surface)
    return Err{capture_error("the frame's surface", surface.error())};
  const platform::TextureDesc desc = (*surface)->desc();
  const uint32_t w = std::min(static_cast<uint32_t>(std::max(cw, 0)), desc.width);
  const uint32_t h = std::min(static_cast<uint32_t>(std::max(ch, 0)), desc.height);
  if (w != 0 && h != 0) {
    if (!capture.copy_texture || capture.copy_texture->width != w ||
        capture.copy_texture->height != h) {
      auto texture = create_texture_2d(device, w, h, platform::TextureUsage::Default, false);
      if (!texture)
        return Err{texture.error()};
      capture.copy_texture = SizedTexture{std::move(*texture), w, h};
    }
    device.copy_region(*capture.copy_texture->texture, 0, 0, **surface, {0, 0, w, h});
  }
  frame.reset();
  if (cw != capture.pool_width || ch != capture.pool_height) {
    if (auto done = capture.session->recreate(cw, ch); !done)
      return Err{capture_error("Recreate", done.error())};
    capture.pool_width = cw;
    capture.pool_height = ch;
  }
  return true;
}

CaptureResult<bool> next_window_frame(WindowCapture& capture,
                                      platform::CaptureDevice& device,
                                      std::chrono::nanoseconds wait) {
  auto& clock = platform::clock();
  const SteadyTime start = clock.steady_now();
  auto first = poll_window_frame(capture, device);
  if (!first)
    return first;
  bool result = *first;
  if (wait == std::chrono::nanoseconds::zero()) {
    if (result)
      ++capture.frames;
  } else {
    result = false;
    do {
      clock.sleep_for(kPollEvery);
      auto again = poll_window_frame(capture, device);
      if (!again)
        return again;
      result = *again;
    } while (!result && clock.steady_now() - start < wait);
    if (result) {
      ++capture.frames;
      ++capture.caught_up;
    }
    ++capture.desktop_changes;
    capture.wait_total += clock.steady_now() - start;
  }
  const SteadyTime now = clock.steady_now();
  if (now - capture.stats_since >= kStatsPeriod) {
    const auto waited = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(capture.wait_total).count());
    KLOG_DEBUG(kWindowCaptureTarget, "the window's own frames in the last 5s",
               {"frames", capture.frames}, {"desktop_changes", capture.desktop_changes},
               {"caught_up", capture.caught_up},
               {"mean_wait_ms", waited / std::max<uint32_t>(capture.desktop_changes, 1)});
    capture.stats_since = now;
    capture.wait_total = std::chrono::nanoseconds::zero();
    capture.frames = capture.desktop_changes = capture.caught_up = 0;
  }
  return result;
}

}  // namespace kestrovan::media
