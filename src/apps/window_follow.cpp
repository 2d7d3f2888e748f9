#include "apps/window_follow.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "apps/app_matcher.h"
#include "apps/footprint.h"
#include "apps/session_window_log.h"
#include "apps/window_list.h"
#include "base/log.h"
#include "base/path_text.h"
#include "core/process_snapshot.h"
#include "platform/services.h"
#include "platform/window_queries.h"

namespace kestrovan::apps {

namespace asio = boost::asio;

namespace {

std::unordered_map<uint32_t, uint64_t> start_times(const std::vector<platform::ProcessEntry>& list) {
  std::unordered_map<uint32_t, uint64_t> out;
  for (const auto& p : list)
    out.emplace(p.pid, p.start_time);
  return out;
}

std::vector<platform::ProcessRef> ancestor_refs(uint32_t pid,
                                                const std::vector<platform::ParentPair>& pairs,
                                                const std::unordered_map<uint32_t, uint64_t>& starts) {
  std::vector<platform::ProcessRef> out;
  for (uint32_t a : core::process_ancestor_ids(pid, pairs, kAncestorLimit)) {
    auto it = starts.find(a);
    out.push_back({a, it == starts.end() ? 0 : it->second});
  }
  return out;
}

bool in_first_ancestors(const std::vector<platform::ProcessRef>& ancestors, uint32_t pid) {
  const size_t n = std::min(ancestors.size(), kAncestorLimit);
  for (size_t i = 0; i < n; ++i) {
    if (ancestors[i].pid == pid)
      return true;
  }
  return false;
}

bool ancestor_is_app_process(const WindowFollow& follow,
                             const std::vector<platform::ProcessRef>& ancestors) {
  const size_t n = std::min(ancestors.size(), kAncestorLimit);
  for (size_t i = 0; i < n; ++i) {
    if (is_app_process(follow, ancestors[i]))
      return true;
  }
  return false;
}

std::optional<protocol::AppInfo> description_of(const FollowMachine& machine, WindowId w) {
  for (auto& info : machine.list_open_windows()) {
    if (info.id == w)
      return info;
  }
  return std::nullopt;
}

}  // namespace

bool is_app_process(const WindowFollow& follow, const platform::ProcessRef& process) {
  for (const auto& p : follow.processes) {
    if (p.pid == process.pid && p.created == process.start_time)
      return true;
  }
  return false;
}

std::string_view candidate_link_text(CandidateLink link) {
  switch (link) {
    case CandidateLink::Child:
      return "child";
    case CandidateLink::Launched:
      return "launched";
    case CandidateLink::Covering:
      return "covering";
    case CandidateLink::No:
      break;
  }
  return "no";
}

std::string_view replacement_match_text(ReplacementMatch match) {
  switch (match) {
    case ReplacementMatch::SameProcess:
      return "same process";
    case ReplacementMatch::Family:
      return "family";
    case ReplacementMatch::SameProgram:
      return "same program";
    case ReplacementMatch::AppSpec:
      return "app spec";
    case ReplacementMatch::No:
      break;
  }
  return "no";
}

double frame_overlap(const std::optional<platform::Rect>& candidate,
                     const std::optional<platform::Rect>& followed) {
  if (!candidate || !followed || candidate->empty() || followed->empty())
    return 0.0;
  const int64_t left = std::max(candidate->left, followed->left);
  const int64_t top = std::max(candidate->top, followed->top);
  const int64_t right = std::min(candidate->right, followed->right);
  const int64_t bottom = std::min(candidate->bottom, followed->bottom);
  if (right <= left || bottom <= top)
    return 0.0;
  const double inside = static_cast<double>(right - left) * static_cast<double>(bottom - top);
  return inside / (static_cast<double>(followed->width()) * static_cast<double>(followed->height()));
}

CandidateLink window_candidate_check(const WindowFollow& follow,
                                     const CandidateFacts& candidate,
                                     std::optional<std::chrono::nanoseconds> last_input_age) {
  if (candidate.window == follow.window || follow.open_at_start.contains(candidate.window))
    return CandidateLink::No;
  if (!candidate.pid || !follow.pid || *candidate.pid == *follow.pid)
    return CandidateLink::No;
  if (candidate.tool_or_console || candidate.exe.empty())
    return CandidateLink::No;
  const double overlap = frame_overlap(candidate.frame, follow.frame);
  const bool started_during =
      candidate.created != 0 && candidate.created >= follow.session_start;
  if (overlap >= 0.9 || candidate.foreground || (overlap > 0 && candidate.above && started_during)) {
    if (in_first_ancestors(candidate.ancestors, *follow.pid))
      return CandidateLink::Child;
    if (started_during && ancestor_is_app_process(follow, candidate.ancestors))
      return CandidateLink::Launched;
  }
  if (last_input_age && *last_input_age <= kCoveringInputAge && overlap >= 0.9 &&
      (candidate.foreground || candidate.above)) {
    return CandidateLink::Covering;
  }
  return CandidateLink::No;
}

ReplacementMatch match_replacement_window(const WindowFollow& follow, const ReplacementFacts& window) {
  const WindowId w = window.info.id;
  if (w == follow.window || follow.open_at_start.contains(w))
    return ReplacementMatch::No;
  if (follow.pid && window.pid && *follow.pid == *window.pid)
    return ReplacementMatch::SameProcess;
  if (ancestor_is_app_process(follow, window.ancestors))
    return ReplacementMatch::Family;
  if (follow.exclude_loose_matches || window.exclude_loose_matches)
    return ReplacementMatch::No;
  const auto claimed = best_app_for_window(follow.apps, window.info);
  if (window.program_relates &&
      (!claimed || (follow.app && follow.apps[*claimed] == *follow.app))) {
    return ReplacementMatch::SameProgram;
  }
  if (follow.app && app_spec_matches_window(*follow.app, window.info)) {
    const bool other = std::any_of(follow.apps.begin(), follow.apps.end(), [&](const auto& spec) {
      return !(spec == *follow.app) && app_spec_matches_window(spec, window.info);
    });
    if (!other)
      return ReplacementMatch::AppSpec;
  }
  return ReplacementMatch::No;
}

std::optional<size_t> best_replacement_window(const WindowFollow& follow,
                                              const std::vector<ReplacementFacts>& windows) {
  std::optional<size_t> best;
  ReplacementMatch best_kind = ReplacementMatch::No;
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto kind = match_replacement_window(follow, windows[i]);
    if (kind != ReplacementMatch::No && (!best || kind < best_kind)) {
      best = i;
      best_kind = kind;
    }
  }
  return best;
}

