#include "platform/sim/sim_ui.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/services.h"
#include "platform/sim/faults.h"
#include "platform/sim/png.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {
namespace {

using namespace std::chrono_literals;

// How long an idle loop waits on the real clock between looks at the platform clock's timers.
constexpr auto ui_kIdleStep = 2ms;
// How long a send to another thread waits for its answer.
constexpr auto ui_kSendWait = 5s;

SysError ui_gone_window() {
  return SysError{win::kErrorInvalidWindowHandle, "Invalid window handle."};
}

std::string_view ui_kind_name(ControlKind k) {
  switch (k) {
    case ControlKind::Button:
      return "button";
    case ControlKind::Text:
      return "text";
    case ControlKind::Edit:
      return "edit";
    case ControlKind::Password:
      return "password";
  }
  return "text";
}

std::string_view ui_role_name(AccessibleRole r) {
  switch (r) {
    case AccessibleRole::Window:
      return "window";
    case AccessibleRole::Text:
      return "text";
    case AccessibleRole::Button:
      return "button";
  }
  return "window";
}

nlohmann::json ui_rect_json(const Rect& r) {
  return {r.left, r.top, r.right, r.bottom};
}

// Characters (not bytes) of a UTF-8 text.
size_t ui_char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;
  return n;
}

// Zeroes the whole buffer, also what lies past the end from earlier contents.
void ui_wipe_string(std::string& s) {
  s.resize(s.capacity());
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i)
    p[i] = 0;
  s.clear();
}

}  // namespace

SimUi::SimUi(std::filesystem::path root) : root_(std::move(root)) {}

SimUi::~SimUi() {
  commands_.reset();
  for (auto& [id, w] : windows_)
    if (w.kind == ControlKind::Edit || w.kind == ControlKind::Password)
      ui_wipe_string(w.text);
}

Outcome<void> SimUi::register_class(std::string_view cls, WindowProc proc) {
  std::lock_guard lock(mutex_);
  if (classes_.count(cls))
    return sys_error(win::kErrorClassAlreadyExists, "Class already exists.");
  classes_.emplace(std::string(cls), std::move(proc));
  return {};
}

Outcome<WindowId> SimUi::create_window(const WindowDesc& desc) {
  {
    std::lock_guard lock(mutex_);
    if (!commands_)
      commands_ = std::make_unique<UiCommandServer>(*this, root_);
  }
  std::lock_guard lock(mutex_);
  if (!classes_.count(desc.cls))
    return sys_error(1411, "Class does not exist.");
  WindowRecord r;
  r.thread = std::this_thread::get_id();
  r.cls = desc.cls;
  r.text = desc.title;
  r.rect = desc.rect;
  r.topmost = desc.topmost;
  r.popup = desc.popup;
  r.ex_style = desc.ex_style;
  r.alpha = desc.alpha;
  WindowId id = next_id_++;
  windows_.emplace(id, std::move(r));
  return id;
}

Outcome<WindowId> SimUi::create_control(WindowId parent,
                                        const ControlDesc& desc,
                                        ControlProc proc) {
  std::lock_guard lock(mutex_);
  auto p = windows_.find(parent);
  if (p == windows_.end())
    return Err{ui_gone_window()};
  WindowRecord r;
  r.thread = p->second.thread;
  r.cls = desc.kind == ControlKind::Button ? "BUTTON"
          : desc.kind == ControlKind::Text ? "STATIC"
                                           : "EDIT";
  r.kind = desc.kind;
  r.id = desc.id;
  r.text = desc.text;
  r.limit = desc.limit;
  r.tab_stop = desc.tab_stop;
  r.parent = parent;
  r.visible = true;
  r.control_proc = std::move(proc);
  WindowId id = next_id_++;
  windows_.emplace(id, std::move(r));
  return id;
}

void SimUi::destroy_locked_tree(WindowId w, std::vector<WindowId>& order) {
  order.push_back(w);
  for (auto& [id, r] : windows_)
    if (r.parent == w)
      destroy_locked_tree(id, order);
}

