#include "apps/window_choice.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "apps/app_icons.h"
#include "apps/app_matcher.h"
#include "apps/path_texts.h"
#include "apps/process_matcher.h"
#include "apps/program_facts.h"
#include "apps/signers.h"
#include "base/ascii.h"
#include "base/log.h"
#include "core/choice_helpers.h"
#include "hub/window_messages.h"
#include "platform/services.h"
#include "platform/window_queries.h"
#include "protocol/base64.h"
#include "runtime/blocking.h"
#include "state/path_text_helpers.h"
#include "state/text_rules.h"

namespace kestrovan::apps {
namespace {

using protocol::Relation;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kestrovan_streamer::window_choice";
constexpr uint64_t kAskAfterSecs = 4;
constexpr uint64_t kAskAfterSecsAllOther = 10;
constexpr auto kAnswerWait = 120s;
constexpr auto kAnswerPoll = 200ms;

thread_local std::optional<WindowChoiceContext> t_context;

// The folder of a program path: '/' as '\', lower-cased, cut before the last '\'.
std::optional<std::string> folder_of(const std::optional<std::string>& path) {
  if (!path)
    return std::nullopt;
  std::string p = *path;
  std::replace(p.begin(), p.end(), '/', '\\');
  p = state::lower_case(p);
  const auto cut = p.rfind('\\');
  if (cut == std::string::npos || cut == 0)
    return std::nullopt;
  return p.substr(0, cut);
}

std::string lower_exe_of(std::string_view exe) {
  std::string out(file_name_of(exe));
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

std::string secure_random_id() {
  uint8_t bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("the secure random source failed");
  return lower_hex(bytes);
}

const char* reason_text(bool by_rule) {
  return by_rule ? "the user's window rule" : "a window hint";
}

}  // namespace

struct WindowChoice::Answer {
  std::mutex mutex;
  std::optional<std::optional<std::string>> value;  // guarded by mutex
  bool closed = false;                              // guarded by mutex
  bool waiting = true;                              // guarded by mutex
  std::stop_source wake;
};

SystemFacts system_facts() {
  SystemFacts f;
  f.window_process_id = [](WindowId w) { return window_app_process_id(w); };
  f.window_class_name = [](WindowId w) -> std::optional<std::string> {
    auto name = platform::window_class_name(w, 257);
    if (name.empty())
      return std::nullopt;
    return name;
  };
  f.process_image_path = [](uint32_t pid) { return process_image_path(pid); };
  f.program_signer = [](const std::string& path) { return program_signer(path); };
  f.program_file_version = [](const std::string& path) { return program_file_version(path); };
  f.program_icon = [](const std::string& path) -> std::optional<std::string> {
    const auto picture = extract_app_icon(path);
    const auto png = picture ? rgba_to_png(*picture) : std::nullopt;
    if (!png)
      return std::nullopt;
    return protocol::base64_encode(*png);
  };
  f.resolve_program_path = [](const std::string& command) -> std::optional<std::string> {
    auto path = resolve_program_path(command);
    if (!path)
      return std::nullopt;
    return state::utf8_lossy(path->string());
  };
  return f;
}

void install_window_choice_context(WindowChoiceContext context) {
  t_context = std::move(context);
}

void clear_window_choice_context() {
  t_context.reset();
}

WindowChoiceSinks default_window_choice_sinks() {
  WindowChoiceSinks sinks;
  sinks.queue_message = [](protocol::StreamerToServer m) { hub::queue_window_vote(std::move(m)); };
  sinks.start_vote = [](VoteJob job) {
    // On a thread the process's end joins.
    runtime::start_process_thread([job = std::move(job)] {
      build_window_vote_thread(
          job, [](protocol::StreamerToServer m) { hub::queue_window_vote(std::move(m)); });
    });
  };
  sinks.random_id = secure_random_id;
  sinks.program_roots = [] { return program_roots(); };
  return sinks;
}

WindowChoice::WindowChoice(WindowChoiceSinks sinks) : sinks_(std::move(sinks)) {}

WindowChoice& window_choice() {
  static WindowChoice choice;
  return choice;
}

void WindowChoice::set_window_rules_and_hints(std::vector<protocol::WindowRule> rules,
                                              std::vector<protocol::WindowHint> hints,
                                              bool votes_allowed) {
  std::unique_lock lock(state_);
  rules_ = std::move(rules);
  hints_ = std::move(hints);
  votes_allowed_ = votes_allowed;
}

void WindowChoice::set_window_rules_and_hints(const protocol::ManagedConfig& managed) {
  set_window_rules_and_hints(managed.window_rules, managed.window_hints, managed.window_votes);
}

std::vector<protocol::WindowRule> WindowChoice::rules() const {
  std::shared_lock lock(state_);
  return rules_;
}

bool WindowChoice::deliver_window_chosen(const protocol::Uuid& session,
                                         std::optional<std::string> id) {
  std::shared_ptr<Answer> answer;
  {
    std::lock_guard lock(waiting_);
    auto node = waiting_answers_.extract(session);
    if (!node) {
      KLOG_DEBUG(kTarget, "a window choice nobody asked for", {"session", session.to_string()});
      return false;
    }
    answer = std::move(node.mapped());
  }
  std::lock_guard lock(answer->mutex);
  answer->value = std::move(id);
  answer->wake.request_stop();
  return answer->waiting;
}

struct WindowChoice::Candidate {
  std::string title;
  std::string exe;
  std::string class_name;
  std::optional<std::string> program_path;
  std::optional<uint32_t> pid;
  WindowId window = 0;
  Relation relation = Relation::Other;
};

struct WindowChoice::Round {
  const state::AppSpec& app;
  const LaunchRoot& launch;
  const std::function<std::vector<protocol::AppInfo>()>& list_windows;
  const std::function<std::vector<core::ProcessEntry>()>& list_processes;
  const SystemFacts& facts;
  WindowChoiceContext& context;
  std::vector<protocol::AppInfo> windows;  // as listed at the round's start
  std::string key;                         // the app's key of rules and hints
  std::optional<protocol::WindowRule> rule;
  std::vector<protocol::WindowHint> hints;
  bool votes_allowed = false;
  std::vector<core::ProcessEntry> processes;
  std::vector<Candidate> candidates;
  std::vector<std::string> ids;  // the candidates' ids in the phone's offer