FollowMachine system_follow_machine(
    std::function<std::optional<state::AppSpec>(const protocol::AppInfo&)> app_for_window,
    std::function<std::vector<state::AppSpec>()> configured_apps,
    std::function<std::optional<GameReason>(const std::string&, const std::vector<std::string>&)>
        classify_game,
    std::function<bool(const std::string&)> remember_game) {
  FollowMachine m;
  m.list_processes = [] { return core::list_processes(); };
  m.parent_pairs = [] { return core::process_parent_pairs(); };
  m.top_level_windows = [] {
    std::vector<WindowId> out;
    for (const auto& w : list_top_level_windows())
      out.push_back(w.window);
    return out;
  };
  m.list_open_windows = [] { return list_open_windows(); };
  m.window_process = [](WindowId w) { return window_app_process_id(w); };
  m.image_path = [](uint32_t pid) { return core::process_image_path(pid); };
  m.frame = [](WindowId w) { return platform::window_frame_rect(w); };
  m.foreground = [] { return platform::desktop().foreground(); };
  m.window_above = [](WindowId w) -> WindowId {
    auto above = platform::desktop().window_above(w);
    return above ? *above : 0;
  };
  m.tool_or_console = [](WindowId w) {
    const auto facts = platform::desktop().facts(w);
    if (facts && (facts->ex_style & platform::win::kWsExToolWindow) != 0)
      return true;
    return platform::is_console_window(w);
  };
  m.is_window = [](WindowId w) { return platform::desktop().is_window(w); };
  m.self = [] { return platform::processes().self(); };
  m.filetime_now = [] { return core::filetime_now(); };
  m.app_for_window = std::move(app_for_window);
  m.configured_apps = std::move(configured_apps);
  m.classify_game = std::move(classify_game);
  m.remember_game = std::move(remember_game);
  return m;
}

