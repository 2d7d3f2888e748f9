#include "install/logon_task.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "core/process_snapshot.h"
#include "install/elevated_run.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/task_scheduler.h"
#include "state/text_rules.h"

namespace kestrovan::install {
namespace {

constexpr char kTaskTarget[] = "kestrovan_streamer::platform::windows::task";
constexpr char kTaskNamespace[] = "http://schemas.microsoft.com/windows/2004/02/mit/task";
constexpr uint32_t kSchtasksLimitMs = 60'000;

Error task_cause(const platform::SysError& e) {
  return Error(fmt::format("{} (0x{:08X})", e.text, static_cast<uint32_t>(e.code)));
}

std::string own_sid() {
  return current_user_sid_text(platform::processes().self());
}

template <class T, class F>
Result<T, Error> on_thread(F&& work) {
  try {
    std::optional<T> out;
    hub::on_task_scheduler_thread([&] { out = work(); });
    return std::move(*out);
  } catch (const Error& e) {
    return Err<Error>{e};
  }
}

std::vector<FoundTask> list_tasks_of(std::string_view sid) {
  std::vector<FoundTask> out;
  for (const auto& name : logon_task_candidate_names(sid)) {
    if (auto task = logon_task_owned_by_user(name, sid))
      out.push_back(FoundTask{task->name, task->xml, task->highest});
  }
  return out;
}

bool delete_tasks_named(const std::vector<std::string>& names, std::string_view sid) {
  auto& scheduler = platform::task_scheduler();
  bool deleted = false;
  for (const auto& name : names) {
    auto task = logon_task_owned_by_user(name, sid);
    if (!task)
      continue;
    auto removed = scheduler.remove(task->name);
    if (removed) {
      deleted = true;
      KLOG_INFO(kTaskTarget, "removed the logon task", {"task", task->name});
      continue;
    }
    if (removed.error().code == platform::win::kSchedNotFound)
      continue;
    if (removed.error().code == platform::win::kSchedAccessDenied) {
      throw Error(fmt::format(
          "the logon task \"{}\" stays: it runs with the highest privileges, and removing it "
          "takes an administrator ({})",
          task->name, task_cause(removed.error()).joined()));
    }
    throw task_cause(removed.error())
        .with_context(fmt::format("removing the task \"{}\"", task->name));
  }
  return deleted;
}

Result<bool, Error> delete_logon_tasks(bool older_only) {
  std::string sid;
  try {
    sid = own_sid();
  } catch (const Error& e) {
    return Err<Error>{e};
  }
  auto names = logon_task_candidate_names(sid);
  if (older_only)
    names.erase(names.begin());
  return on_thread<bool>([&] { return delete_tasks_named(names, sid); });
}

}  // namespace

std::string logon_task_name() {
  try {
    return "Kestrovan " + own_sid();
  } catch (const Error&) {
    return "Kestrovan";
  }
}

std::vector<std::string> logon_task_candidate_names(std::string_view sid) {
  std::vector<std::string> names = {"Kestrovan " + std::string(sid)};
  for (const char* older : kOlderLogonTaskNames)
    names.emplace_back(older);
  return names;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string logon_task_xml(std::string_view sid, const LogonCommand& command) {
  std::vector<std::string> quoted;
  quoted.reserve(command.arguments.size());
  for (const auto& argument : command.arguments)
    quoted.push_back(quote_command_line_arg(argument));
  const std::string user = xml_escape(sid);
  std::string xml;
  auto line = [&xml](int depth, std::string_view text) {
    xml.append(static_cast<size_t>(depth) * 2, ' ');
    xml += text;
    xml += '\n';
  };
  auto value = [&line](int depth, std::string_view tag, std::string_view text) {
    line(depth, fmt::format("<{0}>{1}</{0}>", tag, text));
  };
  line(0, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
  line(0, fmt::format("<Task version=\"1.2\" xmlns=\"{}\">", kTaskNamespace));
  line(1, "<RegistrationInfo>");
  value(2, "Description",
        xml_escape("Kestrovan: streams this PC's apps to a tablet. Removed by \"kestrovan-streamer "
                   "uninstall-autostart\"."));
  line(1, "</RegistrationInfo>");
  line(1, "<Triggers>");
  line(2, "<LogonTrigger>");
  value(3, "Enabled", "true");
  value(3, "UserId", user);
  line(2, "</LogonTrigger>");
  line(1, "</Triggers>");
  line(1, "<Principals>");
  line(2, "<Principal id=\"Author\">");
  value(3, "UserId", user);
  value(3, "LogonType", "InteractiveToken");
  value(3, "RunLevel", "HighestAvailable");
  line(2, "</Principal>");
  line(1, "</Principals>");
  line(1, "<Settings>");
  value(2, "MultipleInstancesPolicy", "IgnoreNew");
  value(2, "DisallowStartIfOnBatteries", "false");
  value(2, "StopIfGoingOnBatteries", "false");
  value(2, "ExecutionTimeLimit", "PT0S");
  line(2, "<RestartOnFailure>");
  value(3, "Interval", "PT1M");
  value(3, "Count", "999");
  line(2, "</RestartOnFailure>");
  value(2, "Enabled", "true");
  line(1, "</Settings>");
  line(1, "<Actions Context=\"Author\">");
  line(2, "<Exec>");
  value(3, "Command", xml_escape(command.program));
  value(3, "Arguments", xml_escape(fmt::format("{}", fmt::join(quoted, " "))));
  line(2, "</Exec>");
  line(1, "</Actions>");
  line(0, "</Task>");
  return xml;
}

std::string logon_task_sddl(std::string_view sid) {
  return fmt::format(fmt::runtime(kLogonTaskSddl), sid);
}

Result<std::vector<FoundTask>, Error> list_logon_tasks() {
  std::string sid;
  try {
    sid = own_sid();
  } catch (const Error& e) {
    return Err<Error>{e};
  }
  return on_thread<std::vector<FoundTask>>([&] { return list_tasks_of(sid); });
}

bool logon_task_left() {
  auto tasks = list_logon_tasks();
  if (!tasks) {
    KLOG_WARN(kTaskTarget, fmt::format("could not tell whether a logon task is left: {}",
                                       tasks.error().joined()));
    return false;
  }
  return !tasks->empty();
}

bool logon_task_runs_program(const std::filesystem::path& program) {
  const std::string needle = state::lower_case(xml_escape(program.string()));
  auto tasks = list_logon_tasks();
  if (!tasks)
    return false;
  for (const auto& task : *tasks) {
    if (task.highest && state::lower_case(task.xml).find(needle) != std::string::npos)
      return true;
  }
  return false;
}

Result<bool, Error> delete_user_logon_tasks() {
  return delete_logon_tasks(false);
}

Result<bool, Error> delete_older_logon_tasks() {
  return delete_logon_tasks(true);
}

Result<void, Error> register_logon_task(std::string_view name,
                                        std::string_view xml,
                                        std::string_view sddl) {
  auto done = on_thread<bool>([&] {
    auto registered = platform::task_scheduler().register_task(name, xml, std::string(sddl));
    if (registered)
      return true;
    // Without its own list the task would take Task Scheduler's default one, which lets the
    // user change what runs with the highest privileges: no task rather than that one.
    const Error cause = task_cause(registered.error());
    KLOG_WARN(kTaskTarget,
              fmt::format("the task's access list ({}) was refused: {}; the task is not "
                          "registered without it",
                          sddl, cause.joined()));
    throw Error(cause).with_context(
        "could not create the scheduled task (--elevated takes an administrator)");
  });
  if (!done)
    return Err<Error>{done.error()};
  return Ok{};
}

Result<void, Error> start_logon_task() {
  std::string sid;
  try {
    sid = own_sid();
  } catch (const Error& e) {
    return Err<Error>{e};
  }
  auto done = on_thread<bool>([&] {
    auto task = find_current_logon_task(sid);
    if (!task)
      throw Error(fmt::format("no logon task of this user's (\"Kestrovan {}\")", sid));
    if (auto ran = platform::task_scheduler().run(task->name); !ran)
      throw task_cause(ran.error()).with_context("starting the logon task");
    return true;
  });
  if (!done)
    return Err<Error>{done.error()};
  return Ok{};
}

Result<void, Error> delete_elevated_logon_task() {
  const auto schtasks = core::system32_path("schtasks.exe");
  auto tasks = list_logon_tasks();
  if (!tasks)
    return Err<Error>{tasks.error()};
  for (const auto& task : *tasks) {
    auto ran = run_elevated_and_wait(schtasks, fmt::format("/delete /tn \"{}\" /f", task.name),
                                     kSchtasksLimitMs);
    if (!ran) {
      KLOG_INFO(kTaskTarget, fmt::format("the task stays: {}", ran.error().joined()),
                {"task", task.name});
    } else {
      KLOG_INFO(kTaskTarget, "the elevated task removal ended", {"code", *ran},
                {"task", task.name});
    }
  }
  auto left = list_logon_tasks();
  if (!left)
    return Err<Error>{left.error()};
  if (!left->empty()) {
    std::vector<std::string> names;
    for (const auto& task : *left)
      names.push_back(fmt::format("\"{}\"", task.name));
    return Err<Error>{Error(fmt::format("the logon task [{}] stays", fmt::join(names, ", ")))};
  }
  return Ok{};
}

}  // namespace kestrovan::install
