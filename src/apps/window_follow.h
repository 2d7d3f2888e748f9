// Following the app's window while a session streams: the record kept about the followed window,
// the scan that notices a window the app launched (a game its launcher started, a main window
// after a splash), the judgement of a window that may replace one that went, the stack of
// launcher windows to fall back to, the switch to another window and the game rule for windows
// that go full screen.
//
// The facts of the machine are read through `FollowMachine` (blocking; run on blocking workers).
// `WindowFollowing` is the loop's side: it belongs to the session loop's task, which is the only
// caller of its members; its blocking work runs as blocking jobs that the loop polls or awaits.
// What the rest of the session does at a switch (window control, input thread, pipeline, sound,
// data channel) it reaches through `FollowSeams`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/games.h"
#include "apps/process_matcher.h"
#include "apps/replacement_window.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/processes.h"
#include "platform/rect.h"
#include "protocol/hub_messages.h"
#include "protocol/uuid.h"
#include "runtime/blocking.h"
#include "state/settings.h"

namespace kestrovan::apps {

using platform::WindowId;

inline constexpr std::chrono::milliseconds kWindowScanEvery{500};
inline constexpr size_t kZOrderWalkLimit = 4096;
inline constexpr size_t kAncestorLimit = 4;
inline constexpr std::chrono::seconds kCoveringInputAge{10};
inline constexpr uint64_t kVanishedWindowsSkipped = 6;

// A process as (creation time, pid): a pid that was reused since does not count.
struct FollowProcess {
  uint64_t created = 0;
  uint32_t pid = 0;
  bool operator==(const FollowProcess&) const = default;
};

// The game verdict that goes with a window to the window control.
struct GameOutcome {
  GameReason reason;
  std::string exe;
  bool operator==(const GameOutcome&) const = default;
};

// One followed window.
struct WindowFollow {
  WindowId window = 0;
  std::optional<uint32_t> pid;  // the window's app process
  std::string exe;              // the window's program path; empty when unknown
  std::string title;
  // The configured app the window belongs to, and the configured apps when the record was made.
  std::optional<state::AppSpec> app;
  std::vector<state::AppSpec> apps;
  // The launch of the session's app, when the session started it.
  std::optional<ProcessMatcher> launch;
  // Every top-level window listed when the record was made, with its process (0 unknown); these
  // never count as launched.
  std::map<WindowId, uint32_t> open_at_start;
  // The app's processes, the window's first; consecutive duplicates removed.
  std::vector<FollowProcess> processes;
  // The program paths of the window process's ancestors, up to this program.
  std::vector<std::string> launcher_chain;
  uint64_t session_start = 0;  // FILETIME units
  std::optional<platform::Rect> frame;
  // Set from outside: rules 4 and 5 of the replacement judgement are left out.
  bool exclude_loose_matches = false;
  // The program noted as a game that went full screen before, with since when.
  std::optional<std::pair<std::string, platform::SteadyTime>> noted_game;
};

// Whether the pid with its creation time now is one of the record's processes.
bool is_app_process(const WindowFollow& follow, const platform::ProcessRef& process);

// What the scan knows of one listed window.
struct CandidateFacts {
  WindowId window = 0;
  std::string title;
  std::string exe;  // the program path; empty when unknown
  std::optional<uint32_t> pid;
  uint64_t created = 0;  // the process's creation time; 0 unknown
  std::optional<platform::Rect> frame;
  bool foreground = false;
  bool above = false;  // above the followed window in the z-order
  bool tool_or_console = false;
  std::vector<platform::ProcessRef> ancestors;  // up to four, nearest first
};

enum class CandidateLink : uint8_t { Child, Launched, Covering, No };
// "child", "launched", "covering", "no": the `link` field of the logs.
std::string_view candidate_link_text(CandidateLink link);

// The area of the candidate's frame inside the followed frame over the followed frame's area; 0
// when either is missing or empty.
double frame_overlap(const std::optional<platform::Rect>& candidate,
                     const std::optional<platform::Rect>& followed);

// Whether the scan follows the candidate, and as what. `last_input_age` is how long ago the
// viewer's last input was; none when there was none.
CandidateLink window_candidate_check(const WindowFollow& follow,
                                     const CandidateFacts& candidate,
                                     std::optional<std::chrono::nanoseconds> last_input_age);

// What the replacement judgement knows of a window.
struct ReplacementFacts {
  protocol::AppInfo info;  // id = the window, its title and program file name
  std::optional<uint32_t> pid;
  std::vector<platform::ProcessRef> ancestors;  // up to four, nearest first
  // The window's program relates to the app's launch.
  bool program_relates = false;
  // Set from outside: rules 4 and 5 are left out.
  bool exclude_loose_matches = false;
};

enum class ReplacementMatch : uint8_t { SameProcess = 0, Family = 1, SameProgram = 2, AppSpec = 3, No = 4 };
std::string_view replacement_match_text(ReplacementMatch match);

ReplacementMatch match_replacement_window(const WindowFollow& follow, const ReplacementFacts& window);
// The best kind among the windows (the first in list order among equals); none when none fits.
std::optional<size_t> best_replacement_window(const WindowFollow& follow,
                                              const std::vector<ReplacementFacts>& windows);

// The machine's facts that following reads; every member blocks. Tests replace members.
struct FollowMachine {
  std::function<std::vector<platform::ProcessEntry>()> list_processes;
  std::function<std::vector<platform::ParentPair>()> parent_pairs;
  std::function<std::vector<WindowId>()> top_level_windows;  // top of the z-order first
  std::function<std::vector<protocol::AppInfo>()> list_open_windows;
  std::function<std::optional<uint32_t>(WindowId)> window_process;
  std::function<std::optional<std::string>(uint32_t)> image_path;
  std::function<std::optional<platform::Rect>(WindowId)> frame;
  std::function<WindowId()> foreground;
  std::function<WindowId(WindowId)> window_above;  // 0 at the top or when it cannot be read
  std::function<bool(WindowId)> tool_or_console;
  std::function<bool(WindowId)> is_window;
  std::function<uint32_t()> self;
  std::function<uint64_t()> filetime_now;
  // The app a window belongs to and the configured apps.
  std::function<std::optional<state::AppSpec>(const protocol::AppInfo&)> app_for_window;
  std::function<std::vector<state::AppSpec>()> configured_apps;
  // The game check of a process by its program and its ancestors' programs.
  std::function<std::optional<GameReason>(const std::string& exe,
                                          const std::vector<std::string>& ancestors)>
      classify_game;
  // Records a program in the games list; true when it was new there.
  std::function<bool(const std::string& exe)> remember_game;
};
// Reads the platform's desktop and processes; the apps and games through the given members.
FollowMachine system_follow_machine(
    std::function<std::optional<state::AppSpec>(const protocol::AppInfo&)> app_for_window,
    std::function<std::vector<state::AppSpec>()> configured_apps,
    std::function<std::optional<GameReason>(const std::string&, const std::vector<std::string>&)>
        classify_game,
    std::function<bool(const std::string&)> remember_game);

// Makes the record of a window (blocking). Logs "the streamed window's launcher: ..." at debug
// when the window's process has launchers.
WindowFollow make_window_follow(const FollowMachine& machine,
                                const protocol::Uuid& session_id,
                                WindowId window,
                                uint64_t session_start,
                                std::optional<ProcessMatcher> launch = std::nullopt);

// One scan (blocking): the first listed window the app launched, with its relation.
struct ScanFind {
  CandidateFacts candidate;
  CandidateLink link = CandidateLink::No;
  std::optional<platform::Rect> followed_frame;  // refreshed
};
std::optional<ScanFind> window_scan(const FollowMachine& machine,
                                    const protocol::Uuid& session_id,
                                    const WindowFollow& follow,
                                    std::optional<std::chrono::nanoseconds> last_input_age);

// The game check of a window about to be followed (blocking); logs its decision.
std::optional<GameOutcome> window_game_check(const FollowMachine& machine,
                                             const protocol::Uuid& session_id,
                                             WindowFollow& follow,
                                             WindowId window,
                                             platform::SteadyTime now);

// The window-event channel of the window control: 0 gone, 1 size or resizable state changed,
// 2 full screen. Thread-safe; a new one replaces the old at every switch.
class WindowEventChannel {
 public:
  void push(uint8_t value);
  std::optional<uint8_t> try_pop();