WindowFollow make_window_follow(const FollowMachine& machine,
                                const protocol::Uuid& session_id,
                                WindowId window,
                                uint64_t session_start,
                                std::optional<ProcessMatcher> launch) {
  const auto processes = machine.list_processes();
  const auto starts = start_times(processes);
  WindowFollow f;
  f.window = window;
  f.session_start = session_start;
  f.launch = std::move(launch);
  for (WindowId w : machine.top_level_windows())
    f.open_at_start.emplace(w, machine.window_process(w).value_or(0));
  f.pid = machine.window_process(window);
  if (f.pid) {
    if (auto path = machine.image_path(*f.pid))
      f.exe = *path;
  }
  protocol::AppInfo info;
  if (auto described = description_of(machine, window)) {
    info = *described;
  } else {
    info.id = window;
    info.exe = std::string(file_name_of(f.exe));
  }
  f.title = info.title;
  f.app = machine.app_for_window(info);
  f.apps = machine.configured_apps();
  f.frame = machine.frame(window);
  if (f.pid) {
    auto it = starts.find(*f.pid);
    f.processes.push_back({it == starts.end() ? 0 : it->second, *f.pid});
    // The launchers up to this program: the process's ancestors with their programs.
    std::vector<SnapshotProcess> snapshot;
    snapshot.reserve(processes.size());
    for (const auto& p : processes)
      snapshot.push_back({p.pid, p.parent, p.start_time, p.name, std::nullopt});
    for (const auto& key :
         process_ancestor_exes(*f.pid, snapshot, machine.self(), machine.image_path)) {
      if (auto path = machine.image_path(key.pid))
        f.launcher_chain.push_back(*path);
    }
  }
  if (!f.launcher_chain.empty()) {
    KLOG_DEBUG(kSessionWindowLogTarget,
               "the streamed window's launcher: what it starts from now on is the app's",
               {"session", session_id.to_string()}, {"window", platform::window_hex(window)},
               {"launcher", f.launcher_chain.front()});
  }
  return f;
}

std::optional<ScanFind> window_scan(const FollowMachine& machine,
                                    const protocol::Uuid& session_id,
                                    const WindowFollow& follow,
                                    std::optional<std::chrono::nanoseconds> last_input_age) {
  WindowFollow current = follow;
  if (machine.is_window(follow.window)) {
    if (auto frame = machine.frame(follow.window))
      current.frame = frame;
  }
  const auto listed = machine.list_open_windows();
  std::vector<protocol::AppInfo> fresh;
  for (const auto& info : listed) {
    if (!current.open_at_start.contains(info.id))
      fresh.push_back(info);
  }
  ScanFind out;
  out.followed_frame = current.frame;
  if (fresh.empty())
    return std::nullopt;
  const auto processes = machine.list_processes();
  const auto pairs = machine.parent_pairs();
  const auto starts = start_times(processes);
  const WindowId fg = machine.foreground();
  std::set<WindowId> above;
  WindowId step = follow.window;
  for (size_t i = 0; i < kZOrderWalkLimit; ++i) {
    step = machine.window_above(step);
    if (step == 0 || !above.insert(step).second)
      break;
  }
  for (const auto& info : fresh) {
    CandidateFacts c;
    c.window = info.id;
    c.title = info.title;
    c.pid = machine.window_process(info.id);
    if (c.pid) {
      if (auto path = machine.image_path(*c.pid))
        c.exe = *path;
      auto it = starts.find(*c.pid);
      c.created = it == starts.end() ? 0 : it->second;
      c.ancestors = ancestor_refs(*c.pid, pairs, starts);
    }
    c.frame = machine.frame(info.id);
    c.foreground = info.id == fg;
    c.above = above.contains(info.id);
    c.tool_or_console = machine.tool_or_console(info.id);
    const auto link = window_candidate_check(current, c, last_input_age);
    if (link != CandidateLink::No) {
      KLOG_DEBUG(kSessionWindowLogTarget, "a window the app launched",
                 {"session", session_id.to_string()}, {"link", candidate_link_text(link)},
                 {"window", platform::window_hex(c.window)});
      out.candidate = std::move(c);
      out.link = link;
      return out;
    }
  }
  return std::nullopt;
}

