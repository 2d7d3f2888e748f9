#include "hub/run_start_checks.h"

#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/program_file.h"
#include "core/ui_lang.h"
#include "platform/machine.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/task_scheduler.h"
#include "platform/tokens.h"
#include "state/config_paths.h"
#include "state/streamer_config.h"

namespace kestrovan::hub {
namespace {

constexpr char kTarget[] = "kestrovan_streamer";
constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr auto kLogonTaskWait = std::chrono::seconds(20);
constexpr auto kMissingTaskNotice = std::chrono::seconds(600);
constexpr auto kOtherTaskNotice = std::chrono::seconds(60);
constexpr int kMaxParents = 4;

std::string_view missing_task_notice(core::UiLang lang) {
  return lang == core::UiLang::Korean
             ? "로그인할 때 Kestrovan을 켜는 작업이 없습니다. 보안 프로그램(백신)이 지웠을 수 "
               "있습니다. 보안 프로그램에서 Kestrovan을 허용한 뒤, 여기를 눌러 작업을 다시 "
               "만드세요(Windows가 관리자 권한을 한 번 묻습니다)."
             : "The task that starts it at sign-in is missing; a security program (antivirus) "
               "may have removed it. Allow Kestrovan in it, then click here to set the task up "
               "again (Windows asks for administrator permission once).";
}

// The notice of a task whose streamer does not run, for `check`, with the whole-PC program's
// path where the text names the program to allow.
std::string logon_task_notice_text(const LogonTaskCheck& check, core::UiLang lang) {
  if (std::holds_alternative<logon_task::Missing>(check))
    return std::string(missing_task_notice(lang));
  const auto folder = core::program_files_install_dir();
  const std::string program = folder ? (*folder / core::kAgentFileName).string() : std::string();
  return lang == core::UiLang::Korean
             ? fmt::format("보안 프로그램(백신)이 막았을 수 있습니다. 보안 프로그램에서 {}을(를) "
                           "허용한 뒤 시작 메뉴에서 Kestrovan을 실행하세요.",
                           program)
             : fmt::format("A security program (antivirus) may have blocked it. Allow {} in it, "
                           "then start Kestrovan from the Start menu.",
                           program);
}

std::string moved_pairing_notice(const std::filesystem::path& folder, core::UiLang lang) {
  return lang == core::UiLang::Korean
             ? fmt::format("이 PC의 Kestrovan은 관리자의 로그온 작업으로 실행합니다: "
                           "install-autostart --elevated가 연결 정보를 {}(으)로 옮겼습니다. 그래서 "
                           "여기서는 켜지 않았고, 로그인할 때 켜집니다. 전처럼 쓰려면 관리자가 "
                           "uninstall-autostart를 실행합니다",
                           folder.string())
             : fmt::format("This PC's Kestrovan runs from the administrators' logon task: "
                           "install-autostart --elevated moved its pairing to {}. So it was not "
                           "started here; it starts when you sign in. To run it as before, an "
                           "administrator runs uninstall-autostart.",
                           folder.string());
}

}  // namespace

std::string logon_task_check_text(const LogonTaskCheck& check) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, logon_task::WasRunning>)
          return "WasRunning";
        else if constexpr (std::is_same_v<T, logon_task::Started>)
          return "Started";
        else if constexpr (std::is_same_v<T, logon_task::Ended>)
          return fmt::format("Ended({})", c.code);
        else if constexpr (std::is_same_v<T, logon_task::Missing>)
          return "Missing";
        else
          return fmt::format("Refused(\"{}\")", c.text);
      },
      check);
}

namespace {

constexpr auto kTaskPoll = std::chrono::milliseconds(500);
constexpr auto kTaskEndedWait = std::chrono::seconds(5);

Error sys_cause(const platform::SysError& e) {
  return Error(fmt::format("{} (0x{:08X})", e.text, static_cast<uint32_t>(e.code)));
}

}  // namespace

