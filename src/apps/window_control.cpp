// The window control thread: its start checks, its hooks and timer, its message loop, the
// dispatch of window events, and the session's handle (start, viewport posts, hand-over, stop).
#include "apps/window_control.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "apps/console_helper.h"
#include "apps/window_control_state.h"
#include "apps/window_records.h"
#include "base/log.h"
#include "media/bring_to_front.h"
#include "media/input_desktop.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/window_queries.h"
#include "runtime/blocking.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using platform::WindowId;
namespace win = platform::win;

constexpr char kTarget[] = "kestrovan_streamer::apps";
constexpr char kThreadName[] = "window-control";
constexpr auto kTimerPeriod = 500ms;
// How often the loop delivers the hooks' events when no message wakes it.
constexpr auto kEventPoll = 20ms;
// How long a stop waits for the thread before leaving it to end on its own.
constexpr auto kStopWait = 3s;
// How many owners are followed up from a window to tell whether it belongs to the app.
constexpr int kOwnerChainLimit = 8;
// How old the process tree must be before a window of an unknown process rebuilds it.
constexpr auto kProcessTreeAge = 500ms;
// Failed front retries are tried again on this many timer steps.
constexpr uint8_t kFrontRetries = 4;
// ERROR_INVALID_THREAD_ID: PostThreadMessage to a thread without a queue.
constexpr int32_t kInvalidThreadId = 1444;

// The thread's answer to its starter.
struct StartupAnswer {
  std::optional<WindowControlError> error;
  std::optional<DesktopSwitch> desktop_switch;
  uint32_t thread_id = 0;
  std::optional<WindowRecord> as_found;
};

// Thread-local: the state, the event queue and the busy flag that keeps handlers from nesting.
thread_local std::unique_ptr<WindowState> t_state;
thread_local std::deque<std::pair<uint32_t, WindowId>> t_events;
thread_local bool t_busy = false;

std::string rect_or_none(const std::optional<Rect>& r) {
  return r ? rect_text(*r) : std::string("none");
}

// The app's process and every descendant, from one snapshot. A child that started before its
// parent names a parent whose id was reused: it is not a descendant.
std::set<uint32_t> process_tree_of(uint32_t pid) {
  const auto list = platform::processes().list_processes();
  std::map<uint32_t, uint64_t> started;
  std::multimap<uint32_t, const platform::ProcessEntry*> children;
  for (const auto& p : list) {
    started[p.pid] = p.start_time;
    if (p.pid != 0 && p.parent != p.pid)
      children.emplace(p.parent, &p);
  }
  std::set<uint32_t> tree{pid};
  std::deque<uint32_t> next{pid};
  while (!next.empty()) {
    const uint32_t at = next.front();
    next.pop_front();
    const uint64_t at_start = started.contains(at) ? started[at] : 0;
    for (auto [it, end] = children.equal_range(at); it != end; ++it) {
      const auto& child = *it->second;
      if (at_start != 0 && child.start_time != 0 && child.start_time < at_start)
        continue;
      if (tree.insert(child.pid).second)
        next.push_back(child.pid);
    }
  }
  return tree;
}

void win_event_proc(const platform::WindowEvent& e);

// The four hook ranges of the app's own process, for `pid`; the hooks that could be installed.
std::vector<std::unique_ptr<platform::EventHook>> process_hooks(uint32_t pid) {
  struct Range {
    uint32_t first, last;
  };
  constexpr Range kAppRanges[] = {
      {win::kEventSystemMoveSizeStart, win::kEventSystemMoveSizeEnd},
      {win::kEventSystemMinimizeStart, win::kEventSystemMinimizeStart},
      {win::kEventObjectDestroy, win::kEventObjectShow},
      {win::kEventObjectLocationChange, win::kEventObjectLocationChange},
  };
  std::vector<std::unique_ptr<platform::EventHook>> hooks;
  for (const Range& r : kAppRanges) {
    auto hook = platform::window_events().subscribe(r.first, r.last, {.pid = pid}, win_event_proc);
    if (!hook)
      return {};
    hooks.push_back(std::move(hook).value());
  }
  return hooks;
}

}  // namespace