std::optional<GameOutcome> window_game_check(const FollowMachine& machine,
                                             const protocol::Uuid& session_id,
                                             WindowFollow& follow,
                                             WindowId window,
                                             platform::SteadyTime now) {
  const auto pid = machine.window_process(window);
  if (!pid)
    return std::nullopt;
  const std::string exe = machine.image_path(*pid).value_or("");
  std::vector<std::string> ancestors;
  for (uint32_t a : core::process_ancestor_ids(*pid, machine.parent_pairs(), kAncestorLimit)) {
    if (auto path = machine.image_path(a))
      ancestors.push_back(*path);
  }
  const auto reason = machine.classify_game(exe, ancestors);
  if (!reason)
    return std::nullopt;
  const std::string sid = session_id.to_string();
  if (reason->kind == GameReason::Kind::WentFullScreenBefore) {
    auto it = follow.open_at_start.find(window);
    if (it != follow.open_at_start.end() && it->second == *pid) {
      KLOG_INFO(kSessionWindowLogTarget,
                "went full screen before, but this window was open before the session: what it is "
                "now decides",
                {"session", sid}, {"window", platform::window_hex(window)}, {"exe", exe});
      return std::nullopt;
    }
  }
  KLOG_INFO(kSessionWindowLogTarget,
            fmt::format("a game ({}): it keeps its own size and shape from its first window",
                        game_reason_text(*reason)),
            {"session", sid}, {"window", platform::window_hex(window)}, {"exe", exe});
  if (reason->kind == GameReason::Kind::WentFullScreenBefore && !follow.noted_game)
    follow.noted_game.emplace(exe, now);
  return GameOutcome{*reason, exe};
}

void WindowEventChannel::push(uint8_t value) {
  std::lock_guard lock(mutex_);
  items_.push_back(value);
}

std::optional<uint8_t> WindowEventChannel::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty())
    return std::nullopt;
  const uint8_t v = items_.front();
  items_.pop_front();
  return v;
}

WindowFollowing::WindowFollowing(protocol::Uuid session_id,
                                 WindowFollow first,
                                 FollowMachine machine,
                                 FollowSeams seams,
                                 platform::Clock& clock,
                                 std::shared_ptr<WindowEventChannel> events)
    : session_id_(session_id),
      followed_(std::move(first)),
      machine_(std::move(machine)),
      seams_(std::move(seams)),
      clock_(clock),
      events_(events ? std::move(events) : std::make_shared<WindowEventChannel>()) {}

void WindowFollowing::fill_empty_seams(FollowSeams streaming) {
  const auto fill = [](auto& mine, auto& theirs) {
    if (!mine)
      mine = std::move(theirs);
  };
  fill(seams_.wait_for_window_back, streaming.wait_for_window_back);
  fill(seams_.current_game, streaming.current_game);
  fill(seams_.take_window, streaming.take_window);
  fill(seams_.register_session, streaming.register_session);
  fill(seams_.reset_picture_size, streaming.reset_picture_size);
  fill(seams_.start_input_thread, streaming.start_input_thread);
  fill(seams_.restart_pipeline, streaming.restart_pipeline);
  fill(seams_.repoint_audio, streaming.repoint_audio);
  fill(seams_.resend_frame_size, streaming.resend_frame_size);
  fill(seams_.send_app_closed, streaming.send_app_closed);
  fill(seams_.note_window_process, streaming.note_window_process);
  fill(seams_.session_app_exe, streaming.session_app_exe);
}

