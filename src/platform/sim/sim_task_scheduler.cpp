#include "platform/sim/sim_task_scheduler.h"

#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "platform/command_line.h"
#include "platform/services.h"
#include "platform/tokens.h"
#include "platform/sim/faults.h"
#include "platform/sim/state_file.h"
#include "platform/sim/windows_paths.h"

namespace kestrovan::platform::sim {
namespace {

using json = nlohmann::json;

constexpr char kTasksFile[] = "tasks/tasks.json";
constexpr uint32_t kHasNotRun = 0x41303;  // SCHED_S_TASK_HAS_NOT_RUN

// A task of the tasks file: its key as registered and its entry.
struct FoundTask {
  std::string key;
  json* task = nullptr;
};

// The task named `name` in the file's tasks (names compare without regard to case), or Task
// Scheduler's error for a task that is not there.
Outcome<FoundTask> find_task(json& file, std::string_view name) {
  auto& tasks = file["tasks"];
  if (tasks.is_object())
    for (auto& [key, task] : tasks.items())
      if (ascii_iequal(key, name))
        return FoundTask{key, &task};
  return Err<SysError>{SysError{win::kSchedNotFound, "The system cannot find the file specified."}};
}

std::string unescape_xml(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i).starts_with(entity)) {
        out += c;
        i += entity.size() - 1;
        done = true;
        break;
      }
    }
    if (!done)
      out += '&';
  }
  return out;
}

// The text of the first <tag>...</tag> inside `xml` from `from`; none when absent.
std::optional<std::string> element(std::string_view xml, std::string_view tag, size_t from = 0) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t begin = xml.find(open, from);
  if (begin == std::string_view::npos)
    return std::nullopt;
  const size_t end = xml.find(close, begin);
  if (end == std::string_view::npos)
    return std::nullopt;
  return unescape_xml(xml.substr(begin + open.size(), end - begin - open.size()));
}

// Whether the task's process still runs (a zombie has ended).
bool process_lives(uint32_t pid, uint64_t start, Processes& real) {
  if (pid == 0 || real.process_start_time(pid) != start)
    return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' &&
         text[paren + 2] != 'X';
}

// The fault armed at `point` for the task `name`, as the call's error.
std::optional<SysError> task_fault(const std::filesystem::path& root,
                                   std::string_view point,
                                   std::string_view name) {
  if (!faults_may_be_armed(root))
    return std::nullopt;
  auto fault = take_fault(root, point, {{"task", std::string(name)}});
  if (!fault || !fault->error)
    return std::nullopt;
  return SysError{*fault->error, "The simulated Task Scheduler call failed."};
}

// Whether this process runs elevated or as SYSTEM.
bool caller_elevated() {
  auto facts = tokens().self_facts();
  return facts && (facts->elevation == Elevation::Full || facts->local_system);
}

std::filesystem::path result_file(const std::filesystem::path& root, uint32_t pid) {
  return root / "tasks" / ("result." + std::to_string(pid));
}

}  // namespace

SimTaskScheduler::SimTaskScheduler(std::filesystem::path root, std::string user_sid)
    : root_(std::move(root)), user_sid_(std::move(user_sid)), real_(make_linux_processes()) {}

Outcome<ScheduledTask> SimTaskScheduler::get(std::string_view name) {
  if (auto fault = task_fault(root_, "tasks.get", name))
    return Err<SysError>{*fault};
  ScheduledTask out;
  std::optional<SysError> error;
  const bool elevated = caller_elevated();
  change_json_object(root_, kTasksFile, [&](json& file) {
    auto found = find_task(file, name);
    if (!found) {
      error = found.error();
      return;
    }
    auto& task = *found->task;
    if (task.contains("owner") && task["owner"].is_string() &&
        task["owner"].get<std::string>() != user_sid_ && !elevated) {
      error = SysError{win::kSchedAccessDenied, "Access is denied."};
      return;
    }
    // A task's process that ended leaves its exit code as the last result.
    const uint32_t pid = task.value("pid", 0u);
    if (pid != 0 && !process_lives(pid, task.value("start", uint64_t{0}), *real_)) {
      std::ifstream in(result_file(root_, pid));
      int64_t code = -1;
      if (in >> code)
        task["last_result"] = static_cast<uint32_t>(code);
      else
        task["last_result"] = 0xFFFFFFFFu;
      std::error_code ignored;
      std::filesystem::remove(result_file(root_, pid), ignored);
      task["pid"] = 0;
      if (task.value("state", "") == "running")
        task["state"] = "ready";
    }
    out.name = found->key;
    if (task.contains("principal") && task["principal"].is_string())
      out.principal = task["principal"].get<std::string>();
    out.highest = task.value("highest", false);
    out.running = task.value("state", "ready") == "running";
    out.last_result = task.value("last_result", kHasNotRun);
    out.xml = task.value("xml", "");
  });
  if (error)
    return Err<SysError>{*error};
  return out;
}