 private:
  std::mutex mutex_;
  std::deque<uint8_t> items_;  // guarded by mutex_
};
using WindowEventSink = std::function<void(uint8_t)>;

// What the session does at a switch and when the app closed, beyond following.
struct FollowSeams {
  // The replacement watch of a gone window: started with the followed record and whether the
  // launcher stack holds a record, and how long ago the viewer's last input was (none: never);
  // its job gives the window found, none when none came.
  // Its stop flag is set when the following ends.
  std::function<ReplacementWatch(const WindowFollow&, bool launchers,
                                 std::optional<std::chrono::nanoseconds> since_input)>
      wait_for_window_back;
  // The window control's current game verdict, when it holds one.
  std::function<std::optional<GameOutcome>()> current_game;
  // window_control_request: none when the window was taken, else the error's text.
  std::function<std::optional<std::string>(WindowId, const std::optional<GameOutcome>&, WindowEventSink)>
      take_window;
  std::function<void(WindowId)> register_session;  // apps_register_session
  std::function<void()> reset_picture_size;
  std::function<void(WindowId)> start_input_thread;
  std::function<void(WindowId)> restart_pipeline;
  std::function<void(WindowId, std::optional<uint32_t> pid)> repoint_audio;
  std::function<void()> resend_frame_size;
  std::function<void()> send_app_closed;  // StreamerEvent app_closed
  // note_window_process: true when the process was added to the session's app record.
  std::function<bool(uint32_t pid, uint64_t created, const std::string& exe)> note_window_process;
  // The session app's program path, when known (joins the hand-over list).
  std::function<std::optional<std::string>()> session_app_exe;
};

// The system's replacement watch: the wait for the app's next window, for the app whose window
// `followed` went; `roots` are the app record's root processes.
ReplacementWatch follow_replacement_watch(const protocol::Uuid& session_id,
                                          const WindowFollow& followed,
                                          std::vector<ProcKey> roots,
                                          std::chrono::milliseconds launch_timeout,
                                          bool launchers,
                                          bool handover_possible);

enum class SwitchKind : uint8_t { Launched, Replaced, BackToLauncher };

struct PendingSwitch {
  SwitchKind kind = SwitchKind::Launched;
  WindowFollow target;
  CandidateLink link = CandidateLink::No;
  std::optional<GameOutcome> game;
};

// The loop's following state. Members that return an end return the reason the session ends
// with ("app closed"); none to go on.
class WindowFollowing {
 public:
  // `events` is the channel the window control of `first` already sends to; none starts a new
  // one.
  WindowFollowing(protocol::Uuid session_id,
                  WindowFollow first,
                  FollowMachine machine,
                  FollowSeams seams,
                  platform::Clock& clock,
                  std::shared_ptr<WindowEventChannel> events = nullptr);
  // Stops a replacement watch that still runs.
  ~WindowFollowing();
  WindowFollowing(const WindowFollowing&) = delete;
  WindowFollowing& operator=(const WindowFollowing&) = delete;