WindowFollowing::~WindowFollowing() {
  if (capture_stop_)
    *capture_stop_ = true;
}

ReplacementWatch follow_replacement_watch(const protocol::Uuid& session_id,
                                          const WindowFollow& followed,
                                          std::vector<ProcKey> roots,
                                          std::chrono::milliseconds launch_timeout,
                                          bool launchers,
                                          bool handover_possible) {
  ReplacementApp app;
  app.roots = std::move(roots);
  app.window = followed.window;
  app.started_shortly_before = handover_possible;
  app.spec = followed.app;
  app.matcher = followed.launch;
  return wait_for_app_window_back(session_id, std::move(app), launch_timeout, launchers);
}

WindowEventSink WindowFollowing::event_sink() const {
  return [channel = events_](uint8_t v) { channel->push(v); };
}

void WindowFollowing::window_gone() {
  if (capture_target_)
    return;
  std::optional<std::chrono::nanoseconds> since_input;
  if (last_input_)
    since_input = clock_.steady_now() - *last_input_;
  auto watch = seams_.wait_for_window_back(followed_, !launchers_.empty(), since_input);
  capture_target_ = std::move(watch.join);
  capture_stop_ = std::move(watch.stop);
}

asio::awaitable<bool> WindowFollowing::take_window_event() {
  auto channel = events_;
  const auto value = channel->try_pop();
  if (!value)
    co_return false;
  const std::string sid = this->sid();
  switch (*value) {
    case 0:
      window_gone();
      break;
    case 1:
      seams_.resend_frame_size();
      break;
    case 2: {
      auto job = runtime::start_blocking_job([machine = machine_, exe = followed_.exe,
                                              list = handover_, sid] {
        if (!exe.empty() && machine.remember_game(exe)) {
          KLOG_INFO(kSessionWindowLogTarget,
                    fmt::format(
                        "{} went full screen: from now on it is a game from its first window", exe),
                    {"session", sid});
        }
        for (const auto& other : list) {
          if (machine.remember_game(other)) {
            KLOG_INFO(kSessionWindowLogTarget,
                      fmt::format("{} handed its window over to a game: from now on it is a game "
                                  "from its first window too",
                                  other),
                      {"session", sid});
          }
        }
      });
      try {
        auto waiting = runtime::blocking_job_result(job);
        co_await std::move(waiting);
      } catch (const std::exception&) {
        // The games list could not be written; the next full-screen event tries again.
      }
      break;
    }
    default:
      break;
  }
  co_return true;
}

bool WindowFollowing::capture_target_done() const {
  return capture_target_ && runtime::blocking_job_done(capture_target_);
}