bool window_owner_chain(WindowState& s, WindowId w) {
  if (w == s.main)
    return true;
  auto& desktop = platform::desktop();
  const uint32_t pid = platform::window_process_id(w);
  bool belongs = pid != 0 && s.process_tree.contains(pid);
  WindowId at = w;
  for (int i = 0; !belongs && i < kOwnerChainLimit; ++i) {
    const auto f = desktop.facts(at);
    if (!f || f->owner == 0)
      break;
    at = f->owner;
    if (at == s.main || s.process_tree.contains(platform::window_process_id(at)))
      belongs = true;
  }
  if (!belongs) {
    const auto now = platform::clock().steady_now();
    if (now - s.process_tree_built < kProcessTreeAge)
      return false;
    s.process_tree = process_tree_of(s.pid);
    s.process_tree_built = now;
    if (pid == 0 || !s.process_tree.contains(pid))
      return false;
    KLOG_DEBUG(kTarget, fmt::format("window {} belongs to helper process {}", platform::window_hex(w), pid));
  }
  if (pid != 0 && s.watched.insert(pid).second) {
    KLOG_DEBUG(kTarget, fmt::format("watching windows of process {}", pid));
    for (auto& hook : process_hooks(pid))
      s.hooks.push_back(std::move(hook));
  }
  return true;
}

namespace {

void on_window_event(WindowState& s, uint32_t event, WindowId w) {
  if (s.main_gone)
    return;
  const bool main = w == s.main;
  KLOG_TRACE(kTarget, fmt::format("win event {:#06x} for {}{}", event, platform::window_hex(w), main ? " (main)" : ""));
  if (!window_owner_chain(s, w))
    return;
  switch (event) {
    case win::kEventSystemMoveSizeStart:
      s.dragging.insert(w);
      if (main)
        s.drag_start = platform::window_frame_rect(w);
      break;
    case win::kEventSystemMoveSizeEnd:
      s.dragging.erase(w);
      if (!main) {
        contain_window(s, w);
        break;
      }
      {
        const auto frame = platform::window_frame_rect(w);
        if (frame) {
          s.min_size.width = std::min<int32_t>(s.min_size.width, static_cast<int32_t>(frame->width()));
          s.min_size.height =
              std::min<int32_t>(s.min_size.height, static_cast<int32_t>(frame->height()));
        }
        s.last_fit.reset();
        const uint8_t code =
            s.drag_start && frame ? drag_edge(*s.drag_start, *frame) : uint8_t{kDragNone};
        s.drag_start.reset();
        refit_app_window(s, code);
      }
      break;
    case win::kEventSystemMinimizeStart:
      if (main && !keep_reason_now(s.never_resize, placement_facts(w), s.base_keep)) {
        s.set_changed();
        platform::desktop().show(w, win::kSwRestore);
      }
      break;
    case win::kEventObjectDestroy:
      if (main) {
        s.main_gone = true;
        s.send(WindowEvent::MainWindowGone);
      }
      break;
    case win::kEventObjectShow:
      if (!main)
        contain_window(s, w);
      break;
    case win::kEventObjectLocationChange:
      if (s.dragging.contains(w))
        break;
      if (!main) {
        contain_window(s, w);
        break;
      }
      if (log::enabled(log::Level::Debug, kTarget)) {
        std::string since;
        if (s.last_fit) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
              platform::clock().steady_now() - *s.last_fit);
          since = fmt::format("; {} ms after asking for {}x{}", ms.count(), s.last_asked.width(),
                              s.last_asked.height());
        }
        const auto f = platform::desktop().facts(w);
        KLOG_DEBUG(kTarget,
                   fmt::format("main window moved: visible {} outer {} zoomed {}{}",
                               rect_or_none(platform::window_frame_rect(w)),
                               rect_or_none(platform::desktop().window_rect(w)),
                               f && f->placement == platform::Placement::Maximized, since));
      }
      refit_app_window(s, kDragNone);
      break;
    default:
      break;
  }
}