std::string current_user_sid_text(uint32_t pid) {
  auto facts = platform::tokens().facts(pid);
  if (!facts) {
    const int32_t code = facts.error().code;
    // A process that cannot be opened has no token to open; any other failure is the read.
    throw sys_cause(facts.error())
        .with_context(code == 87 || code == 5 ? "opening the process token"
                                              : "reading the token's user");
  }
  const std::string& sid = facts->user_sid;
  if (sid.size() < 5 || !ascii_upper(sid).starts_with("S-1-"))
    throw Error(fmt::format("\"{}\": The security ID structure is invalid. (0x00000539)", sid))
        .with_context("converting the SID");
  if (!is_valid_utf8(sid))
    throw Error(
        "No mapping for the Unicode character exists in the target multi-byte code page. "
        "(0x00000459)")
        .with_context("the SID is not text");
  return sid;
}

void on_task_scheduler_thread(const std::function<void()>& work) {
  std::exception_ptr failure;
  bool panicked = false;
  try {
    std::thread([&] {
      try {
        work();
      } catch (const Error&) {
        failure = std::current_exception();
      } catch (...) {
        failure = std::current_exception();
        panicked = true;
      }
    }).join();
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
  if (panicked)
    throw state::task_scheduler_panic_error(failure);
  if (failure)
    std::rethrow_exception(failure);
}

bool task_belongs_to_user(std::string_view name,
                          const std::optional<std::string>& principal,
                          std::string_view sid) {
  if (ascii_iequal(name, "Kestrovan " + std::string(sid)))
    return true;
  for (const char* shared : {"Kestrovan", "KestrovanApp", "Corvalith Streamer"}) {
    if (ascii_iequal(name, shared))
      return !principal || ascii_iequal(*principal, sid);
  }
  return false;
}

std::optional<platform::ScheduledTask> logon_task_owned_by_user(std::string_view name,
                                                                std::string_view sid) {
  auto task = platform::task_scheduler().get(name);
  if (!task) {
    if (task.error().code == platform::win::kSchedNotFound)
      return std::nullopt;
    if (task.error().code == platform::win::kSchedAccessDenied) {
      KLOG_INFO(kTarget, "a logon task this user may not read: another user's",
                {"task", std::string(name)});
      return std::nullopt;
    }
    throw sys_cause(task.error()).with_context(fmt::format("reading the task \"{}\"", name));
  }
  std::optional<std::string> principal;
  if (task->principal) {
    const std::string upper = ascii_upper(*task->principal);
    // An account name is looked up on the local system; one that is not found leaves the task
    // without a principal SID.
    if (upper.size() > 3 && upper.starts_with("S-1-")) {
      principal = *task->principal;
    } else if (auto looked_up = platform::tokens().lookup_account(*task->principal)) {
      principal = *looked_up;
    }
  }
  if (task_belongs_to_user(name, principal, sid))
    return std::move(task).value();
  if (principal) {
    KLOG_INFO(kTarget, "another user's logon task: left alone", {"task", std::string(name)},
              {"principal", *principal});
  } else {
    KLOG_INFO(kTarget, "another user's logon task: left alone", {"task", std::string(name)});
  }
  return std::nullopt;
}

std::optional<platform::ScheduledTask> find_current_logon_task(std::string_view sid) {
  if (auto task = logon_task_owned_by_user("Kestrovan " + std::string(sid), sid))
    return task;
  return logon_task_owned_by_user("Kestrovan", sid);
}

namespace {

LogonTaskCheck check_logon_task(std::chrono::seconds limit, const std::string& sid) {
  std::optional<platform::ScheduledTask> task;
  try {
    task = find_current_logon_task(sid);
  } catch (const Error& e) {
    return logon_task::Refused{e.joined()};
  }
  if (!task)
    return logon_task::Missing{};
  auto& scheduler = platform::task_scheduler();
  if (task->running)
    return logon_task::WasRunning{};
  if (auto ran = scheduler.run(task->name); !ran)
    return logon_task::Refused{sys_cause(ran.error()).joined()};
  auto& clock = platform::clock();
  const auto began = clock.steady_now();
  bool was_running = false;
  for (;;) {
    if (clock.steady_now() - began >= limit)
      return logon_task::Started{};
    clock.sleep_for(kTaskPoll);
    auto now = scheduler.get(task->name);
    if (now && now->running) {
      was_running = true;
      continue;
    }
    if (was_running || clock.steady_now() - began > kTaskEndedWait)
      break;
  }
  auto last = scheduler.get(task->name);
  return logon_task::Ended{last ? last->last_result : 0xFFFFFFFFu};
}

}  // namespace

LogonTaskCheck query_logon_task_on_com_thread(std::chrono::seconds limit) {
  LogonTaskCheck out = logon_task::Refused{"the logon task check did not run"};
  try {
    const std::string sid = current_user_sid_text(platform::processes().self());
    // Task Scheduler is used on a thread of its own; nothing of it leaves that thread.
    on_task_scheduler_thread([&] { out = check_logon_task(limit, sid); });
  } catch (const Error& e) {
    out = logon_task::Refused{e.joined()};
  }
  return out;
}

std::string started_by_chain() {
  const auto snapshot = platform::processes().list_processes();
  std::map<uint32_t, const platform::ProcessEntry*> by_pid;
  for (const auto& e : snapshot)
    by_pid[e.pid] = &e;
  auto own = by_pid.find(platform::processes().self());
  if (own == by_pid.end())
    return "unknown";
  const platform::ProcessEntry* child = own->second;
  std::string chain = fmt::format("{} ({})", child->name, child->pid);
  for (int i = 0; i < kMaxParents; ++i) {
    auto parent = by_pid.find(child->parent);
    if (parent == by_pid.end() || parent->second->pid == child->pid)
      break;
    // A parent that started after its child is another process under a reused id.
    if (parent->second->start_time > child->start_time && child->start_time != 0)
      break;
    chain += fmt::format(" <- {} ({})", parent->second->name, parent->second->pid);
    child = parent->second;
  }
  return chain;
}

bool remove_run_values() {
  auto key = platform::registry().open(platform::RegHive::CurrentUser, kRunKey,
                                       platform::RegAccess::ReadWrite);
  if (!key) {
    if (key.error().code == platform::win::kFileNotFound)
      return false;
    throw Error::format("could not remove the Run key value: {}", key.error().text);
  }
  bool removed = false;
  for (const char* name : {"Kestrovan", "Corvalith Streamer", "KestrovanApp"}) {
    auto gone = (*key)->remove(name);
    if (gone)
      removed = true;
    else if (gone.error().code != platform::win::kFileNotFound)
      throw Error::format("could not remove the Run key value: {}", gone.error().text);
  }
  return removed;
}

void run_start_checks(const std::filesystem::path& folder,
                      bool tray,
                      const std::vector<std::string>& args,
                      const LogonTaskNotice& notice) {
  KLOG_INFO(kTarget, "started from the profile on a PC that runs from the logon task",
            {"args", fmt::format("{}", fmt::join(args, " "))}, {"started_by", started_by_chain()});
  try {
    if (remove_run_values()) {
      KLOG_WARN(kTarget,
                "a Kestrovan Run value was left beside the logon task: removed (only the task "
                "starts the streamer at sign-in)");
    }
  } catch (const Error& e) {
    KLOG_WARN(kTarget, e.joined());
  }
  const LogonTaskCheck check = query_logon_task_on_com_thread(kLogonTaskWait);
  const std::string start = logon_task_check_text(check);
  if (std::holds_alternative<logon_task::WasRunning>(check) ||
      std::holds_alternative<logon_task::Started>(check)) {
    KLOG_INFO(kTarget,
              fmt::format("this PC's Kestrovan runs from the administrators' logon task (pairing "
                          "in {}): its streamer runs; this copy ends",
                          folder.string()),
              {"start", start});
    return;
  }
  const auto lang = core::ui_lang();
  if (tray) {
    KLOG_WARN(kTarget, "the logon task's streamer is not running", {"start", start});
    const bool missing = std::holds_alternative<logon_task::Missing>(check);
    const bool clicked =
        notice.show && notice.show(check, missing ? kMissingTaskNotice : kOtherTaskNotice);
    if (!missing || !clicked)
      return;
    try {
      const state::StreamerConfig pairing = state::load_streamer_config(folder / "streamer.json");
      const bool back = notice.repair && notice.repair(pairing.server);
      KLOG_INFO(kTarget, "asked to set the logon task up again", {"back", back ? "true" : "false"});
    } catch (const Error& e) {
      KLOG_WARN(kTarget, "no pairing to set the logon task up with: " + e.joined());
    }
    return;
  }
  throw Error(fmt::format("{} ({}); {}", logon_task_notice_text(check, lang), start,
                          moved_pairing_notice(folder, lang)));
}

}  // namespace kestrovan::hub