asio::awaitable<std::optional<std::string>> WindowFollowing::take_capture_target() {
  auto job = std::move(capture_target_);
  capture_target_.reset();
  capture_stop_.reset();
  std::optional<ReplacementCandidate> found;
  try {
    auto waiting = runtime::blocking_job_result(job);
    found = co_await std::move(waiting);
  } catch (const std::exception&) {
    found.reset();  // a wait that ended abnormally found nothing
  }
  if (found) {
    struct Made {
      WindowFollow target;
      ReplacementMatch match = ReplacementMatch::No;
      std::optional<GameOutcome> game;
    };
    const auto current_game = seams_.current_game ? seams_.current_game() : std::nullopt;
    auto making = runtime::start_blocking_job([machine = machine_, followed = followed_,
                                               sid = session_id_, info = found->info, current_game,
                                               now = clock_.steady_now()]() mutable {
      Made made;
      made.target = make_window_follow(machine, sid, info.id, followed.session_start, followed.launch);
      made.target.exclude_loose_matches = followed.exclude_loose_matches;
      ReplacementFacts facts;
      facts.info = info;
      facts.pid = made.target.pid;
      if (facts.pid) {
        const auto list = machine.list_processes();
        facts.ancestors = ancestor_refs(*facts.pid, machine.parent_pairs(), start_times(list));
        if (followed.launch) {
          facts.program_relates =
              launch_relation_of_process(*followed.launch, file_name_of(made.target.exe),
                                         made.target.exe.empty()
                                             ? std::nullopt
                                             : std::optional<std::string>(made.target.exe),
                                         std::nullopt)
                  .has_value();
        }
      }
      made.match = match_replacement_window(followed, facts);
      if (made.match != ReplacementMatch::No)
        made.game = current_game ? current_game
                                 : window_game_check(machine, sid, followed, info.id, now);
      return std::pair{std::move(made), std::move(followed.noted_game)};
    });
    try {
      auto waiting = runtime::blocking_job_result(making);
      auto result = co_await std::move(waiting);
      auto& made = result.first;
      auto& noted = result.second;
      if (made.match != ReplacementMatch::No) {
        followed_.noted_game = std::move(noted);
        // The app's processes go on with the new window's.
        for (const auto& p : followed_.processes) {
          if (made.target.processes.empty() || !(made.target.processes.back() == p))
            made.target.processes.push_back(p);
        }
        pending_ = PendingSwitch{SwitchKind::Replaced, std::move(made.target), CandidateLink::No,
                                 std::move(made.game)};
        co_return std::nullopt;
      }
      KLOG_DEBUG(kSessionWindowLogTarget, "the window found cannot stand for the app",
                 {"session", sid()}, {"window", platform::window_hex(found->info.id)});
    } catch (const std::exception&) {
      // The window's facts could not be read: it counts as no window found.
    }
  }
  auto falling = fall_back_to_launcher();
  co_return co_await std::move(falling);
}

asio::awaitable<std::optional<std::string>> WindowFollowing::fall_back_to_launcher() {
  while (!launchers_.empty()) {
    WindowFollow launcher = std::move(launchers_.back());
    launchers_.pop_back();
    struct Found {
      bool alive = false;
      std::optional<GameOutcome> game;
      WindowFollow record;
    };
    auto looking = runtime::start_blocking_job([machine = machine_, sid = session_id_, launcher,
                                                now = clock_.steady_now()]() mutable {
      Found found;
      const auto windows = machine.top_level_windows();
      found.alive = std::find(windows.begin(), windows.end(), launcher.window) != windows.end() &&
                    machine.window_process(launcher.window) == launcher.pid;
      if (found.alive) {
        if (auto frame = machine.frame(launcher.window))
          launcher.frame = frame;
        found.game = window_game_check(machine, sid, launcher, launcher.window, now);
      }
      found.record = std::move(launcher);
      return found;
    });
    std::optional<Found> found;
    try {
      auto waiting = runtime::blocking_job_result(looking);
      found = co_await std::move(waiting);
    } catch (const std::exception&) {
      found.reset();
    }
    if (found && found->alive) {
      pending_ = PendingSwitch{SwitchKind::BackToLauncher, std::move(found->record),
                               CandidateLink::No, std::move(found->game)};
      co_return std::nullopt;
    }
    KLOG_INFO(kSessionWindowLogTarget,
              fmt::format("the launcher {} is gone too", platform::window_hex(launcher.window)),
              {"session", sid()});
  }
  co_return app_closed("no window replaced it; the app closed");
}

std::optional<std::string> WindowFollowing::app_closed(std::string_view line) {
  KLOG_INFO(kSessionWindowLogTarget, line, {"session_id", sid()},
            {"window", platform::window_hex(followed_.window)});
  seams_.send_app_closed();
  return std::string("app closed");
}

void WindowFollowing::start_scan() {
  if (scan_ || capture_target_)
    return;
  std::optional<std::chrono::nanoseconds> since_input;
  if (last_input_)
    since_input = clock_.steady_now() - *last_input_;
  scan_window_ = followed_.window;
  scan_ = runtime::start_blocking_job(
      [machine = machine_, sid = session_id_, follow = followed_, since_input] {
        return window_scan(machine, sid, follow, since_input);
      });
}