// Hands queued events to the handler one at a time, in arrival order; events that arrive while
// a handler runs wait for it.
void drain_events() {
  while (!t_events.empty() && t_state) {
    const auto [event, w] = t_events.front();
    t_events.pop_front();
    on_window_event(*t_state, event, w);
  }
}

void win_event_proc(const platform::WindowEvent& e) {
  if (e.window == 0)
    return;
  t_events.emplace_back(e.event, e.window);
  if (t_busy)
    return;
  t_busy = true;
  drain_events();
  t_busy = false;
}

void apply_viewport(WindowState& s, const protocol::Viewport& v) {
  const protocol::Viewport before = s.viewport;
  s.aspect = viewer_aspect(v.width, v.height);
  s.viewport = v;
  s.kept.reset();
  s.min_size = {};
  s.max_size = {};
  s.last_fit.reset();
  fit_window_now(s);
  if (v.width != before.width || v.height != before.height) {
    const auto frame = platform::window_frame_rect(s.main);
    KLOG_INFO(kTarget,
              fmt::format("the viewer's screen is now {}x{} ({}): the window is {}x{}{}", v.width,
                          v.height, v.height < v.width ? "landscape" : "portrait",
                          frame ? frame->width() : 0, frame ? frame->height() : 0,
                          s.applied_keep ? ", kept at its own size" : ""));
  }
  s.send(WindowEvent::ViewportApplied);
}

// Installs the five hooks: four on the app's process, one on window shows of every process.
std::optional<WindowControlError> install_hooks(WindowState& s) {
  s.hooks = process_hooks(s.pid);
  if (s.hooks.empty())
    return WindowControlError{WindowControlError::Kind::Failed, Error("SetWinEventHook failed")};
  auto& events = platform::window_events();
  auto shows = events.subscribe(win::kEventObjectShow, win::kEventObjectShow,
                                {.pid = std::nullopt, .skip_own_process = true}, win_event_proc);
  if (!shows) {
    s.hooks.clear();
    return WindowControlError{WindowControlError::Kind::Failed,
                              Error("SetWinEventHook failed for window shows")};
  }
  s.hooks.push_back(std::move(shows).value());
  return std::nullopt;
}

struct ThreadStart {
  WindowId window = 0;
  WindowControlOptions options;
  std::shared_ptr<ControlShared> shared;
  std::shared_ptr<std::atomic<bool>> changed;
  WindowEventSender events;
  std::promise<StartupAnswer> answer;
};

void close_queue(ControlShared& shared) {
  std::lock_guard lock(shared.queue_mutex);
  shared.queue_open = false;
  shared.messages.clear();
}

void message_loop(ControlShared& shared) {
  auto& clock = platform::clock();
  auto next_timer = clock.steady_now() + kTimerPeriod;
  while (true) {
    std::deque<uint32_t> messages;
    {
      std::unique_lock lock(shared.queue_mutex);
      shared.queue_changed.wait_for(lock, kEventPoll, [&] { return !shared.messages.empty(); });
      messages.swap(shared.messages);
    }
    if (clock.steady_now() >= next_timer) {
      messages.push_back(kWmTimer);
      next_timer = clock.steady_now() + kTimerPeriod;
    }
    for (const uint32_t m : messages) {
      if (m == kWmQuit)
        return;
      if (m == kViewportMessage) {
        protocol::Viewport v;
        {
          std::lock_guard lock(shared.viewport_mutex);
          v = shared.viewport;
        }
        if (!t_busy && t_state) {
          t_busy = true;
          apply_viewport(*t_state, v);
          drain_events();
          t_busy = false;
        }
      } else if (m == kWmTimer && !t_busy && t_state) {
        t_busy = true;
        fit_settled_window(*t_state);
        drain_events();
        t_busy = false;
      }
    }
    // The hooks' callbacks run here, on this thread, inside its loop.
    if (t_state) {
      for (auto& hook : t_state->hooks)
        hook->dispatch_pending();
    }
  }
}

