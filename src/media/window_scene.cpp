#include "media/window_scene.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "lock/lock_checks.h"
#include "media/geometry.h"
#include "media/input_desktop.h"
#include "media/window_capture.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/window_queries.h"
#include "runtime/blocking.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using platform::SteadyTime;
using platform::WindowId;

constexpr auto kIdleSleep = 10ms;
constexpr std::string_view kSceneThreadName = "window-scene";

Error fail(std::string_view text) {
  return Error(std::string(text));
}

SceneResult<uint32_t> interactive_session_of(uint32_t pid) {
  auto session = platform::sessions().session_of(pid);
  if (!session)
    return Err{capture_error("ProcessIdToSessionId", session.error())};
  if (!lock::is_interactive_session(*session))
    return Err{fail(lock::kNotInteractive)};
  return *session;
}

void idle_sleep(std::chrono::nanoseconds wait) {
  platform::clock().sleep_for(std::min<std::chrono::nanoseconds>(wait, kIdleSleep));
}

bool has_image_of(const SceneCapture& entry, const Rect& rect) {
  return entry.capture && entry.capture->copy_texture &&
         int64_t{entry.capture->copy_texture->width} == rect.width() &&
         int64_t{entry.capture->copy_texture->height} == rect.height();
}

// One window's image read back into packed rows.
SceneResult<std::vector<uint8_t>> read_window_image(WindowScene& scene,
                                                    const SceneWindow& w,
                                                    const SizedTexture& image) {
  const uint32_t width = image.width, height = image.height;
  auto bytes = lock::lock_frame_byte_length(width, height);
  if (!bytes)
    return Err{std::move(bytes).error()};
  auto& device = *scene.device;
  auto staging =
      create_texture_2d(device, width, height, platform::TextureUsage::Staging, /*cpu_read=*/true);
  if (!staging)
    return Err{std::move(staging).error()};
  device.copy_resource(**staging, *image.texture);
  auto rows = device.map(**staging);
  if (!rows)
    return Err{capture_error("Map", rows.error())};
  if (rows->data == nullptr || rows->row_pitch < uint64_t{width} * 4) {
    device.unmap(**staging);
    return Err{fail("invalid mapped window image")};
  }
  std::vector<uint8_t> packed(*bytes);
  const size_t row_bytes = size_t{width} * 4;
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(packed.data() + y * row_bytes, rows->data + size_t{y} * rows->row_pitch, row_bytes);
  device.unmap(**staging);
  const auto now_rect = platform::window_frame_rect(w.window);
  if (!now_rect || now_rect->width() != width || now_rect->height() != height)
    return Err{fail("window geometry mismatch")};
  if (packed.size() != size_t{width} * height * 4)
    return Err{fail("invalid image buffer")};
  return packed;
}

// Copies a packed image to the canvas with its top-left at (x, y), clipped row by row.
void blit(CapturedFrame& canvas,
          const std::vector<uint8_t>& image,
          int64_t iw,
          int64_t ih,
          int64_t x,
          int64_t y) {
  const int64_t x0 = std::max<int64_t>(0, x), x1 = std::min<int64_t>(canvas.width, x + iw);
  if (x0 >= x1)
    return;
  for (int64_t row = std::max<int64_t>(0, y); row < std::min<int64_t>(canvas.height, y + ih);
       ++row) {
    std::memcpy(canvas.pixels.data() + (row * canvas.width + x0) * 4,
                image.data() + ((row - y) * iw + (x0 - x)) * 4, size_t(x1 - x0) * 4);
  }
}