Outcome<void> SimUi::destroy(WindowId w) {
  std::vector<WindowId> order;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(w);
    if (it == windows_.end())
      return Err{ui_gone_window()};
    if (it->second.thread != std::this_thread::get_id())
      return sys_error(5, "Access is denied.");
    if (it->second.destroying)
      return {};
    destroy_locked_tree(w, order);
    for (WindowId id : order)
      windows_[id].destroying = true;
  }
  // The window hears WM_DESTROY first, then its children, as on the desktop.
  for (WindowId id : order)
    call_proc(id, win::kWmDestroy, 0, 0);
  std::lock_guard lock(mutex_);
  for (WindowId id : order) {
    auto it = windows_.find(id);
    if (it == windows_.end())
      continue;
    if (it->second.kind == ControlKind::Edit || it->second.kind == ControlKind::Password)
      ui_wipe_string(it->second.text);
    auto& q = queue_locked(it->second.thread);
    if (q.focus == id)
      q.focus.reset();
    windows_.erase(it);
    if (foreground_ == id)
      foreground_.reset();
  }
  changed_.notify_all();
  return {};
}

bool SimUi::is_window(WindowId w) {
  std::lock_guard lock(mutex_);
  return windows_.count(w) != 0;
}

Outcome<void> SimUi::set_text(WindowId w, std::string_view text) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return Err{ui_gone_window()};
  if (it->second.kind == ControlKind::Edit || it->second.kind == ControlKind::Password)
    ui_wipe_string(it->second.text);
  it->second.text.assign(text);
  return {};
}

std::optional<std::string> SimUi::text(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return std::nullopt;
  return it->second.text;
}

Outcome<void> SimUi::enable(WindowId w, bool on) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return Err{ui_gone_window()};
  it->second.enabled = on;
  return {};
}

bool SimUi::is_enabled(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  return it != windows_.end() && it->second.enabled;
}

Outcome<void> SimUi::focus(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return Err{ui_gone_window()};
  queue_locked(it->second.thread).focus = w;
  return {};
}

std::optional<WindowId> SimUi::focused() {
  std::lock_guard lock(mutex_);
  auto f = queue_locked(std::this_thread::get_id()).focus;
  if (f && !windows_.count(*f))
    return std::nullopt;
  return f;
}

Outcome<void> SimUi::move(WindowId w, const Rect& r) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return Err{ui_gone_window()};
  it->second.rect = r;
  return {};
}

std::optional<Rect> SimUi::rect_of(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return std::nullopt;
  return it->second.rect;
}

Outcome<void> SimUi::show(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return Err{ui_gone_window()};
  it->second.visible = true;
  return {};
}

Outcome<void> SimUi::set_topmost(WindowId w, bool on) {
  const WindowId front = on ? platform::desktop().foreground() : 0;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return Err{ui_gone_window()};
  it->second.topmost = on;
  if (on)
    it->second.raised_over = front;
  return {};
}

std::optional<WindowId> SimUi::foreground() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

Outcome<void> SimUi::hide(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return Err{ui_gone_window()};
  it->second.visible = false;
  return {};
}

bool SimUi::below(WindowId mine, WindowId other) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(mine);
  return it != windows_.end() && other != 0 && it->second.raised_over != other;
}

Outcome<void> SimUi::exclude_from_capture(WindowId w) {
  if (auto fault = take_fault(root_, "ui.exclude_capture"); fault && fault->error)
    return sys_error(*fault->error, "SetWindowDisplayAffinity failed.");
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return Err{ui_gone_window()};
  it->second.affinity = win::kWdaExcludeFromCapture;
  return {};
}

Outcome<uint32_t> SimUi::display_affinity(WindowId w) {
  if (auto fault = take_fault(root_, "ui.affinity")) {
    if (fault->error)
      return sys_error(*fault->error, "GetWindowDisplayAffinity failed.");
    if (fault->fields.contains("value") && fault->fields["value"].is_number_integer())
      return static_cast<uint32_t>(fault->fields["value"].get<int64_t>());
  }
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return Err{ui_gone_window()};
  return it->second.affinity;
}

Outcome<void> SimUi::set_foreground(WindowId w) {
  std::lock_guard lock(mutex_);
  if (!windows_.count(w))
    return Err{ui_gone_window()};
  foreground_ = w;
  return {};
}