void control_thread(std::unique_ptr<ThreadStart> start) {
  pthread_setname_np(pthread_self(), kThreadName);
  const WindowId w = start->window;
  auto& desktop = platform::desktop();
  ControlShared& shared = *start->shared;
  std::unique_ptr<ConsoleHelper> helper;
  auto finish = [&] {
    end_console_helper(std::move(helper));
    close_queue(shared);
    std::lock_guard lock(shared.queue_mutex);
    shared.thread_ended = true;
    shared.queue_changed.notify_all();
  };
  auto refuse = [&](WindowControlError error) {
    start->answer.set_value(StartupAnswer{.error = std::move(error)});
    finish();
  };

  const uint32_t pid = platform::window_process_id(w);
  const auto facts = desktop.facts(w);
  std::optional<Rect> shown_at;
  if (facts && facts->placement == platform::Placement::Normal)
    shown_at = platform::window_frame_rect(w);
  std::optional<WindowRecord> as_found;
  if (auto placement = desktop.placement(w)) {
    as_found = WindowRecord{start->changed, w, shown_at, placement};
    KLOG_INFO(kTarget, fmt::format("the window as found, before it is fitted (put back at the end): "
                                   "{} (show command {}, normal position {})",
                                   rect_or_none(shown_at),
                                   placement->placement == platform::Placement::Maximized ? 3
                                   : placement->placement == platform::Placement::Minimized ? 2
                                                                                           : 1,
                                   rect_text(placement->normal)));
  }

  if (platform::is_conhost_window(w) && !quickedit_kept(std::getenv("KESTROVAN_KEEP_QUICKEDIT"))) {
    auto started = start_console_quickedit_helper(pid);
    if (started) {
      helper = std::move(started).value();
      KLOG_INFO(kTarget, "console: QuickEdit off for the session", {"pid", pid});
    } else {
      KLOG_WARN(kTarget,
                fmt::format("console: could not turn QuickEdit off: {}", started.error().joined()));
    }
  }

  // The queue exists before the thread's id is handed out, so no posted viewport is lost.
  {
    std::lock_guard lock(shared.queue_mutex);
    shared.queue_open = true;
  }

  std::optional<DesktopSwitch> desktop_switch;
  if (media::check_input_desktop()) {
    if (!start->options.lock_view) {
      KLOG_WARN(kTarget, "the PC is locked; the app behind its lock screen cannot be used");
      return refuse({WindowControlError::Kind::PcLocked, Error("the PC is locked")});
    }
  } else {
    const auto fetch = ensure_app_on_this_desktop(w, kAllDesktopWays);
    if (fetch.outcome == kDesktopFetchFailed) {
      return refuse({WindowControlError::Kind::AppOnOtherDesktop,
                     Error("the app is on another virtual desktop and could not be brought to "
                           "this one")});
    }
    desktop_switch = fetch.desktop_switch;
  }

  auto state = std::make_unique<WindowState>();
  state->shared = start->shared;
  state->changed = start->changed;
  state->events = start->events;
  state->base_keep = start->options.base_keep_reason;
  state->main = w;
  state->pid = pid;
  state->watched = {pid};
  state->never_resize = start->options.never_resize;
  if (auto error = install_hooks(*state))
    return refuse(std::move(*error));

  {
    std::lock_guard lock(shared.viewport_mutex);
    state->viewport = shared.viewport;
  }
  state->aspect = viewer_aspect(state->viewport.width, state->viewport.height);
  const auto wait = start->options.settle_wait;
  if (wait > std::chrono::nanoseconds::zero()) {
    const auto now = platform::clock().steady_now();
    if (platform::SteadyTime::max() - now > wait) {
      state->settle_deadline = now + std::chrono::duration_cast<platform::SteadyTime::duration>(wait);
      KLOG_INFO(kTarget, fmt::format("a window another program just opened: waiting {:.1f}s for it "
                                     "to settle before fitting it",
                                     std::chrono::duration<double>(wait).count()));
    }
  }
  state->process_tree = process_tree_of(pid);
  state->process_tree_built = platform::clock().steady_now();
  t_state = std::move(state);

  t_busy = true;
  fit_window_now(*t_state);
  if (!media::bring_window_to_front(w))
    t_state->front_retries = kFrontRetries;
  drain_events();
  t_busy = false;

  start->answer.set_value(
      StartupAnswer{.desktop_switch = desktop_switch, .thread_id = desktop.current_thread(),
                    .as_found = as_found});

  message_loop(shared);

  t_state.reset();  // removes every hook
  t_events.clear();
  finish();
}

}  // namespace

