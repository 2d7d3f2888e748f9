#include "apps/window_wait.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "apps/app_matcher.h"
#include "apps/window_choice.h"
#include "apps/window_list.h"
#include "base/log.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "platform/window_events.h"
#include "platform/window_queries.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::apps";
constexpr std::chrono::milliseconds kWaitRound{250};
// The started program is watched this long for a hand-over (it ends without a window).
constexpr std::chrono::seconds kHandOverWatch{5};
// The window in front is considered this long after it came, or after a hand-over.
constexpr std::chrono::seconds kFrontAfter{4};
constexpr std::chrono::seconds kFrontAfterHandOver{2};
// A console window of a console program's start is taken from this long after the start.
constexpr std::chrono::seconds kConsoleWindowAfter{3};

// Rounds that window events may bring forward between two timed rounds: an app that makes and
// hides windows without pause must not keep the wait enumerating the desktop.
constexpr int kEventRoundsPerRound = 8;

// Brings the wait's next round forward when a window is made, shown, hidden or destroyed
// anywhere on the desktop, so a window is seen as it appears instead of at the next timed round.
// The hook runs on a thread of its own (its callbacks run inside its message loop); without
// window events the wait keeps to its timed rounds.
class WindowEventWake {
 public:
  WindowEventWake() {
    thread_ = std::jthread([this](std::stop_token stop) {
      auto hook = platform::window_events().subscribe(
          platform::win::kEventObjectCreate, platform::win::kEventObjectHide,
          {.skip_own_process = true}, [this](const platform::WindowEvent&) { note_event(); });
      {
        std::lock_guard lock(mutex_);
        set_up_ = true;
      }
      set_up_changed_.notify_all();
      if (hook)
        hook.value()->run_loop(stop);
    });
    // Events are read from the moment the hook is set: a window made before it is found by the
    // first round, one made after it wakes the wait.
    std::unique_lock lock(mutex_);
    set_up_changed_.wait(lock, [this] { return set_up_; });
  }

  // Sleeps on the clock until `t`, or until a window event comes (or came since the last sleep).
  void sleep_until(platform::SteadyTime t) {
    std::stop_source woken;
    {
      std::lock_guard lock(mutex_);
      if (pending_ && event_rounds_ < kEventRoundsPerRound) {
        pending_ = false;
        ++event_rounds_;
        return;
      }
      if (event_rounds_ < kEventRoundsPerRound)
        waiter_ = &woken;
    }
    const bool timed = platform::clock().sleep_until(t, woken.get_token());
    std::lock_guard lock(mutex_);
    waiter_ = nullptr;
    pending_ = false;
    event_rounds_ = timed ? 0 : event_rounds_ + 1;
  }

 private:
  void note_event() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    if (waiter_)
      waiter_->request_stop();
  }

  std::mutex mutex_;
  std::condition_variable set_up_changed_;
  bool set_up_ = false;                 // guarded by mutex_
  bool pending_ = false;                // guarded by mutex_
  int event_rounds_ = 0;                // guarded by mutex_
  std::stop_source* waiter_ = nullptr;  // guarded by mutex_
  std::jthread thread_;                 // last: stopped and joined first
};

struct WaitCandidate {
  protocol::AppInfo window;
  std::optional<LaunchRelation> why;  // set for a window of the app's own processes (step 7)
};