std::optional<WindowId> SimUi::parent_of(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end() || it->second.parent == 0)
    return std::nullopt;
  return it->second.parent;
}

std::vector<WindowId> SimUi::children(WindowId w) {
  std::lock_guard lock(mutex_);
  std::vector<WindowId> out;
  for (auto& [id, r] : windows_)
    if (r.parent == w)
      out.push_back(id);
  return out;
}

std::optional<int32_t> SimUi::control_id(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end() || !it->second.kind)
    return std::nullopt;
  return it->second.id;
}

Outcome<void> SimUi::post(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return Err{ui_gone_window()};
  queue_locked(it->second.thread).posted.push_back({w, message, wparam, lparam});
  changed_.notify_all();
  return {};
}

int64_t SimUi::send(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam) {
  std::shared_ptr<Sent> sent;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(w);
    if (it == windows_.end())
      return 0;
    if (it->second.thread != std::this_thread::get_id()) {
      sent = std::make_shared<Sent>();
      sent->message = {w, message, wparam, lparam};
      queue_locked(it->second.thread).sent.push_back(sent);
      changed_.notify_all();
    }
  }
  if (!sent)
    return call_proc(w, message, wparam, lparam);
  auto reply = sent->reply.get_future();
  if (reply.wait_for(ui_kSendWait) != std::future_status::ready)
    return 0;
  return reply.get();
}

Outcome<void> SimUi::set_timer(WindowId w, uint32_t id, uint32_t period_ms) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return Err{ui_gone_window()};
  it->second.timers[id] = {period_ms,
                           platform::clock().steady_now() + std::chrono::milliseconds(period_ms)};
  changed_.notify_all();
  return {};
}

void SimUi::kill_timer(WindowId w, uint32_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(w); it != windows_.end())
    it->second.timers.erase(id);
}

int64_t SimUi::call_proc(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam) {
  ControlProc control_proc;
  WindowProc window_proc;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(w);
    if (it == windows_.end())
      return 0;
    if (it->second.kind) {
      control_proc = it->second.control_proc;
    } else if (auto c = classes_.find(it->second.cls); c != classes_.end()) {
      window_proc = c->second;
    }
  }
  if (control_proc) {
    if (auto answer = control_proc(w, message, wparam, lparam))
      return *answer;
    return default_proc(w, message, wparam, lparam);
  }
  if (window_proc)
    return window_proc(w, message, wparam, lparam);
  return default_proc(w, message, wparam, lparam);
}

int64_t SimUi::default_proc(WindowId w, uint32_t message, uint64_t, int64_t) {
  if (message == win::kWmClose) {
    (void)destroy(w);
    return 0;
  }
  if (message == win::kBmClick) {
    WindowId parent = 0;
    int32_t id = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(w);
      if (it == windows_.end() || it->second.kind != ControlKind::Button || !it->second.enabled)
        return 0;
      parent = it->second.parent;
      id = it->second.id;
    }
    return send(parent, win::kWmCommand, static_cast<uint32_t>(id), static_cast<int64_t>(w));
  }
  return 0;
}

bool SimUi::next_message(UiMessage& out, bool wait) {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  for (;;) {
    auto& q = queue_locked(me);
    if (!q.sent.empty()) {
      auto sent = q.sent.front();
      q.sent.pop_front();
      lock.unlock();
      sent->reply.set_value(call_proc(sent->message.window, sent->message.message,
                                      sent->message.wparam, sent->message.lparam));
      lock.lock();
      continue;
    }
    if (!q.posted.empty()) {
      out = q.posted.front();
      q.posted.pop_front();
      return true;
    }
    if (q.quit_code) {
      out = {0, win::kWmQuit, static_cast<uint64_t>(static_cast<uint32_t>(*q.quit_code)), 0};
      q.quit_code.reset();
      return true;
    }
    const auto now = platform::clock().steady_now();
    for (auto& [id, r] : windows_) {
      if (r.thread != me)
        continue;
      for (auto& [timer_id, t] : r.timers) {
        if (t.due <= now) {
          t.due = now + std::chrono::milliseconds(t.period_ms);
          out = {id, win::kWmTimer, timer_id, 0};
          return true;
        }
      }
    }
    if (!wait)
      return false;
    changed_.wait_for(lock, ui_kIdleStep);
  }
}

