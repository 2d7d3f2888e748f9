// Window choice: when a started app shows no window the launch recognises, the user's window
// rule for the app, a server hint, or the user asked on the phone decides which window is the
// app's. One process-wide WindowChoice keeps the rules, the hints, the votes flag and the
// choices waiting for the phone; each launching thread carries its WindowChoiceContext.
//
// Threads: choose_app_window runs on launch workers (several at once); deliver_window_chosen on
// the hub's signal handling, which never blocks on it. state_ (read-write) is held only to copy
// or store rules; waiting_ only to insert, remove or hand over an answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/window_list.h"
#include "apps/window_votes.h"
#include "core/process_snapshot.h"
#include "hub/hub_outbox.h"
#include "protocol/managed_config.h"
#include "protocol/uuid.h"
#include "state/settings.h"

namespace kestrovan::apps {

// What the choice learns of windows and programs.
struct SystemFacts {
  std::function<std::optional<uint32_t>(WindowId)> window_process_id;
  std::function<std::optional<std::string>(WindowId)> window_class_name;
  std::function<std::optional<std::string>(uint32_t)> process_image_path;
  std::function<std::optional<std::string>(const std::string&)> program_signer;
  std::function<std::optional<std::string>(const std::string&)> program_file_version;
  std::function<std::optional<std::string>(const std::string&)> program_icon;  // base64 PNG
  std::function<std::optional<std::string>(const std::string&)> resolve_program_path;
};
SystemFacts system_facts();

// The start a launch made: its root process and, with a job, the job's processes.
struct LaunchRoot {
  uint32_t pid = 0;
  uint64_t creation_time = 0;
  std::optional<std::vector<uint32_t>> job_processes;
};

// One per launching thread, for one launch.
struct WindowChoiceContext {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  protocol::Uuid session;
  std::optional<hub::OutboxSender> outbox;  // none: the phone cannot be asked
  std::set<WindowId> windows_before;
  std::set<std::pair<uint64_t, uint32_t>> processes_before;  // (creation time, pid)
  bool asked = false;
};
void install_window_choice_context(WindowChoiceContext context);
void clear_window_choice_context();

// Where the choice's results go; the defaults queue on the window-message queue, build votes on
// a thread of their own and draw ids from the secure random source.
struct WindowChoiceSinks {
  std::function<void(protocol::StreamerToServer)> queue_message;
  std::function<void(VoteJob)> start_vote;
  std::function<std::string()> random_id;  // 16 lower-case hex digits
  std::function<std::vector<std::string>()> program_roots;
};
WindowChoiceSinks default_window_choice_sinks();

inline constexpr size_t kMaxCandidates = 6;

class WindowChoice {
 public:
  explicit WindowChoice(WindowChoiceSinks sinks = default_window_choice_sinks());

  void set_window_rules_and_hints(std::vector<protocol::WindowRule> rules,
                                  std::vector<protocol::WindowHint> hints,
                                  bool votes_allowed);
  void set_window_rules_and_hints(const protocol::ManagedConfig& managed);
  std::vector<protocol::WindowRule> rules() const;

  // A `window_chosen` answer for a session; true when a waiting choice took it.
  bool deliver_window_chosen(const protocol::Uuid& session, std::optional<std::string> id);

  // One round of the launch's wait: the window that a rule, a hint or the phone says is the
  // app's, or none. Without a context on this thread: none at once.
  std::optional<protocol::AppInfo> choose_app_window(
      const state::AppSpec& app,
      const LaunchRoot& launch,
      const std::function<std::vector<protocol::AppInfo>()>& list_windows,
      const std::function<std::vector<core::ProcessEntry>()>& list_processes,
      uint64_t secs_since_start,
      const SystemFacts& facts);

 private:
  struct Answer;
  struct Candidate;
  struct Round;  // one round's state, handed between its steps

  // The user's rule and the hints for the round's app, and whether votes are sent.
  void read_rules_and_hints(Round& round) const;
  // The windows that came since the launch began, by how they relate to the start, best first.
  static void list_candidates(Round& round);
  // The one candidate the rule, or else a hint, matches.
  static std::optional<protocol::AppInfo> decide_by_rule_or_hint(const Round& round);
  // Offers the candidates on the phone and waits for its answer: the id it picked, none for
  // none; nothing when no answer came.
  std::optional<std::optional<std::string>> ask_the_phone(Round& round);
  // The wait for the phone's answer, up to its limit or the launch's cancel.
  static std::optional<std::optional<std::string>>
  wait_for_answer(Answer& answer, const std::atomic<bool>& cancelled, const std::string& app_name);
  // The phone's pick kept as the user's rule (and voted on when the account sends votes).
  std::optional<protocol::AppInfo> keep_the_users_pick(Round& round, const Candidate& picked);

  WindowChoiceSinks sinks_;
  mutable std::shared_mutex state_;
  std::vector<protocol::WindowRule> rules_;  // guarded by state_
  std::vector<protocol::WindowHint> hints_;  // guarded by state_
  bool votes_allowed_ = false;               // guarded by state_
  std::mutex waiting_;
  std::map<protocol::Uuid, std::shared_ptr<Answer>> waiting_answers_;  // guarded by waiting_
};

// The one of the process.
WindowChoice& window_choice();

}  // namespace kestrovan::apps
