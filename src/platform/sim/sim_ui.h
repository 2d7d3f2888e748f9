// The headless UI of the simulated machine: windows, controls, per-thread queues and timers on
// the platform clock, kept in this process. What a person would see (windows, controls, the
// accessible tree) is written to ui/<pid>.json; tests drive it as a person would (click, keys,
// typing, invoking an accessible element) through the calls below, from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "platform/sim/sim_ui_commands.h"
#include "platform/ui.h"

namespace kestrovan::platform::sim {

class SimUi final : public Ui {
 public:
  explicit SimUi(std::filesystem::path root);
  ~SimUi() override;

  Outcome<void> register_class(std::string_view cls, WindowProc proc) override;
  Outcome<WindowId> create_window(const WindowDesc& desc) override;
  Outcome<WindowId> create_control(WindowId parent,
                                   const ControlDesc& desc,
                                   ControlProc proc) override;
  Outcome<void> destroy(WindowId w) override;
  bool is_window(WindowId w) override;
  Outcome<void> set_text(WindowId w, std::string_view text) override;
  std::optional<std::string> text(WindowId w) override;
  Outcome<void> enable(WindowId w, bool on) override;
  bool is_enabled(WindowId w) override;
  Outcome<void> focus(WindowId w) override;
  std::optional<WindowId> focused() override;
  Outcome<void> move(WindowId w, const Rect& r) override;
  std::optional<Rect> rect_of(WindowId w) override;
  Outcome<void> show(WindowId w) override;
  Outcome<void> set_topmost(WindowId w, bool on) override;
  Outcome<void> set_foreground(WindowId w) override;
  std::optional<WindowId> foreground() override;
  Outcome<void> hide(WindowId w) override;
  // A window of this process lies under every other program's window except the one that was in
  // front (on the desktop) when it was last made topmost.
  bool below(WindowId mine, WindowId other) override;
  // Faults: "ui.exclude_capture" fails the set; "ui.affinity" fails the read (`error`) or reads
  // back its member "value".
  Outcome<void> exclude_from_capture(WindowId w) override;
  Outcome<uint32_t> display_affinity(WindowId w) override;
  std::optional<WindowId> parent_of(WindowId w) override;
  std::vector<WindowId> children(WindowId w) override;
  std::optional<int32_t> control_id(WindowId w) override;
  Outcome<void> post(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam) override;
  int64_t send(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam) override;
  Outcome<void> set_timer(WindowId w, uint32_t id, uint32_t period_ms) override;
  void kill_timer(WindowId w, uint32_t id) override;
  bool get_message(UiMessage& out) override;
  bool peek_message(UiMessage& out) override;
  int64_t dispatch(const UiMessage& m) override;
  bool dialog_message(WindowId dialog, const UiMessage& m) override;
  void quit(int32_t code) override;
  bool pump_until(const std::function<bool()>& done, SteadyTime deadline) override;
  uint32_t register_message(std::string_view name) override;
  void present(WindowId w, const RgbaImage& picture) override;
  void present_region(WindowId w, const RgbaImage& picture, const Rect& region) override;
  uint32_t dpi_of(WindowId w) override;
  std::optional<Rect> work_area_under_cursor() override;
  std::optional<Rect> work_area_of(const Rect& r) override;
  std::pair<int32_t, int32_t> frame_size(uint32_t dpi) override;
  // Icons remember their size; the small icon is 16 and the large 32 at 96 DPI, scaled by DPI.
  Outcome<IconHandle> icon_from_png(std::span<const uint8_t> png, uint32_t size) override;
  int32_t icon_metric(bool large, uint32_t dpi) override;
  // Fails while the shell is stopped; a NIF_INFO add or modify records a balloon.
  Outcome<void> notify_icon(NotifyAction action, const NotifyIconData& data) override;
  Outcome<void> allow_message(WindowId w, uint32_t message) override;
  // An answer given beforehand (answer_menu) is posted at once; otherwise the menu stays open
  // until answered or another menu opens.
  void track_menu(WindowId owner, std::vector<MenuItem> items) override;
  void return_element(WindowId w, std::shared_ptr<AccessibleProvider> provider) override;
  void disconnect_element(const std::shared_ptr<AccessibleProvider>& provider) override;