SceneResult<CapturedFrame> compose(WindowScene& scene, const SceneLayout& layout) {
  const Rect& area = layout.area;
  if (area.width() < 1 || area.height() < 1)
    return Err{fail("empty app frame")};
  if (area.width() > UINT32_MAX || area.height() > UINT32_MAX)
    return Err{fail(protocol::kInvalidLockProtocol)};
  CapturedFrame canvas;
  canvas.width = static_cast<uint32_t>(area.width());
  canvas.height = static_cast<uint32_t>(area.height());
  auto bytes = lock::lock_frame_byte_length(canvas.width, canvas.height);
  if (!bytes)
    return Err{std::move(bytes).error()};
  canvas.pixels.assign(*bytes, 0);
  const Rect whole{0, 0, static_cast<int32_t>(canvas.width), static_cast<int32_t>(canvas.height)};
  paint_hatch(canvas.pixels, canvas.width, canvas.height, std::span<const Rect>(&whole, 1));
  for (const SceneWindow& w : layout.windows) {
    auto entry = scene.captures.find(w.window);
    if (entry == scene.captures.end() || !has_image_of(entry->second, w.rect))
      continue;  // the hatch stays until its image has the window's size
    auto image = read_window_image(scene, w, *entry->second.capture->copy_texture);
    if (!image)
      return Err{std::move(image).error()};
    blit(canvas, *image, w.rect.width(), w.rect.height(), int64_t{w.rect.left} - area.left,
         int64_t{w.rect.top} - area.top);
  }
  return canvas;
}

// One step without the pause handling of a locked PC.
SceneResult<std::optional<CapturedFrame>> step_once(WindowScene& scene,
                                                    std::chrono::nanoseconds wait) {
  auto layout = check_selected_area(scene);
  if (!layout)
    return Err{std::move(layout).error()};

  std::erase_if(scene.captures, [&](const auto& entry) {
    return std::none_of(layout->windows.begin(), layout->windows.end(), [&](const SceneWindow& w) {
      return w.window == entry.first && w.pid == entry.second.pid;
    });
  });

  bool changed = false;
  if (layout->windows != scene.windows || !scene.area || *scene.area != layout->area) {
    changed = true;
    scene.region.clear();
  }

  const SteadyTime now = platform::clock().steady_now();
  for (const SceneWindow& w : layout->windows) {
    auto at = scene.captures.find(w.window);
    if (at == scene.captures.end()) {
      SceneCapture entry{.requested_at = now, .pid = w.pid};
      if (auto started = start_capture_item_thread(w.window)) {
        entry.item_request.emplace(std::move(*started));
      } else {
        // No thread: the request finds its sender gone at its first look.
        auto [sender, receiver] = make_one_shot<CaptureItemResult>();
        entry.item_request.emplace(std::move(receiver));
      }
      scene.captures.emplace(w.window, std::move(entry));
      continue;
    }
    SceneCapture& entry = at->second;
    if (entry.item_request) {
      auto look = entry.item_request->try_take();
      if (std::holds_alternative<NothingYet>(look)) {
        if (now - entry.requested_at >= kSceneItemTimeout)
          return Err{fail("app window capture startup timeout")};
        continue;
      }
      if (std::holds_alternative<SenderGone>(look))
        return Err{fail("app window capture item worker ended")};
      auto& item = std::get<CaptureItemResult>(look);
      if (!item)
        return Err{std::move(item).error()};
      auto capture = start_window_capture_session(**item, *scene.device);
      if (!capture)
        return Err{std::move(capture).error()};
      entry.capture.emplace(std::move(*capture));
      entry.item_request.reset();
      continue;
    }
    if (entry.capture) {
      auto fresh = poll_window_frame(*entry.capture, *scene.device);
      if (!fresh)
        return Err{std::move(fresh).error()};
      changed = changed || *fresh;
      if (!entry.capture->copy_texture && now - entry.requested_at >= kSceneItemTimeout)
        return Err{fail("app window first image timeout")};
    }
  }

  const SceneWindow& main = layout->windows.front();
  auto main_entry = scene.captures.find(main.window);
  if (main_entry == scene.captures.end() || !has_image_of(main_entry->second, main.rect)) {
    if (!scene.mismatch_since)
      scene.mismatch_since = now;
    if (auto ok = check_window_capture_context(scene); !ok)
      return Err{std::move(ok).error()};
    scene.region.clear();
    idle_sleep(wait);
    return std::optional<CapturedFrame>{};
  }
  scene.mismatch_since.reset();

  if (!changed) {
    if (auto ok = check_window_capture_context(scene); !ok)
      return Err{std::move(ok).error()};
    if (scene.area)
      scene.region.set(*scene.area);
    idle_sleep(wait);
    return std::optional<CapturedFrame>{};
  }

  auto canvas = compose(scene, *layout);
  if (!canvas)
    return Err{std::move(canvas).error()};
  auto again = check_selected_area(scene);
  if (!again)
    return Err{std::move(again).error()};
  if (again->windows != layout->windows || again->area != layout->area) {
    scene.region.clear();
    return std::optional<CapturedFrame>{};
  }
  scene.windows = std::move(layout->windows);
  scene.area = layout->area;
  scene.region.set(layout->area);
  return std::optional<CapturedFrame>{std::move(*canvas)};
}

}  // namespace