bool ControlShared::post(uint32_t message) {
  std::lock_guard lock(queue_mutex);
  if (!queue_open)
    return false;
  messages.push_back(message);
  queue_changed.notify_all();
  return true;
}

WindowControl::WindowControl() = default;
WindowControl::WindowControl(WindowControl&& other) noexcept
    : options_(std::move(other.options_)),
      main_records_(std::move(other.main_records_)),
      shared_(std::move(other.shared_)),
      thread_(std::exchange(other.thread_, std::nullopt)),
      desktop_switch_(std::exchange(other.desktop_switch_, std::nullopt)),
      thread_id_(other.thread_id_) {}

WindowControl& WindowControl::operator=(WindowControl&& other) noexcept {
  if (this != &other) {
    release();
    options_ = std::move(other.options_);
    main_records_ = std::move(other.main_records_);
    shared_ = std::move(other.shared_);
    thread_ = std::exchange(other.thread_, std::nullopt);
    desktop_switch_ = std::exchange(other.desktop_switch_, std::nullopt);
    thread_id_ = other.thread_id_;
  }
  return *this;
}

WindowControl::~WindowControl() {
  release();
}

void WindowControl::release() {
  if (!shared_)
    return;  // moved from, or never started
  stop_window_control_thread(*this);
  // Main windows oldest first, then the other windows in the order they were recorded.
  std::vector<WindowRecord> records = std::exchange(main_records_, {});
  for (auto& r : take_other_records())
    records.push_back(std::move(r));
  restore_window_records(records);
  if (desktop_switch_)
    switch_desktop_back(*std::exchange(desktop_switch_, std::nullopt));
  shared_.reset();
  snapshot_window_layout("at the end of the session, windows put back");
  schedule_later_layout();
}

uint16_t WindowControl::fitted_percent() const {
  return shared_ ? shared_->fitted_percent.load() : 100;
}

bool WindowControl::fitted() const {
  return shared_ ? shared_->fitted.load() : false;
}

std::vector<WindowRecord> WindowControl::take_other_records() {
  if (!shared_)
    return {};
  std::lock_guard lock(shared_->other_records_mutex);
  return std::exchange(shared_->other_records, {});
}

Result<WindowControl, WindowControlError> spawn_window_control_thread(
    WindowId w,
    const protocol::Viewport& viewport,
    const WindowControlOptions& options,
    WindowEventSender events,
    std::shared_ptr<std::atomic<bool>> carried_changed) {
  using Kind = WindowControlError::Kind;
  if (!platform::desktop().is_window(w))
    return Err{WindowControlError{Kind::Failed, Error::format("window {} does not exist", platform::window_hex(w))}};
  auto shared = std::make_shared<ControlShared>();
  shared->viewport = viewport;
  shared->fitted_percent = viewport.scale_pct;
  const bool carried = carried_changed != nullptr;
  std::optional<WindowRecord> earlier;
  std::shared_ptr<std::atomic<bool>> changed;
  if (carried) {
    changed = std::move(carried_changed);
  } else {
    auto found = changed_window_lookup(w);
    changed = std::move(found.changed);
    earlier = std::move(found.earlier);
  }

  auto start = std::make_unique<ThreadStart>();
  start->window = w;
  start->options = options;
  start->shared = shared;
  start->changed = changed;
  start->events = std::move(events);
  auto answer = start->answer.get_future();
  std::thread thread;
  try {
    thread = std::thread(control_thread, std::move(start));
  } catch (const std::system_error& e) {
    return Err{WindowControlError{Kind::Failed,
                                  Error(e.what()).with_context("spawning window control thread")}};
  }
  StartupAnswer got;
  try {
    got = answer.get();
  } catch (const std::future_error&) {
    thread.join();
    return Err{WindowControlError{Kind::Failed, Error("window control thread died")}};
  }
  if (got.error) {
    thread.join();  // it has answered and ends at once
    return Err{std::move(*got.error)};
  }
  WindowControl control;
  control.options_ = options;
  control.shared_ = std::move(shared);
  control.thread_ = std::move(thread);
  control.desktop_switch_ = got.desktop_switch;
  control.thread_id_ = got.thread_id;
  std::optional<WindowRecord> chosen = earlier ? std::move(earlier)
                                      : carried ? std::nullopt
                                                : std::move(got.as_found);
  if (chosen) {
    changed_window_add(*chosen);
    control.main_records_.push_back(std::move(*chosen));
  }
  snapshot_window_layout("at the start of the session, window set up");
  return control;
}