bool WindowFollowing::scan_done() const {
  return scan_ && runtime::blocking_job_done(scan_);
}

asio::awaitable<void> WindowFollowing::take_scan() {
  auto job = std::move(scan_);
  scan_.reset();
  std::optional<ScanFind> find;
  try {
    auto waiting = runtime::blocking_job_result(job);
    find = co_await std::move(waiting);
  } catch (const std::exception&) {
    co_return;  // the next tick tries again
  }
  if (scan_window_ != followed_.window)
    co_return;
  if (!find || pending_ || capture_target_)
    co_return;
  if (find->followed_frame)
    followed_.frame = find->followed_frame;
  auto making = runtime::start_blocking_job([machine = machine_, followed = followed_,
                                             sid = session_id_, window = find->candidate.window,
                                             now = clock_.steady_now()]() mutable {
    auto target = make_window_follow(machine, sid, window, followed.session_start, followed.launch);
    target.exclude_loose_matches = followed.exclude_loose_matches;
    auto game = window_game_check(machine, sid, followed, window, now);
    return std::tuple{std::move(target), std::move(game), std::move(followed.noted_game)};
  });
  try {
    auto waiting = runtime::blocking_job_result(making);
    auto result = co_await std::move(waiting);
    auto& [target, game, noted] = result;
    if (pending_ || capture_target_ || scan_window_ != followed_.window)
      co_return;
    followed_.noted_game = std::move(noted);
    for (const auto& p : followed_.processes) {
      if (target.processes.empty() || !(target.processes.back() == p))
        target.processes.push_back(p);
    }
    pending_ = PendingSwitch{SwitchKind::Launched, std::move(target), find->link, std::move(game)};
  } catch (const std::exception&) {
    // The new window's facts could not be read; the next tick tries again.
  }
}

bool WindowFollowing::log_switch(const PendingSwitch& sw) {
  const std::string sid = this->sid();
  const WindowId old_window = followed_.window;
  const WindowId new_window = sw.target.window;
  switch (sw.kind) {
    case SwitchKind::Replaced:
      KLOG_INFO(kSessionWindowLogTarget,
                fmt::format("the app's window was replaced: {} \u2192 {}, exe {}",
                            platform::window_hex(old_window), platform::window_hex(new_window),
                            sw.target.exe),
                {"session_id", sid});
      if (seams_.session_app_exe) {
        if (auto exe = seams_.session_app_exe();
            exe && !exe->empty() &&
            std::find(handover_.begin(), handover_.end(), *exe) == handover_.end()) {
          handover_.push_back(*exe);
        }
      }
      return false;
    case SwitchKind::Launched:
      KLOG_INFO(kSessionWindowLogTarget,
                fmt::format("following a window the app launched: {} \u2192 {}, exe {}",
                            platform::window_hex(old_window), platform::window_hex(new_window),
                            sw.target.exe),
                {"session_id", sid}, {"link", candidate_link_text(sw.link)});
      launchers_.push_back(followed_);
      return true;
    case SwitchKind::BackToLauncher:
      KLOG_INFO(
          kSessionWindowLogTarget,
          fmt::format("the launched window closed: back to {}", platform::window_hex(new_window)),
          {"session_id", sid});
      return false;
  }
  return false;
}

asio::awaitable<std::optional<std::string>> WindowFollowing::hand_over_window(
    WindowId new_window,
    std::optional<GameOutcome> game) {
  // The hand-over stops the window control's thread (waiting up to 3 s for it) and starts the
  // next one: a blocking job, so that the runtime's thread goes on serving everything else.
  auto taking =
      runtime::start_blocking_job([take = seams_.take_window, new_window, game = std::move(game),
                                   sink = event_sink()]() -> std::optional<std::string> {
        try {
          return take(new_window, game, sink);
        } catch (const std::exception& e) {
          return fmt::format("the hand-over ended abnormally: {}", e.what());
        }
      });
  auto waiting = runtime::blocking_job_result(taking);
  co_return co_await std::move(waiting);
}

