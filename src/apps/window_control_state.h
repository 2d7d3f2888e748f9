// Inside the window control: the state the session and the thread share, the thread's own
// `WindowState`, and the fitting steps that work on it (window_fitting.cpp). Only the window
// control's sources include this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "apps/window_control.h"
#include "apps/window_fit.h"
#include "platform/clock.h"
#include "platform/window_events.h"
#include "platform/window_queries.h"

namespace kestrovan::apps {

struct ControlShared {
  std::mutex viewport_mutex;
  protocol::Viewport viewport;  // guarded by viewport_mutex; the session writes, then posts
  std::atomic<uint16_t> fitted_percent{100};
  std::atomic<bool> fitted{true};
  std::mutex other_records_mutex;
  std::vector<WindowRecord> other_records;  // guarded by other_records_mutex

  // The thread's message queue: thread messages in the order posted.
  std::mutex queue_mutex;
  std::condition_variable queue_changed;
  std::deque<uint32_t> messages;  // guarded by queue_mutex
  bool queue_open = false;        // guarded by queue_mutex: between the queue's making and the loop's end
  bool thread_ended = false;      // guarded by queue_mutex

  // Posts a thread message; false when the thread has no queue (not yet, or no longer).
  bool post(uint32_t message);
};

// The control thread's state: made after the start checks, kept in a thread-local slot, dropped
// when the message loop ends. Owned by the thread; handlers never nest.
struct WindowState {
  std::shared_ptr<ControlShared> shared;
  std::shared_ptr<std::atomic<bool>> changed;
  WindowEventSender events;

  std::optional<GameReason> base_keep;
  std::optional<KeepReason> applied_keep;
  std::vector<std::unique_ptr<platform::EventHook>> hooks;
  std::set<uint32_t> process_tree;
  platform::SteadyTime process_tree_built{};
  std::optional<platform::SteadyTime> settle_deadline;
  std::optional<platform::SteadyTime> cover_since;
  Rect last_asked;
  std::optional<platform::SteadyTime> last_fit;
  std::set<platform::WindowId> dragging;
  std::set<uint32_t> watched;

  platform::WindowId main = 0;
  double aspect = kDefaultViewerAspect;
  SizeLimit min_size;
  SizeLimit max_size;
  std::optional<Rect> drag_start;
  std::optional<Rect> kept;
  protocol::Viewport viewport;
  uint32_t pid = 0;
  bool area_logged = false;
  Rect last_area;
  bool never_resize = false;
  bool main_gone = false;
  uint8_t front_retries = 0;

  void set_changed() { changed->store(true); }
  void send(WindowEvent e) {
    if (events)
      events(e);
  }
};

// Fitting steps (window_fitting.cpp).
void fit_window_now(WindowState& s);
void refit_app_window(WindowState& s, uint8_t code);
void fit_app_window(WindowState& s, Rect requested);
bool fit_full_screen_app(WindowState& s);
void keep_unresizable_window(WindowState& s, const Rect& area);
void fit_settled_window(WindowState& s);
Rect placement_area(WindowState& s, const platform::MonitorInfo& monitor);
void publish_fit_percent(WindowState& s);
std::optional<PlacementFacts> placement_facts(platform::WindowId w);
// Places the window so that its visible frame is `wanted`; a window of another process is only
// asked to move (the call never waits for a hung app).
void move_window_frame(platform::WindowId w, const Rect& wanted);

// Whether the window is the app's: the main window, a window of the app's process tree, or one
// whose owner chain reaches the main window or the tree (the tree is rebuilt, at most every
// 0.5 s, for a window of an unknown process). A process the app's windows belong to is watched
// with the app's hooks from then on.
bool window_owner_chain(WindowState& s, platform::WindowId w);

// The app's other windows are moved over its main window (window_containing.cpp); a window is
// recorded the first time it is moved, to be put back at the end.
void contain_window(WindowState& s, platform::WindowId w);
void contain_app_windows(WindowState& s);
// Whether another window may be moved over the main frame: not when it is full screen, nor when
// it is another program's unowned window larger than the app's.
bool may_contain_window(WindowState& s, platform::WindowId w, const Rect& main);

}  // namespace kestrovan::apps