Result<void, Error> post_window_control_request(WindowControl& control,
                                                const protocol::Viewport& viewport) {
  if (!control.shared_)
    return Err{Error("the window control has no thread")};
  {
    std::lock_guard lock(control.shared_->viewport_mutex);
    control.shared_->viewport = viewport;
  }
  if (!control.shared_->post(kViewportMessage)) {
    return Err{Error::format("PostThreadMessage to thread {} failed (error {})", control.thread_id_,
                             kInvalidThreadId)};
  }
  return {};
}

void stop_window_control_thread(WindowControl& control) {
  if (!control.thread_ || !control.shared_)
    return;
  std::thread thread = std::move(*control.thread_);
  control.thread_.reset();
  auto& shared = *control.shared_;
  (void)shared.post(kWmQuit);
  bool ended = false;
  {
    std::unique_lock lock(shared.queue_mutex);
    ended = shared.queue_changed.wait_for(lock, kStopWait, [&] { return shared.thread_ended; });
  }
  if (ended) {
    thread.join();
    return;
  }
  // The thread is stuck in a call into the app (a hung window); it keeps what it uses alive
  // through the shared state and ends when the call returns; the process's end waits for it.
  KLOG_WARN(kTarget, fmt::format("the window control thread {} did not end within {} s; leaving it "
                                 "to end on its own",
                                 control.thread_id_, kStopWait.count()));
  runtime::join_at_process_end(std::move(thread));
}

Result<void, WindowControlError> window_control_request(WindowControl& control,
                                                        WindowId new_window,
                                                        const WindowControlOptions& options,
                                                        WindowEventSender events) {
  protocol::Viewport viewport;
  if (control.shared_) {
    std::lock_guard lock(control.shared_->viewport_mutex);
    viewport = control.shared_->viewport;
  }
  std::vector<WindowRecord> taken = std::move(control.main_records_);
  control.main_records_.clear();
  stop_window_control_thread(control);
  std::shared_ptr<std::atomic<bool>> carried;
  for (const auto& r : taken) {
    if (r.window == new_window)
      carried = r.changed;
  }
  auto next = spawn_window_control_thread(new_window, viewport, options, std::move(events), carried);
  if (!next) {
    control.main_records_ = std::move(taken);
    return Err{std::move(next).take_error()};
  }
  WindowControl fresh = std::move(next).value();
  std::vector<WindowRecord> records;
  for (auto& r : taken) {
    if (platform::desktop().is_window(r.window))
      records.push_back(std::move(r));
  }
  for (auto& r : fresh.main_records_)
    records.push_back(std::move(r));
  fresh.main_records_ = std::move(records);
  if (control.shared_) {
    auto others = control.take_other_records();
    std::lock_guard lock(fresh.shared_->other_records_mutex);
    for (auto& r : others)
      fresh.shared_->other_records.push_back(std::move(r));
  }
  if (control.desktop_switch_)
    fresh.desktop_switch_ = std::exchange(control.desktop_switch_, std::nullopt);
  control = std::move(fresh);
  return {};
}

}  // namespace kestrovan::apps