asio::awaitable<bool> WindowFollowing::back_to_launcher_if_alive() {
  auto checking =
      runtime::start_blocking_job([machine = machine_, sid = session_id_, back = followed_,
                                   now = clock_.steady_now()]() mutable {
        std::optional<GameOutcome> game;
        const bool alive =
            machine.is_window(back.window) && machine.window_process(back.window) == back.pid;
        if (alive)
          game = window_game_check(machine, sid, back, back.window, now);
        return std::pair{alive, std::move(game)};
      });
  try {
    auto waiting = runtime::blocking_job_result(checking);
    auto result = co_await std::move(waiting);
    const bool alive = result.first;
    auto& game = result.second;
    if (alive) {
      pending_ =
          PendingSwitch{SwitchKind::BackToLauncher, followed_, CandidateLink::No, std::move(game)};
      co_return true;
    }
  } catch (const std::exception&) {
    // Unreadable: it is looked for as a gone window.
  }
  co_return false;
}

asio::awaitable<std::optional<std::string>> WindowFollowing::recover_from_refused_take(
    WindowFollow previous,
    WindowId new_window,
    bool pushed,
    std::string refused) {
  const std::string sid = this->sid();
  ++failed_takes_;
  auto reading = runtime::start_blocking_job(
      [machine = machine_, new_window] { return machine.window_process(new_window); });
  auto waiting = runtime::blocking_job_result(reading);
  const auto pid_now = co_await std::move(waiting);
  if (failed_takes_ <= kVanishedWindowsSkipped && pid_now.value_or(0) == 0) {
    KLOG_INFO(
        kSessionWindowLogTarget,
        fmt::format("the new window {} went before it could be taken ({}): looking for the next",
                    platform::window_hex(new_window), refused),
        {"session_id", sid});
    if (pushed)
      launchers_.pop_back();
    followed_ = std::move(previous);
    seams_.register_session(followed_.window);
    // The launcher that the vanished window came from is still there: it is taken again at the
    // next pass, since no window replaces a window that has not gone.
    if (pushed && co_await back_to_launcher_if_alive())
      co_return std::nullopt;
    window_gone();
    co_return std::nullopt;
  }
  KLOG_INFO(kSessionWindowLogTarget, fmt::format("the new window is gone as well: {}", refused),
            {"session_id", sid});
  seams_.send_app_closed();
  co_return std::string("app closed");
}

void WindowFollowing::restart_media_on(WindowId new_window, SwitchKind kind) {
  failed_takes_ = 0;
  seams_.start_input_thread(new_window);
  seams_.restart_pipeline(new_window);
  seams_.repoint_audio(new_window, followed_.pid);
  if (kind == SwitchKind::Launched && followed_.pid && !followed_.processes.empty() &&
      followed_.processes.front().created != 0 &&
      followed_.processes.front().created >= followed_.session_start) {
    if (seams_.note_window_process(*followed_.pid, followed_.processes.front().created,
                                   followed_.exe)) {
      KLOG_INFO(kSessionWindowLogTarget,
                "it started during the session: it is closed when the session ends",
                {"session_id", sid()}, {"pid", *followed_.pid});
    }
  }
}

asio::awaitable<std::optional<std::string>> WindowFollowing::run_switch() {
  if (!pending_)
    co_return std::nullopt;
  PendingSwitch sw = std::move(*pending_);
  pending_.reset();
  const WindowId new_window = sw.target.window;
  const bool pushed = log_switch(sw);
  WindowFollow previous = std::move(followed_);
  followed_ = std::move(sw.target);
  seams_.register_session(new_window);
  seams_.reset_picture_size();
  events_ = std::make_shared<WindowEventChannel>();
  const std::optional<std::string> refused = co_await hand_over_window(new_window, sw.game);
  if (refused) {
    auto recovering = recover_from_refused_take(std::move(previous), new_window, pushed, *refused);
    co_return co_await std::move(recovering);
  }
  restart_media_on(new_window, sw.kind);
  co_return std::nullopt;
}

}  // namespace kestrovan::apps