bool SimUi::get_message(UiMessage& out) {
  next_message(out, true);
  return out.message != win::kWmQuit;
}

bool SimUi::peek_message(UiMessage& out) {
  return next_message(out, false);
}

int64_t SimUi::dispatch(const UiMessage& m) {
  if (m.window == 0)
    return 0;
  return call_proc(m.window, m.message, m.wparam, m.lparam);
}

bool SimUi::dialog_message(WindowId dialog, const UiMessage& m) {
  if (m.message != win::kWmKeyDown || m.wparam != win::kVkTab)
    return false;
  std::lock_guard lock(mutex_);
  std::vector<WindowId> stops;
  for (auto& [id, r] : windows_)
    if (r.parent == dialog && r.tab_stop && r.enabled && r.visible)
      stops.push_back(id);
  if (stops.empty())
    return true;
  auto& q = queue_locked(std::this_thread::get_id());
  size_t next = 0;
  for (size_t i = 0; i < stops.size(); ++i)
    if (q.focus == stops[i])
      next = (i + 1) % stops.size();
  q.focus = stops[next];
  return true;
}

void SimUi::quit(int32_t code) {
  std::lock_guard lock(mutex_);
  queue_locked(std::this_thread::get_id()).quit_code = code;
  changed_.notify_all();
}

bool SimUi::pump_until(const std::function<bool()>& done, SteadyTime deadline) {
  while (!done()) {
    if (platform::clock().steady_now() >= deadline)
      return done();
    UiMessage m;
    if (!next_message(m, false)) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, ui_kIdleStep);
      continue;
    }
    if (m.message == win::kWmQuit) {
      quit(static_cast<int32_t>(m.wparam));
      return done();
    }
    dispatch(m);
  }
  return true;
}

uint32_t SimUi::register_message(std::string_view name) {
  std::lock_guard lock(mutex_);
  // RegisterWindowMessage numbers lie in 0xC000..0xFFFF; the same name gives the same number in
  // every process, so it comes from the name.
  uint32_t h = 2166136261u;
  for (unsigned char c : name)
    h = (h ^ c) * 16777619u;
  uint32_t number = 0xC000 + h % 0x4000;
  messages_.emplace(std::string(name), number);
  return number;
}

void SimUi::present(WindowId w, const RgbaImage& picture) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(w); it != windows_.end()) {
    it->second.picture = picture;
    it->second.presented.push_back(
        {0, 0, static_cast<int32_t>(picture.width), static_cast<int32_t>(picture.height)});
  }
}

void SimUi::present_region(WindowId w, const RgbaImage& picture, const Rect& region) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return;
  auto& shown = it->second.picture;
  if (!shown || shown->width != picture.width || shown->height != picture.height) {
    shown = picture;
  } else {
    const int64_t left = std::max<int64_t>(region.left, 0);
    const int64_t top = std::max<int64_t>(region.top, 0);
    const int64_t right = std::min<int64_t>(region.right, picture.width);
    const int64_t bottom = std::min<int64_t>(region.bottom, picture.height);
    for (int64_t y = top; y < bottom; ++y) {
      const size_t from = (static_cast<size_t>(y) * picture.width + static_cast<size_t>(left)) * 4;
      const size_t to = (static_cast<size_t>(y) * picture.width + static_cast<size_t>(right)) * 4;
      if (right > left)
        std::copy(picture.rgba.begin() + static_cast<std::ptrdiff_t>(from),
                  picture.rgba.begin() + static_cast<std::ptrdiff_t>(to),
                  shown->rgba.begin() + static_cast<std::ptrdiff_t>(from));
    }
  }
  it->second.presented.push_back(region);
}

std::vector<Rect> SimUi::presented_regions(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  return it == windows_.end() ? std::vector<Rect>{} : it->second.presented;
}

void SimUi::forget_presented(WindowId w) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(w); it != windows_.end())
    it->second.presented.clear();
}

std::optional<WindowDesc> SimUi::desc_of(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return std::nullopt;
  return WindowDesc{.cls = it->second.cls,
                    .title = it->second.text,
                    .rect = it->second.rect,
                    .topmost = it->second.topmost,
                    .popup = it->second.popup,
                    .ex_style = it->second.ex_style,
                    .alpha = it->second.alpha};
}