int64_t ms_between(platform::SteadyTime from, platform::SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

bool taken_by_any_app(std::span<const state::AppSpec> apps, const protocol::AppInfo& w) {
  return std::any_of(apps.begin(), apps.end(),
                     [&](const state::AppSpec& a) { return app_spec_matches_window(a, w); });
}

class WindowWait {
 public:
  explicit WindowWait(const WindowWaitInputs& in) : in_(in) {}

  WindowWaitResult run() {
    auto& clock = platform::clock();
    start_ = clock.steady_now();
    deadline_ = start_ + std::chrono::seconds(std::min<uint64_t>(in_.timeout_secs, 1ULL << 40));
    WindowEventWake events;
    for (;;) {
      settled_at_.reset();
      if (auto taken = round())
        return *taken;
      if (clock.steady_now() >= deadline_)
        return WaitTimedOut{};
      if (in_.ended.load()) {
        KLOG_INFO(kTarget, "the session ended while its app was starting: the start is given up",
                  {"app", in_.app.name});
        return WaitStopped{};
      }
      // The next timed round, or sooner the moment a candidate's settle time is up.
      auto next = clock.steady_now() + kWaitRound;
      if (settled_at_)
        next = std::min(next, *settled_at_);
      events.sleep_until(next);
    }
  }

 private:
  std::optional<TakenWindow> round() {
    const auto now = platform::clock().steady_now();
    const bool past_deadline = now >= deadline_;
    const auto windows = list_open_windows();
    const auto processes = platform::processes().list_processes();
    const auto start_processes = start_process_ids(processes);
    auto is_new = [&](const protocol::AppInfo& w) { return !in_.open_before.contains(w.id); };
    auto of_start = [&](const protocol::AppInfo& w) {
      const auto pid = window_app_process_id(w.id);
      return pid && start_processes.contains(*pid);
    };

    // Step 2: the candidates of the start.
    std::vector<WaitCandidate> candidates;
    std::vector<protocol::AppInfo> fresh;
    for (const auto& w : windows) {
      if (is_new(w))
        fresh.push_back(w);
    }
    if (in_.activation) {
      std::vector<protocol::AppInfo> ours, others;
      for (const auto& w : fresh) {
        if (!of_start(w))
          continue;
        const auto best = best_app_for_window(in_.apps, w);
        (best && in_.apps[*best] == in_.app ? ours : others).push_back(w);
      }
      for (auto& w : ours)
        candidates.push_back({w, std::nullopt});
      for (auto& w : others)
        candidates.push_back({w, std::nullopt});
    } else if (in_.kind == 1) {
      for (const auto& w : fresh) {
        if (of_start(w))
          candidates.push_back({w, std::nullopt});
      }
    } else if (in_.kind == 2) {
      std::vector<protocol::AppInfo> kept;
      for (const auto& w : windows) {
        if (!platform::is_console_window(w.id) || of_start(w))
          kept.push_back(w);
      }
      for (auto& w : claim_windows(in_.apps, in_.app, kept))
        candidates.push_back({w, std::nullopt});
    } else {
      for (auto& w : claim_windows(in_.apps, in_.app, fresh))
        candidates.push_back({w, std::nullopt});
    }

    watch_hand_over(processes, now);
    const auto front = front_history();

    std::optional<TakenWindow> taken;
    if (in_.kind == 1 && !in_.activation) {
      taken = console_round(candidates, now, past_deadline);
    } else {
      if (in_.own_processes)
        add_tree_windows(candidates, fresh, processes, start_processes);
      if (in_.matcher)
        add_own_process_windows(candidates, fresh, front);
      taken = settle(candidates, now, past_deadline);
      if (!taken && in_.matcher)
        taken = window_in_front(front, now);
    }
    if (!taken)
      taken = ask_window_choice(now);
    if (taken) {
      KLOG_INFO(kTarget, "window appeared", {"app", in_.app.name},
                {"window", platform::window_hex(taken->window)}, {"exe", exe_of(taken->window)});
      if (in_.activation && in_.activation_found_running)
        KLOG_INFO(kTarget,
                  "it was running already: streaming the window it has; it stays open when the "
                  "session ends",
                  {"app", in_.app.name});
    }
    return taken;
  }

  // The root's process tree and, with a job, the job's members.
  std::unordered_set<uint32_t> start_process_ids(
      const std::vector<platform::ProcessEntry>& processes) {
    std::unordered_set<uint32_t> out;
    for (const auto pid : apps::process_descendants(in_.root.pid, in_.root.start_time, processes))
      out.insert(pid);
    for (const auto pid : apps::job_process_ids(in_.job))
      out.insert(pid);
    return out;
  }

  void watch_hand_over(const std::vector<platform::ProcessEntry>& processes,
                       platform::SteadyTime now) {
    if (!in_.matcher || watch_decided_)
      return;
    const bool root_runs = std::any_of(processes.begin(), processes.end(), [&](const auto& e) {
      return e.pid == in_.root.pid && e.start_time == in_.root.start_time;
    });
    if (root_runs) {
      watch_decided_ = now - start_ >= kHandOverWatch;
      return;
    }
    watch_decided_ = true;
    if (now - start_ < kHandOverWatch) {
      KLOG_INFO(kTarget,
                "the program started ended soon, with no window of its own: it handed the start "
                "over (to a copy already running, a service, the shell); looking for a new window "
                "of the app's processes",
                {"app", in_.app.name}, {"after_ms", ms_between(start_, now)});
      handed_over_at_ = now;
    }
  }

  // The foreground history since the start, most recent first (none without a matcher).
  std::vector<ForegroundEntry> front_history() {
    if (!in_.matcher)
      return {};
    auto all = in_.manager.foreground_history();
    std::vector<ForegroundEntry> out;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->since >= start_)
        out.push_back(*it);
    }
    last_whole_front_ = all.empty() ? std::nullopt : std::optional(all.back());
    return out;
  }

  std::optional<TakenWindow> console_round(const std::vector<WaitCandidate>& candidates,
                                           platform::SteadyTime now,
                                           bool past_deadline) {
    std::vector<protocol::AppInfo> consoles, rest;
    for (const auto& c : candidates)
      (platform::is_console_window(c.window.id) ? consoles : rest).push_back(c.window);
    const auto claimed = claim_windows(in_.apps, in_.app, rest);
    if (!claimed.empty())
      return TakenWindow{claimed.front().id, false};
    if (now - start_ >= kConsoleWindowAfter || past_deadline) {
      const auto claimed_consoles = claim_windows(in_.apps, in_.app, consoles);
      if (!claimed_consoles.empty())
        return TakenWindow{claimed_consoles.front().id, false};
    }
    return std::nullopt;
  }

  bool in_candidates(const std::vector<WaitCandidate>& candidates, WindowId w) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const WaitCandidate& c) { return c.window.id == w; });
  }

  // Step 6: new windows of the start's and the running processes' trees that no configured
  // app's matcher takes.
  void add_tree_windows(std::vector<WaitCandidate>& candidates,
                        const std::vector<protocol::AppInfo>& fresh,
                        const std::vector<platform::ProcessEntry>& processes,
                        const std::unordered_set<uint32_t>& start_processes) {
    std::unordered_set<uint32_t> trees;
    for (const auto pid : start_processes) {
      for (const auto p : apps::process_descendants(pid, 0, processes))
        trees.insert(p);
    }
    for (const auto& r : in_.running) {
      for (const auto p : apps::process_descendants(r.pid, r.start_time, processes))
        trees.insert(p);
    }
    for (const auto& w : fresh) {
      const auto pid = window_app_process_id(w.id);
      if (!pid || !trees.contains(*pid) || in_candidates(candidates, w.id) ||
          taken_by_any_app(in_.apps, w) || platform::is_console_window(w.id))
        continue;
      candidates.push_back({w, std::nullopt});
    }
  }

  std::optional<LaunchRelation> relation_of(uint32_t pid, const std::string& exe) {
    auto it = facts_.find(pid);
    if (it == facts_.end())
      it = facts_.emplace(pid, in_.manager.process_identity(pid)).first;
    return launch_relation_of_process(*in_.matcher, exe, it->second.image_path, it->second.aumid);
  }

  // Step 7: new windows of processes of the app's own that this start did not begin.
  void add_own_process_windows(std::vector<WaitCandidate>& candidates,
                               const std::vector<protocol::AppInfo>& fresh,
                               const std::vector<ForegroundEntry>& front) {
    const auto streamed = in_.manager.map_values();
    std::vector<WaitCandidate> found;
    for (const auto& w : fresh) {
      if (in_candidates(candidates, w.id) ||
          std::find(streamed.begin(), streamed.end(), w.id) != streamed.end() ||
          taken_by_any_app(in_.apps, w) || platform::is_console_window(w.id))
        continue;
      const auto pid = window_app_process_id(w.id);
      if (!pid)
        continue;
      if (auto why = relation_of(*pid, w.exe))
        found.push_back({w, why});
    }
    auto front_rank = [&](WindowId w) {
      for (size_t i = 0; i < front.size(); ++i) {
        if (front[i].window == w)
          return i;
      }
      return front.size();
    };
    std::stable_sort(found.begin(), found.end(),
                     [&](const WaitCandidate& a, const WaitCandidate& b) {
                       return front_rank(a.window.id) < front_rank(b.window.id);
                     });
    for (const auto& c : found) {
      if (!logged_.insert(c.window.id).second)
        continue;
      KLOG_INFO(kTarget,
                "a new window of a process of the app's own, which this start did not begin: a "
                "candidate",
                {"app", in_.app.name}, {"window", platform::window_hex(c.window.id)},
                {"exe", c.window.exe}, {"why", launch_relation_text(c.why)},
                {"came_to_front", front_rank(c.window.id) < front.size()});
    }
    if (found.size() >= 2) {
      std::string list;
      for (const auto& c : found)
        list += (list.empty() ? "" : ", ") + platform::window_hex(c.window.id);
      KLOG_INFO(kTarget, "several new windows of the app's processes; the one in front first",
                {"app", in_.app.name}, {"candidates", "[" + list + "]"});
    }
    candidates.insert(candidates.end(), found.begin(), found.end());
  }

  // Step 8: the first window of the lowest kind that has been a candidate for its settle time.
  std::optional<TakenWindow> settle(const std::vector<WaitCandidate>& candidates,
                                    platform::SteadyTime now,
                                    bool past_deadline) {
    struct Ranked {
      const WaitCandidate* c;
      uint8_t kind;
    };
    std::vector<Ranked> ranked;
    std::set<WindowId> present;
    for (const auto& c : candidates) {
      const auto kind = platform::showing_rank(platform::window_visibility(c.window.id));
      if (!kind)
        continue;
      present.insert(c.window.id);
      first_seen_.emplace(c.window.id, now);
      ranked.push_back({&c, *kind});
    }
    // Candidates that went before they were taken: a splash or an updater.
    for (auto it = first_seen_.begin(); it != first_seen_.end();) {
      if (present.contains(it->first) ||
          platform::window_visibility(it->first).state != platform::WindowState::Gone) {
        ++it;
        continue;
      }
      KLOG_INFO(kTarget,
                fmt::format("a window of the start went {} ms after it showed, before it was "
                            "taken: a splash or an updater, not the app's window; waiting for the "
                            "next",
                            ms_between(it->second, now)),
                {"app", in_.app.name}, {"window", platform::window_hex(it->first)});
      it = first_seen_.erase(it);
    }
    if (ranked.empty())
      return std::nullopt;
    uint8_t lowest = 2;
    for (const auto& r : ranked)
      lowest = std::min(lowest, r.kind);
    for (const auto& r : ranked) {
      if (r.kind != lowest)
        continue;
      const auto settled = first_seen_[r.c->window.id] + in_.timings.settle[lowest];
      if (!past_deadline && now < settled) {
        settled_at_ = settled_at_ ? std::min(*settled_at_, settled) : settled;
        continue;
      }
      if (r.c->why)
        KLOG_INFO(kTarget,
                  "taken as the app's: a new window of a process that is not the started "
                  "program's descendant",
                  {"app", in_.app.name}, {"window", platform::window_hex(r.c->window.id)},
                  {"exe", r.c->window.exe}, {"why", launch_relation_text(r.c->why)});
      return TakenWindow{r.c->window.id, false};
    }
    return std::nullopt;
  }

  // Step 9: a window of the app's that was open already and came to the front.
  std::optional<TakenWindow> window_in_front(const std::vector<ForegroundEntry>& front,
                                             platform::SteadyTime now) {
    std::optional<ForegroundEntry> f;
    if (!front.empty())
      f = front.front();
    else if (handed_over_at_)
      f = last_whole_front_;
    if (!f)
      return std::nullopt;
    const bool due = handed_over_at_ ? now - *handed_over_at_ >= kFrontAfterHandOver
                                     : now - f->since >= kFrontAfter;
    if (!due && !(now - f->since >= kFrontAfter))
      return std::nullopt;
    const auto described = describe_window(f->window);
    const auto pid = window_app_process_id(f->window);
    const std::string exe = described ? described->exe : std::string();
    std::optional<LaunchRelation> relation;
    if (pid)
      relation = relation_of(*pid, exe);
    const bool old = in_.open_before.contains(f->window);
    if (!front_reported_) {
      front_reported_ = true;
      std::string since;
      for (const auto& e : front)
        since += (since.empty() ? "" : ", ") + platform::window_hex(e.window);
      KLOG_INFO(kTarget, "no new window yet: the window in front", {"app", in_.app.name},
                {"front", platform::window_hex(f->window)},
                {"came_since_the_start", "[" + since + "]"}, {"open_before", old}, {"exe", exe},
                {"pid", pid.value_or(0)}, {"why", launch_relation_text(relation)});
    }
    if (!old || !described || platform::is_console_window(f->window))
      return std::nullopt;
    const auto streamed = in_.manager.map_values();
    if (std::find(streamed.begin(), streamed.end(), f->window) != streamed.end())
      return std::nullopt;
    if (!in_.app.match_title && titled_app_takes_window(in_.apps, in_.app, *described))
      return std::nullopt;
    std::optional<LaunchRelation> why;
    if (app_spec_matches_window(in_.app, *described))
      why = LaunchRelation::SameProgram;
    else
      why = relation;
    if (!why)
      return std::nullopt;
    KLOG_INFO(kTarget,
              "no new window: the start brought a window of the app's that was open already to "
              "the front (a tab in it?); streaming that one, which is NOT new: it stays when the "
              "session ends",
              {"app", in_.app.name}, {"window", platform::window_hex(f->window)}, {"exe", exe},
              {"why", launch_relation_text(why)}, {"handed_over", handed_over_at_.has_value()});
    return TakenWindow{f->window, true};
  }

  std::optional<TakenWindow> ask_window_choice(platform::SteadyTime now) {
    LaunchRoot root{in_.root.pid, in_.root.start_time, std::nullopt};
    if (in_.job)
      root.job_processes = apps::job_process_ids(in_.job);
    const auto secs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
    const auto chosen = window_choice().choose_app_window(
        in_.app, root, [] { return list_open_windows(); },
        [] { return platform::processes().list_processes(); }, secs, system_facts());
    if (!chosen)
      return std::nullopt;
    return TakenWindow{chosen->id, false};
  }

  std::string exe_of(WindowId w) {
    const auto d = describe_window(w);
    return d ? d->exe : std::string();
  }

  const WindowWaitInputs& in_;
  platform::SteadyTime start_{};
  platform::SteadyTime deadline_{};
  std::unordered_map<WindowId, platform::SteadyTime> first_seen_;
  // When the first candidate of this round that is not settled yet will be.
  std::optional<platform::SteadyTime> settled_at_;
  std::unordered_set<WindowId> logged_;
  std::unordered_map<uint32_t, ProcessIdentity> facts_;
  bool watch_decided_ = false;
  std::optional<platform::SteadyTime> handed_over_at_;
  std::optional<ForegroundEntry> last_whole_front_;
  bool front_reported_ = false;
};

}  // namespace

std::vector<protocol::AppInfo> claim_windows(std::span<const state::AppSpec> apps,
                                             const state::AppSpec& app,
                                             std::span<const protocol::AppInfo> windows) {
  std::vector<protocol::AppInfo> first, then;
  for (const auto& w : windows) {
    if (!app_spec_matches_window(app, w))
      continue;
    if (!app.match_title && titled_app_takes_window(apps, app, w))
      continue;
    const auto best = best_app_for_window(apps, w);
    (best && apps[*best] == app ? first : then).push_back(w);
  }
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

WindowWaitResult wait_for_app_window(const WindowWaitInputs& in) {
  return WindowWait(in).run();
}

}  // namespace kestrovan::apps