Outcome<> SimTaskScheduler::run(std::string_view name) {
  if (auto fault = task_fault(root_, "tasks.run", name))
    return Err<SysError>{*fault};
  std::optional<SysError> error;
  change_json_object(root_, kTasksFile, [&](json& file) {
    auto found = find_task(file, name);
    if (!found) {
      error = found.error();
      return;
    }
    auto& task = *found->task;
    if (task.value("state", "ready") == "running")
      return;  // a second start while one runs is ignored
    if (task.value("state", "ready") == "disabled") {
      error = SysError{static_cast<int32_t>(0x80041326), "The task is disabled."};
      return;
    }
    const std::string xml = task.value("xml", "");
    const size_t exec = xml.find("<Exec>");
    const auto command = exec == std::string::npos ? std::nullopt : element(xml, "Command", exec);
    if (!command) {
      error = SysError{static_cast<int32_t>(0x80070057), "The task has no program to start."};
      return;
    }
    // A Windows path, or a host path as the machine's known folders give them.
    auto program = host_path_of(root_ / "drive_c", *command);
    if (!program && !command->empty() && command->front() == '/')
      program = machine_file_of(root_ / "drive_c", *command);
    if (!program) {
      error = SysError{2, "The system cannot find the file specified."};
      return;
    }
    std::vector<std::string> args = {"-c", "\"$0\" \"$@\"; echo $? > \"$KESTROVAN_SIM_TASK_RESULT.$$\"",
                                     program->string()};
    if (auto more = element(xml, "Arguments", exec)) {
      auto words = split_command_line("x " + *more);
      args.insert(args.end(), words.begin() + 1, words.end());
    }
    // The waiting shell is the task's process; its own number names its result file.
    SpawnRequest request{.application = "/bin/sh", .args = args};
    request.detached = true;
    request.new_process_group = true;
    request.std_handles = StdHandles::Null;
    request.environment.push_back(
        {"KESTROVAN_SIM_TASK_RESULT", (root_ / "tasks" / "result").string()});
    auto child = real_->spawn(request);
    if (!child) {
      error = child.error();
      return;
    }
    const uint32_t pid = (*child)->pid();
    task["pid"] = pid;
    task["start"] = real_->process_start_time(pid);
    task["state"] = "running";
    task["last_result"] = 0x41301u;  // SCHED_S_TASK_RUNNING
  });
  if (error)
    return Err<SysError>{*error};
  return Ok{};
}

Outcome<> SimTaskScheduler::register_task(std::string_view name,
                                          std::string_view xml,
                                          const std::optional<std::string>& sddl) {
  const bool elevated = caller_elevated();
  if (sddl) {
    if (auto fault = task_fault(root_, "tasks.register_sddl", name))
      return Err<SysError>{*fault};
    if (!elevated)
      return sys_error(win::kSchedAccessDenied, "Access is denied.");
  }
  const auto principal = element(xml, "UserId", xml.find("<Principal"));
  const auto run_level = element(xml, "RunLevel");
  const bool highest = run_level && *run_level == "HighestAvailable";
  if (highest && !elevated)
    return sys_error(win::kSchedAccessDenied, "Access is denied.");
  change_json_object(root_, kTasksFile, [&](json& file) {
    auto& tasks = file["tasks"];
    if (!tasks.is_object())
      tasks = json::object();
    std::string key(name);
    if (auto found = find_task(file, name))
      key = found->key;
    auto& task = tasks[key];
    if (!task.is_object())
      task = {{"state", "ready"}, {"last_result", kHasNotRun}};
    task["xml"] = std::string(xml);
    task["highest"] = highest;
    task["owner"] = user_sid_;
    if (principal)
      task["principal"] = *principal;
    else
      task.erase("principal");
    if (sddl)
      task["sddl"] = *sddl;
    else
      task.erase("sddl");
  });
  return Ok{};
}

Outcome<> SimTaskScheduler::remove(std::string_view name) {
  const bool elevated = caller_elevated();
  std::optional<SysError> error;
  change_json_object(root_, kTasksFile, [&](json& file) {
    auto found = find_task(file, name);
    if (!found) {
      error = found.error();
      return;
    }
    const auto& task = *found->task;
    const bool others = task.contains("owner") && task["owner"].is_string() &&
                        task["owner"].get<std::string>() != user_sid_;
    const std::string sddl = task.value("sddl", "");
    const bool full_access =
        sddl.empty() || sddl.find("(A;;GA;;;" + user_sid_ + ")") != std::string::npos;
    if (!elevated && (others || !full_access)) {
      error = SysError{win::kSchedAccessDenied, "Access is denied."};
      return;
    }
    file["tasks"].erase(found->key);
  });
  if (error)
    return Err<SysError>{*error};
  return Ok{};
}

}  // namespace kestrovan::platform::sim