uint32_t SimUi::dpi_of(WindowId) {
  return dpi_;
}

std::optional<Rect> SimUi::work_area_under_cursor() {
  auto monitors = platform::desktop().monitors();
  if (monitors.empty())
    return std::nullopt;
  if (auto cursor = platform::desktop().cursor())
    for (const auto& m : monitors)
      if (m.rect.contains(cursor.value().x, cursor.value().y))
        return m.work;
  for (const auto& m : monitors)
    if (m.primary)
      return m.work;
  return monitors.front().work;
}

std::optional<Rect> SimUi::work_area_of(const Rect& r) {
  auto monitors = platform::desktop().monitors();
  if (monitors.empty())
    return std::nullopt;
  const int64_t cx = (int64_t{r.left} + r.right) / 2;
  const int64_t cy = (int64_t{r.top} + r.bottom) / 2;
  const Monitor* best = &monitors.front();
  int64_t best_distance = INT64_MAX;
  for (const auto& m : monitors) {
    const int64_t dx = std::max<int64_t>({m.rect.left - cx, 0, cx - (m.rect.right - 1)});
    const int64_t dy = std::max<int64_t>({m.rect.top - cy, 0, cy - (m.rect.bottom - 1)});
    if (dx + dy < best_distance) {
      best_distance = dx + dy;
      best = &m;
    }
  }
  return best->work;
}

std::pair<int32_t, int32_t> SimUi::frame_size(uint32_t dpi) {
  // A fixed border of 3 px on each side and a caption of 23 px at 96 DPI, scaled.
  const auto scaled = [dpi](int32_t v) {
    return static_cast<int32_t>((int64_t{v} * dpi + 48) / 96);
  };
  return {2 * scaled(3), scaled(23) + 2 * scaled(3)};
}

void SimUi::return_element(WindowId w, std::shared_ptr<AccessibleProvider> provider) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(w); it != windows_.end())
    it->second.element = std::move(provider);
}

void SimUi::disconnect_element(const std::shared_ptr<AccessibleProvider>& provider) {
  std::lock_guard lock(mutex_);
  for (auto& [id, r] : windows_)
    if (r.element == provider)
      r.element.reset();
}

bool SimUi::click(WindowId control) {
  WindowId parent = 0;
  int32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(control);
    if (it == windows_.end() || it->second.kind != ControlKind::Button || !it->second.enabled)
      return false;
    parent = it->second.parent;
    id = it->second.id;
    queue_locked(it->second.thread).focus = control;
  }
  return post(parent, win::kWmCommand, static_cast<uint32_t>(id), static_cast<int64_t>(control))
      .ok();
}

bool SimUi::key(WindowId window, uint32_t vk) {
  WindowId target = window;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end())
      return false;
    auto f = queue_locked(it->second.thread).focus;
    if (f && windows_.count(*f))
      target = *f;
  }
  return post(target, win::kWmKeyDown, vk, 0).ok();
}

bool SimUi::type(WindowId control, std::string& text) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(control);
  bool typed = false;
  if (it != windows_.end() && it->second.enabled &&
      (it->second.kind == ControlKind::Edit || it->second.kind == ControlKind::Password)) {
    auto& r = it->second;
    for (size_t i = 0; i < text.size();) {
      size_t len = 1;
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80)
        ++len;
      if (r.limit != 0 && ui_char_count(r.text) >= r.limit)
        break;
      r.text.append(text, i, len);
      i += len;
    }
    typed = true;
  }
  ui_wipe_string(text);
  return typed;
}

std::optional<WindowId> SimUi::focus_in(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end())
    return std::nullopt;
  auto f = queue_locked(it->second.thread).focus;
  if (f && !windows_.count(*f))
    return std::nullopt;
  return f;
}

std::vector<WindowId> SimUi::top_level_windows() {
  std::lock_guard lock(mutex_);
  std::vector<WindowId> out;
  for (auto& [id, r] : windows_)
    if (!r.kind)
      out.push_back(id);
  return out;
}