Error pc_locked() {
  return fail(kPcLocked);
}

bool is_pc_locked(const Error& e) {
  const auto& chain = e.chain();
  return std::find(chain.begin(), chain.end(), kPcLocked) != chain.end();
}

bool is_capture_pause(const Error& e) {
  const auto& chain = e.chain();
  return is_pc_locked(e) ||
         std::find(chain.begin(), chain.end(), lock::kUacNotSupported) != chain.end();
}

SceneResult<void> check_window_capture_context(const WindowScene& scene) {
  return check_window_capture_context(scene.identity);
}

SceneResult<WindowScene> new_window_scene(WindowId main_window, CaptureRegion region) {
  auto session = interactive_session_of(platform::processes().self());
  if (!session)
    return Err{std::move(session).error()};
  auto device = platform::capture().open_device(std::nullopt);
  if (!device)
    return Err{capture_error("D3D11CreateDevice", device.error())};
  if (!*device)
    return Err{fail("no window device")};
  WindowScene scene;
  scene.device = std::move(*device);
  const auto facts = platform::desktop().facts(main_window);
  scene.identity = {main_window, facts ? facts->pid : 0, *session};
  scene.cover.test = make_app_window_test(main_window);
  scene.region = std::move(region);
  if (auto ok = check_window_capture_context(scene); !ok)
    return Err{std::move(ok).error()};
  return scene;
}

SceneResult<SceneLayout> check_selected_area(WindowScene& scene) {
  if (auto ok = check_window_capture_context(scene); !ok)
    return Err{std::move(ok).error()};
  auto& desktop = platform::desktop();
  const WindowId main = scene.identity.main_window;
  const auto frame = platform::window_frame_rect(main);
  if (!frame)
    return Err{fail("selected window not visible")};
  Rect bounds = desktop.virtual_screen();
  if (bounds.width() < 1 || bounds.height() < 1) {
    const auto monitor = desktop.monitor_of(main);
    const auto info = monitor ? desktop.monitor_info(*monitor) : std::nullopt;
    if (!info)
      return Err{fail("selected monitor gone")};
    bounds = info->rect;
  }
  std::vector<WindowAbove> above;
  for (const WindowAbove& w : windows_above_main(scene.cover, *frame, bounds)) {
    if (w.own)
      above.push_back(w);
  }
  if (above.size() > kMaxSceneWindowsAbove)
    return Err{fail("too many app windows for window-only capture")};

  SceneLayout layout;
  layout.windows.push_back({*frame, main, scene.identity.pid});
  for (auto w = above.rbegin(); w != above.rend(); ++w) {
    const auto facts = desktop.facts(w->window);
    const uint32_t pid = facts ? facts->pid : 0;
    auto session = interactive_session_of(pid);
    if (!session)
      return Err{std::move(session).error()};
    if (*session != scene.identity.session_id)
      return Err{fail("app window session changed")};
    layout.windows.push_back({w->frame, w->window, pid});
  }
  const std::vector<Rect> over = own_window_frames(above);
  const auto area =
      capture_area(scene.area_hold, *frame, over, bounds, platform::clock().steady_now());
  if (!area)
    return Err{fail("selected area not visible")};
  layout.area = *area;
  return layout;
}

SceneResult<std::optional<CapturedFrame>> window_scene_step(WindowScene& scene,
                                                            std::chrono::nanoseconds wait) {
  auto step = step_once(scene, wait);
  if (step)
    return step;
  scene.region.clear();
  if (!is_capture_pause(step.error()))
    return step;
  // Paused: everything is made again once the PC is unlocked or the prompt is gone.
  scene.captures.clear();
  scene.windows.clear();
  scene.area.reset();
  scene.area_hold = {};
  scene.mismatch_since.reset();
  idle_sleep(wait);
  return std::optional<CapturedFrame>{};
}