  // What a person does, from any thread. A click on a disabled or gone control does nothing and
  // answers false; a key goes to the focused window of the window's thread.
  bool click(WindowId control);
  bool key(WindowId window, uint32_t vk);
  // Types into an edit box (within its limit); the text passed in is wiped once delivered.
  bool type(WindowId control, std::string& text);
  // The focused window of the thread that owns `window`.
  std::optional<WindowId> focus_in(WindowId window);
  // Every top-level window of this process, oldest first.
  std::vector<WindowId> top_level_windows();
  // The top-level windows of a class, oldest first (gone ones left out).
  std::vector<WindowId> windows_of_class(std::string_view cls);
  // The control with `id` under `window`.
  std::optional<WindowId> control(WindowId window, int32_t id);
  // The element a window hands out on WM_GETOBJECT (asked on the window's thread).
  std::shared_ptr<AccessibleProvider> element_of(WindowId w);
  // Every element of a window and its controls, the window first; the first of these named
  // `name` invoked.
  std::vector<std::shared_ptr<AccessibleProvider>> accessible_tree(WindowId window);
  Outcome<void> invoke(WindowId window, std::string_view name);
  std::optional<RgbaImage> last_picture(WindowId w);
  // Every region presented so far, in client coordinates, oldest first (a whole picture counts
  // as its full rectangle); cleared by forget_presented.
  std::vector<Rect> presented_regions(WindowId w);
  void forget_presented(WindowId w);
  std::optional<WindowDesc> desc_of(WindowId w);
  // The last picture presented, as a PNG file; 1400 for a gone window, 2 when none was presented.
  Outcome<void> write_picture(WindowId w, const std::filesystem::path& path);
  bool is_topmost(WindowId w);
  bool is_visible(WindowId w);
  std::optional<std::string> title(WindowId w) { return text(w); }
  // The notification area as a person sees it.
  struct TrayIcon {
    WindowId window = 0;
    uint32_t id = 1;
    uint32_t callback_message = 0;
    uint32_t icon_size = 0;  // 0 for the system's application icon
    std::string tip;
  };
  struct Balloon {
    WindowId window = 0;
    std::string title;
    std::string text;
  };
  std::vector<TrayIcon> tray_icons();
  std::vector<Balloon> balloons();
  // The last menu tracked (open or answered), none before the first.
  std::optional<std::vector<MenuItem>> last_menu();
  // The shell stops (adds fail) or starts again ("TaskbarCreated" to every top-level window).
  void set_shell_running(bool running);
  // A click on the newest icon: "left", "right" or "balloon"; false without an icon.
  bool tray_click(std::string_view what);
  // Chooses `id` in the open menu, or in the next one when none is open; false for an id that is
  // grey or missing in the open menu.
  bool answer_menu(uint32_t id);
  // Posts the message to every top-level window of this process.
  void broadcast(uint32_t message, uint64_t wparam, int64_t lparam);
  // ui/<pid>.json written now.
  void write_snapshot();
  void set_dpi(uint32_t dpi) { dpi_ = dpi; }

 private:
  struct Sent {
    UiMessage message;
    std::promise<int64_t> reply;
  };
  struct Timer {
    uint32_t period_ms = 0;
    SteadyTime due;
  };
  struct WindowRecord {
    std::thread::id thread;
    std::string cls;
    std::string text;
    Rect rect;
    WindowId parent = 0;
    std::optional<ControlKind> kind;
    int32_t id = 0;
    uint32_t limit = 0;
    bool tab_stop = false;
    bool enabled = true;
    bool visible = false;
    bool topmost = false;
    bool popup = false;
    uint32_t ex_style = 0;
    uint8_t alpha = 255;
    uint32_t affinity = 0;
    WindowId raised_over = 0;  // the desktop's foreground window when last made topmost
    std::vector<Rect> presented;
    bool destroying = false;  // WM_DESTROY sent, the record not yet gone
    ControlProc control_proc;
    std::map<uint32_t, Timer> timers;
    std::optional<RgbaImage> picture;
    std::shared_ptr<AccessibleProvider> element;
  };
  struct ThreadQueue {
    std::deque<UiMessage> posted;
    std::deque<std::shared_ptr<Sent>> sent;
    std::optional<int32_t> quit_code;
    std::optional<WindowId> focus;
  };

  int64_t call_proc(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam);
  int64_t default_proc(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam);
  bool next_message(UiMessage& out, bool wait);
  void destroy_locked_tree(WindowId w, std::vector<WindowId>& order);
  nlohmann::json tray_snapshot_locked();
  ThreadQueue& queue_locked(std::thread::id t) { return queues_[t]; }

  std::filesystem::path root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, WindowProc, std::less<>> classes_;
  std::map<WindowId, WindowRecord> windows_;
  std::map<std::thread::id, ThreadQueue> queues_;
  std::map<std::string, uint32_t, std::less<>> messages_;
  WindowId next_id_ = 0x50010;
  std::map<IconHandle, uint32_t> icons_;  // handle -> size
  IconHandle next_icon_ = 0x70010;
  std::vector<TrayIcon> tray_;
  std::vector<Balloon> balloons_;
  bool shell_running_ = true;
  struct TrackedMenu {
    WindowId owner = 0;
    std::vector<MenuItem> items;
    bool open = false;
  };
  std::optional<TrackedMenu> menu_;
  std::optional<uint32_t> menu_answer_;
  std::optional<WindowId> foreground_;
  uint32_t dpi_ = 96;
  // Started with the first window; last member, so that it stops before the rest goes.
  std::unique_ptr<UiCommandServer> commands_;
};

}  // namespace kestrovan::platform::sim