std::vector<WindowId> SimUi::windows_of_class(std::string_view cls) {
  std::lock_guard lock(mutex_);
  std::vector<WindowId> out;
  for (auto& [id, r] : windows_)
    if (!r.kind && r.cls == cls)
      out.push_back(id);
  return out;
}

std::optional<WindowId> SimUi::control(WindowId window, int32_t id) {
  std::lock_guard lock(mutex_);
  for (auto& [cid, r] : windows_)
    if (r.parent == window && r.kind && r.id == id)
      return cid;
  return std::nullopt;
}

std::shared_ptr<AccessibleProvider> SimUi::element_of(WindowId w) {
  if (send(w, win::kWmGetObject, 0, win::kUiaRootObjectId) == 0)
    return nullptr;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  return it == windows_.end() ? nullptr : it->second.element;
}

std::vector<std::shared_ptr<AccessibleProvider>> SimUi::accessible_tree(WindowId window) {
  std::vector<std::shared_ptr<AccessibleProvider>> out;
  if (auto e = element_of(window))
    out.push_back(e);
  for (WindowId c : children(window))
    if (auto e = element_of(c))
      out.push_back(e);
  return out;
}

Outcome<void> SimUi::invoke(WindowId window, std::string_view name) {
  for (const auto& e : accessible_tree(window)) {
    auto n = e->name();
    if (n && n.value() == name)
      return e->invoke();
  }
  return sys_error(win::kUiaElementNotAvailable, "no element of that name");
}

std::optional<RgbaImage> SimUi::last_picture(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  if (it == windows_.end())
    return std::nullopt;
  return it->second.picture;
}

Outcome<void> SimUi::write_picture(WindowId w, const std::filesystem::path& path) {
  std::optional<RgbaImage> picture;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(w);
    if (it == windows_.end())
      return Err{ui_gone_window()};
    picture = it->second.picture;
  }
  if (!picture)
    return sys_error(win::kFileNotFound, "the window has presented nothing");
  return write_png(path, *picture);
}

bool SimUi::is_topmost(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  return it != windows_.end() && it->second.topmost;
}

bool SimUi::is_visible(WindowId w) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(w);
  return it != windows_.end() && it->second.visible;
}

void SimUi::write_snapshot() {
  std::vector<std::pair<WindowId, std::vector<std::shared_ptr<AccessibleProvider>>>> trees;
  for (auto& w : [&] {
         std::lock_guard lock(mutex_);
         std::vector<WindowId> tops;
         for (auto& [id, r] : windows_)
           if (!r.kind)
             tops.push_back(id);
         return tops;
       }())
    trees.emplace_back(w, accessible_tree(w));
  nlohmann::json doc;
  doc["windows"] = nlohmann::json::array();
  std::lock_guard lock(mutex_);
  for (auto& [w, tree] : trees) {
    auto it = windows_.find(w);
    if (it == windows_.end())
      continue;
    nlohmann::json jw{{"handle", w},
                      {"class", it->second.cls},
                      {"title", it->second.text},
                      {"rect", ui_rect_json(it->second.rect)},
                      {"topmost", it->second.topmost},
                      {"visible", it->second.visible},
                      {"affinity", it->second.affinity}};
    jw["controls"] = nlohmann::json::array();
    for (auto& [cid, r] : windows_) {
      if (r.parent != w || !r.kind)
        continue;
      const bool masked = r.kind == ControlKind::Password;
      jw["controls"].push_back({{"id", r.id},
                                {"kind", ui_kind_name(*r.kind)},
                                {"text", masked ? std::string(ui_char_count(r.text), '*') : r.text},
                                {"enabled", r.enabled},
                                {"focused", queues_[r.thread].focus == cid},
                                {"rect", ui_rect_json(r.rect)}});
    }
    jw["accessible"] = nlohmann::json::array();
    for (const auto& e : tree) {
      auto name = e->name();
      auto role = e->role();
      if (name && role)
        jw["accessible"].push_back({{"name", name.value()}, {"role", ui_role_name(role.value())}});
    }
    doc["windows"].push_back(std::move(jw));
  }
  doc["tray"] = tray_snapshot_locked();
  write_json_file(root_ / "ui" / (std::to_string(::getpid()) + ".json"), doc);
}

}  // namespace kestrovan::platform::sim