void set_shared_area(WindowScene& scene, CaptureRegion region) {
  region.set(scene.region.get());
  scene.region = std::move(region);
}

std::optional<std::chrono::nanoseconds> mismatch_duration(const WindowScene& scene) {
  if (!scene.mismatch_since)
    return std::nullopt;
  return platform::clock().steady_now() - *scene.mismatch_since;
}

void window_scene_thread(WindowId main_window,
                         std::shared_ptr<std::atomic<bool>> stop,
                         OneShotSender<SceneMessage> sender) {
  auto scene = new_window_scene(main_window, CaptureRegion{});
  if (!scene) {
    std::move(sender).send(Err{std::move(scene).error()});
    return;
  }
  auto& clock = platform::clock();
  const SteadyTime deadline = clock.steady_now() + kSceneFirstPictureLimit;
  for (;;) {
    if (stop->load()) {
      std::move(sender).send(Err{fail("no longer wanted")});
      return;
    }
    if (clock.steady_now() >= deadline) {
      std::move(sender).send(
          Err{Error(fmt::format("no first picture in {} s", kSceneFirstPictureLimit.count()))});
      return;
    }
    auto step = window_scene_step(*scene, kIdleSleep);
    if (!step) {
      std::move(sender).send(Err{std::move(step).error()});
      return;
    }
    if (*step) {
      std::move(sender).send(SceneReady{std::move(*scene), std::move(**step)});
      return;
    }
  }
}

Result<void, Error> start_window_scene_thread(WindowId main_window,
                                              std::shared_ptr<std::atomic<bool>> stop,
                                              OneShotSender<SceneMessage> sender) {
  try {
    // On a thread the process's end joins.
    runtime::start_process_thread(
        [main_window, stop = std::move(stop), sender = std::move(sender)]() mutable {
          // The kernel keeps 15 characters of a thread's name.
          pthread_setname_np(pthread_self(), std::string(kSceneThreadName).c_str());
          window_scene_thread(main_window, std::move(stop), std::move(sender));
        });
  } catch (const std::system_error& e) {
    return Err{Error(e.what())};
  }
  return {};
}

SceneResult<void> check_window_capture_context(const SceneIdentity& scene) {
  auto& sessions = platform::sessions();
  const uint32_t self = platform::processes().self();
  auto system = lock::token_identity(self);
  if (!system)
    return Err{std::move(system).error()};
  if (*system)
    return Err{fail("ordinary capture requires user")};

  const uint32_t console = sessions.console_session();
  if (console != scene.session_id)
    return Err{fail("window capture session changed")};
  auto own = sessions.session_of(self);
  if (!own)
    return Err{capture_error("ProcessIdToSessionId", own.error())};
  if (!lock::is_interactive_session(*own))
    return Err{fail(lock::kNotInteractive)};
  if (*own != console)
    return Err{fail("window capture session changed")};

  auto locked = lock::session_lock_state(console);
  if (!locked)
    return Err{std::move(locked).error()};
  if (*locked || check_input_desktop())
    return Err{pc_locked()};
  if (auto uac = lock::uac_prompt_present(console); !uac)
    return Err{std::move(uac).error()};

  {
    // Closed at the end of the block, whatever the answer.
    auto input = sessions.open_input_desktop(platform::win::kDesktopReadObjects);
    if (!input)
      return Err{capture_error("OpenInputDesktop", input.error())};
    auto units = (*input)->name_units();
    if (!units)
      return Err{capture_error("GetUserObjectInformationW", units.error())};
    if (units->substr(0, 64).find(u'\0') == std::u16string::npos)
      return Err{fail("invalid desktop name")};
    if (!ascii_iequal(desktop_name_from_units(*units), "Default"))
      return Err{fail("ordinary capture desktop changed")};
  }

  auto& desktop = platform::desktop();
  const auto facts =
      desktop.is_window(scene.main_window) ? desktop.facts(scene.main_window) : std::nullopt;
  if (!facts || facts->pid != scene.pid)
    return Err{fail("selected window identity changed")};
  auto window_session = lock::require_interactive_session(scene.pid);
  if (!window_session)
    return Err{std::move(window_session).error()};
  if (*window_session != console)
    return Err{fail("selected window identity changed")};
  return {};
}

}  // namespace kestrovan::media