  const WindowFollow& followed() const { return followed_; }
  const std::vector<WindowFollow>& launcher_stack() const { return launchers_; }
  const std::vector<std::string>& handover_list() const { return handover_; }
  uint64_t failed_takes() const { return failed_takes_; }
  bool switch_pending() const { return pending_.has_value(); }
  bool capture_target_pending() const { return capture_target_ != nullptr; }
  bool scan_pending() const { return scan_ != nullptr; }
  // The sending end of the current window-event channel.
  WindowEventSink event_sink() const;
  void note_input(platform::SteadyTime at) { last_input_ = at; }
  // The members of `streaming` fill the seams that were left empty: the session loop gives what
  // its streaming side does at a switch once it has one.
  void fill_empty_seams(FollowSeams streaming);

  // The followed window is gone (the pipeline said so, or event 0): starts the wait unless one
  // runs.
  void window_gone();

  // Branch 12: one value of the window-event channel, when there is one; false when none.
  boost::asio::awaitable<bool> take_window_event();
  // Branch 13: the wait's result, once it is there.
  bool capture_target_done() const;
  boost::asio::awaitable<std::optional<std::string>> take_capture_target();
  // Branch 14: starts a scan.
  void start_scan();
  // Branch 15: the scan's result, once it is there.
  bool scan_done() const;
  boost::asio::awaitable<void> take_scan();

  // The switch at the head of a pass, when one is pending.
  boost::asio::awaitable<std::optional<std::string>> run_switch();

 private:
  // The steps of a switch: its log line (true when the followed window became a launcher), the
  // hand-over of window control to the new window (the refusal's text, if refused), the way back
  // when it was refused, and the media restarted on the new window.
  bool log_switch(const PendingSwitch& sw);
  boost::asio::awaitable<std::optional<std::string>> hand_over_window(
      WindowId new_window,
      std::optional<GameOutcome> game);
  boost::asio::awaitable<std::optional<std::string>> recover_from_refused_take(
      WindowFollow previous,
      WindowId new_window,
      bool pushed,
      std::string refused);
  // A switch back to the launcher the vanished window came from, when it is still there.
  boost::asio::awaitable<bool> back_to_launcher_if_alive();
  void restart_media_on(WindowId new_window, SwitchKind kind);
  boost::asio::awaitable<std::optional<std::string>> fall_back_to_launcher();
  std::optional<std::string> app_closed(std::string_view line);
  std::string sid() const { return session_id_.to_string(); }

  protocol::Uuid session_id_;
  WindowFollow followed_;
  FollowMachine machine_;
  FollowSeams seams_;
  platform::Clock& clock_;
  std::vector<WindowFollow> launchers_;
  std::optional<PendingSwitch> pending_;
  std::shared_ptr<runtime::BlockingJob<std::optional<ReplacementCandidate>>> capture_target_;
  std::shared_ptr<std::atomic<bool>> capture_stop_;
  std::shared_ptr<runtime::BlockingJob<std::optional<ScanFind>>> scan_;
  WindowId scan_window_ = 0;  // the window the running scan concerns
  uint64_t failed_takes_ = 0;
  std::optional<platform::SteadyTime> last_input_;
  std::shared_ptr<WindowEventChannel> events_;
  std::vector<std::string> handover_;
};

}  // namespace kestrovan::apps