  // The start's program path: the root process's image, else the command resolved.
  std::optional<std::string> start_path_now() const {
    auto path = facts.process_image_path(launch.pid);
    return path ? path : facts.resolve_program_path(app.command);
  }
  bool matches_basics(const std::string& exe,
                      const std::string& cls,
                      Relation relation,
                      const std::optional<std::string>& signer,
                      const Candidate& c) const {
    if (!ascii_iequal(c.exe, exe) || !ascii_iequal(c.class_name, cls) || c.relation != relation)
      return false;
    if (!signer)
      return true;
    if (!c.program_path)
      return false;
    const auto found = facts.program_signer(*c.program_path);
    return found && ascii_iequal(*found, *signer);
  }
  std::optional<protocol::AppInfo> decided(const Candidate& c, bool by_rule) const {
    KLOG_INFO(kTarget, fmt::format("the app's window by {}", reason_text(by_rule)),
              {"app", app.name}, {"window", fmt::format("{:#x}", c.window)},
              {"why", reason_text(by_rule)});
    for (const auto& w : windows)
      if (w.id == c.window)
        return w;
    return std::nullopt;
  }
};

void WindowChoice::read_rules_and_hints(Round& round) const {
  std::shared_lock lock(state_);
  for (const auto& r : rules_) {
    if (r.app == round.key) {
      round.rule = r;
      break;
    }
  }
  for (const auto& h : hints_)
    if (h.app == round.key)
      round.hints.push_back(h);
  round.votes_allowed = votes_allowed_;
}

void WindowChoice::list_candidates(Round& round) {
  const auto& launch = round.launch;
  const auto& facts = round.facts;
  round.processes = round.list_processes();
  std::vector<core::ParentPair> pairs;
  pairs.reserve(round.processes.size());
  for (const auto& p : round.processes)
    pairs.emplace_back(p.pid, p.parent);
  auto start_processes = core::process_tree_ids(launch.pid, pairs);
  if (launch.job_processes)
    for (const uint32_t pid : *launch.job_processes)
      start_processes.merge(core::process_tree_ids(pid, pairs));

  const auto start_path = round.start_path_now();
  const std::string_view start_exe = command_file_name(round.app.command);
  const auto start_folder = folder_of(start_path);
  for (const auto& w : round.windows) {
    if (round.context.windows_before.count(w.id))
      continue;
    Candidate c;
    c.window = w.id;
    c.title = state::strip_control_chars(w.title, 200);
    c.exe = w.exe;
    c.class_name = facts.window_class_name(w.id).value_or("");
    c.pid = facts.window_process_id(w.id);
    if (c.pid)
      c.program_path = facts.process_image_path(*c.pid);
    if (!c.pid) {
      c.relation = Relation::Other;
    } else if (*c.pid == launch.pid || exe_names_match(start_exe, c.exe)) {
      c.relation = Relation::Self;
    } else if (start_processes.count(*c.pid)) {
      c.relation = Relation::Child;
    } else if (const auto it = std::find_if(round.processes.begin(), round.processes.end(),
                                            [&](const auto& p) { return p.pid == *c.pid; });
               it != round.processes.end() &&
               round.context.processes_before.count({it->start_time, it->pid})) {
      c.relation = Relation::Existing;
    } else if (!c.program_path) {
      c.relation = Relation::Other;
    } else if (start_folder && folder_of(c.program_path) == start_folder) {
      c.relation = Relation::SameFolder;
    } else {
      c.relation = Relation::Other;
    }
    round.candidates.push_back(std::move(c));
  }
  std::stable_sort(round.candidates.begin(), round.candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.relation < b.relation; });
  if (round.candidates.size() > kMaxCandidates)
    round.candidates.resize(kMaxCandidates);
}

std::optional<protocol::AppInfo> WindowChoice::decide_by_rule_or_hint(const Round& round) {
  if (const auto& rule = round.rule) {
    const Candidate* only = nullptr;
    size_t count = 0;
    for (const auto& c : round.candidates) {
      if (round.matches_basics(rule->exe, rule->class_name, rule->relation, rule->signer, c)) {
        only = &c;
        ++count;
      }
    }
    if (count == 1)
      return round.decided(*only, true);
  }
  for (const auto& hint : round.hints) {
    const Candidate* only = nullptr;
    size_t count = 0;
    for (const auto& c : round.candidates) {
      if (!round.matches_basics(hint.exe, hint.class_name, hint.relation, hint.signer, c))
        continue;
      if (hint.version_min || hint.version_max) {
        const auto version =
            c.program_path ? round.facts.program_file_version(*c.program_path) : std::nullopt;
        if (!core::version_within_hint(hint, version))
          continue;
      }
      only = &c;
      ++count;
    }
    if (count == 1)
      return round.decided(*only, false);
  }
  return std::nullopt;
}

std::optional<std::optional<std::string>> WindowChoice::wait_for_answer(
    Answer& answer,
    const std::atomic<bool>& cancelled,
    const std::string& app_name) {
  auto& clock = platform::clock();
  const auto deadline = clock.steady_now() + kAnswerWait;
  const auto token = answer.wake.get_token();
  for (;;) {
    clock.sleep_for(kAnswerPoll, token);
    std::lock_guard lock(answer.mutex);
    if (answer.value) {
      answer.waiting = false;
      return std::move(answer.value);
    }
    if (answer.closed) {
      answer.waiting = false;
      return std::nullopt;
    }
    if (cancelled.load() || clock.steady_now() >= deadline) {
      answer.waiting = false;
      KLOG_INFO(kTarget, "no window was picked in time", {"app", app_name});
      return std::nullopt;
    }
  }
}

std::optional<std::optional<std::string>> WindowChoice::ask_the_phone(Round& round) {
  auto& context = round.context;
  const auto& app = round.app;
  std::vector<protocol::WindowCandidate> offer;
  for (const auto& c : round.candidates) {
    std::string id;
    do {
      id = sinks_.random_id();
    } while (std::find(round.ids.begin(), round.ids.end(), id) != round.ids.end());
    round.ids.push_back(id);
    protocol::WindowCandidate wc;
    wc.id = id;
    wc.title = c.title;
    wc.exe = std::string(file_name_of(c.exe));
    if (c.program_path)
      wc.icon = round.facts.program_icon(*c.program_path);
    offer.push_back(std::move(wc));
  }

  auto answer = std::make_shared<Answer>();
  {
    std::lock_guard lock(waiting_);
    auto& slot = waiting_answers_[context.session];
    if (slot) {
      std::lock_guard earlier(slot->mutex);
      slot->closed = true;
      slot->wake.request_stop();
    }
    slot = answer;
  }
  std::string listed;
  for (const auto& c : round.candidates) {
    if (!listed.empty())
      listed += ", ";
    listed +=
        fmt::format("{:#x} {} ({})", c.window, c.class_name, protocol::relation_name(c.relation));
  }
  KLOG_INFO(kTarget, "cannot tell which window is the app's: asking the phone", {"app", app.name},
            {"candidates", listed});

  std::optional<std::optional<std::string>> got;
  protocol::to_server::Signal signal;
  signal.session_id = context.session;
  signal.payload = protocol::SignalPayload{protocol::signal_payload::ChooseWindow{app.name, offer}};
  if (context.outbox->send(protocol::StreamerToServer{std::move(signal)}))
    got = wait_for_answer(*answer, *context.cancelled, app.name);
  {
    std::lock_guard lock(waiting_);
    if (auto it = waiting_answers_.find(context.session);
        it != waiting_answers_.end() && it->second == answer)
      waiting_answers_.erase(it);
  }
  {
    // An answer that came after the wait ended is nobody's.
    std::lock_guard lock(answer->mutex);
    answer->waiting = false;
  }
  return got;
}

std::optional<protocol::AppInfo> WindowChoice::keep_the_users_pick(Round& round,
                                                                   const Candidate& picked) {
  const auto start_path_again = round.start_path_now();
  std::optional<std::string> signer;
  std::optional<std::string> version;
  if (picked.program_path) {
    signer = round.facts.program_signer(*picked.program_path);
    version = round.facts.program_file_version(*picked.program_path);
  }
  protocol::WindowRule user_rule;
  user_rule.app = round.key;
  user_rule.exe = state::strip_control_chars(lower_exe_of(picked.exe), 128);
  user_rule.class_name = state::strip_control_chars(picked.class_name, 256);
  user_rule.relation = picked.relation;
  if (signer)
    user_rule.signer = state::strip_control_chars(*signer, 128);
  KLOG_INFO(kTarget, "the user picked the app's window: kept as the user's rule",
            {"app", round.key}, {"window", fmt::format("{:#x}", picked.window)},
            {"exe", user_rule.exe}, {"class", user_rule.class_name},
            {"relation", protocol::relation_name(user_rule.relation)});
  {
    std::unique_lock lock(state_);
    std::erase_if(rules_, [&](const auto& r) { return r.app == user_rule.app; });
    rules_.push_back(user_rule);
  }
  sinks_.queue_message(protocol::to_server::WindowRule{user_rule});
  if (round.votes_allowed) {
    VoteJob job;
    job.app_key = round.key;
    job.start_path = start_path_again;
    job.exe = picked.exe;
    job.class_name = picked.class_name;
    job.relation = picked.relation;
    job.program_path = picked.program_path;
    job.signer = signer;
    job.file_version = version;
    job.candidates = static_cast<uint8_t>(round.candidates.size());
    job.roots = sinks_.program_roots();
    sinks_.start_vote(std::move(job));
  } else {
    KLOG_INFO(kTarget, "no window vote: the account does not send them");
  }
  for (const auto& w : round.list_windows())
    if (w.id == picked.window)
      return w;
  return std::nullopt;
}

std::optional<protocol::AppInfo> WindowChoice::choose_app_window(
    const state::AppSpec& app,
    const LaunchRoot& launch,
    const std::function<std::vector<protocol::AppInfo>()>& list_windows,
    const std::function<std::vector<core::ProcessEntry>()>& list_processes,
    uint64_t secs_since_start,
    const SystemFacts& facts) {
  if (!t_context)
    return std::nullopt;
  Round round{app, launch, list_windows, list_processes, facts, *t_context};
  round.windows = list_windows();
  for (const auto& w : round.windows)
    if (app_spec_matches_window(app, w))
      return std::nullopt;  // the launch finds it by its own rules

  round.key = app_key(app.command);
  read_rules_and_hints(round);
  const bool can_ask = round.context.outbox && !round.context.asked;
  if (!round.rule && round.hints.empty() && (!can_ask || secs_since_start < kAskAfterSecs))
    return std::nullopt;
  list_candidates(round);
  if (round.candidates.empty())
    return std::nullopt;
  if (auto decided = decide_by_rule_or_hint(round))
    return decided;

  if (!can_ask)
    return std::nullopt;
  const bool all_other =
      std::all_of(round.candidates.begin(), round.candidates.end(),
                  [](const Candidate& c) { return c.relation == Relation::Other; });
  if (secs_since_start < (all_other ? kAskAfterSecsAllOther : kAskAfterSecs))
    return std::nullopt;
  round.context.asked = true;
  const auto got = ask_the_phone(round);
  if (!got || !*got) {
    KLOG_INFO(kTarget, "the phone picked none of the windows: waiting as before",
              {"app", app.name});
    return std::nullopt;
  }
  const auto picked_at = std::find(round.ids.begin(), round.ids.end(), **got);
  if (picked_at == round.ids.end()) {
    KLOG_WARN(kTarget, "the phone picked a window it was not offered", {"app", app.name});
    return std::nullopt;
  }
  return keep_the_users_pick(round,
                             round.candidates[static_cast<size_t>(picked_at - round.ids.begin())]);
}

}  // namespace kestrovan::apps
