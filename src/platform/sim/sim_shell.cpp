#include "platform/sim/sim_shell.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/ascii.h"
#include "platform/desktop.h"
#include "platform/services.h"
#include "platform/sim/default_machine.h"
#include "platform/sim/faults.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_tokens.h"
#include "platform/sim/state_file.h"
#include "platform/sim/windows_paths.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {
namespace {

std::vector<Answer> buttons_of(BoxButtons buttons) {
  switch (buttons) {
    case BoxButtons::Ok:
      return {Answer::Ok};
    case BoxButtons::OkCancel:
      return {Answer::Ok, Answer::Cancel};
    case BoxButtons::YesNo:
      return {Answer::Yes, Answer::No};
    case BoxButtons::YesNoCancel:
      return {Answer::Yes, Answer::No, Answer::Cancel};
    case BoxButtons::RetryCancel:
      return {Answer::Retry, Answer::Cancel};
  }
  return {Answer::Ok};
}

std::string_view buttons_name(BoxButtons buttons) {
  switch (buttons) {
    case BoxButtons::Ok:
      return "ok";
    case BoxButtons::OkCancel:
      return "ok_cancel";
    case BoxButtons::YesNo:
      return "yes_no";
    case BoxButtons::YesNoCancel:
      return "yes_no_cancel";
    case BoxButtons::RetryCancel:
      return "retry_cancel";
  }
  return "ok";
}

std::string_view icon_name(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::None:
      return "none";
    case BoxIcon::Information:
      return "information";
    case BoxIcon::Warning:
      return "warning";
    case BoxIcon::Error:
      return "error";
    case BoxIcon::Question:
      return "question";
  }
  return "none";
}

// A program named by its Windows path runs from the drive; any other path is the host's.
std::filesystem::path host_program(const std::filesystem::path& root,
                                   const std::filesystem::path& program) {
  return machine_file_of(drive_c(root), program.string());
}

// "<program>" <text>: the command line ShellExecute builds from a file and its parameters.
std::string shell_command_line(const std::filesystem::path& program, std::string_view text) {
  std::string line = "\"" + program.string() + "\"";
  if (!text.empty())
    line += " " + std::string(text);
  return line;
}

std::optional<SysError> armed_error(const std::filesystem::path& root,
                                    std::string_view point,
                                    const std::filesystem::path& program) {
  if (!faults_may_be_armed(root))
    return std::nullopt;
  auto fault = take_fault(root, point, {{"program", program.string()}});
  if (!fault || !fault->error)
    return std::nullopt;
  return SysError{*fault->error, "The simulated shell call failed."};
}

// The pid of the shell's process (the "Progman" window's), 0 when the shell is not running.
uint32_t running_shell_pid() {
  auto& desktop = platform::desktop();
  for (const auto w : desktop.top_level_windows().windows) {
    const auto facts = desktop.facts(w);
    if (facts && facts->cls == "Progman")
      return facts->pid;
  }
  return 0;
}

// The Store host's phantom, added to processes.json when it is not there.
void ensure_store_host(const std::filesystem::path& root) {
  change_json_object(root, "processes.json", [](nlohmann::json& facts) {
    auto& phantoms = facts["phantoms"];
    if (!phantoms.is_array())
      phantoms = nlohmann::json::array();
    for (const auto& p : phantoms) {
      if (p.is_object() && p.value("pid", 0u) == kStoreHostPid)
        return;
    }
    phantoms.push_back({{"pid", kStoreHostPid},
                        {"exe", "svchost.exe"},
                        {"path", "C:\\Windows\\System32\\svchost.exe"},
                        {"parent", 0},
                        {"session", 0}});
  });
}

// Notes `aumid` on the overlay of the process just started.
void note_aumid(const std::filesystem::path& root,
                uint32_t pid,
                uint64_t start,
                const std::string& aumid) {
  change_json_object(root, "processes.json", [&](nlohmann::json& facts) {
    auto it = facts.find("overlays");
    if (it == facts.end() || !it->is_array())
      return;
    for (auto& overlay : *it) {
      if (overlay.is_object() && overlay.value("pid", 0u) == pid &&
          overlay.value("start", uint64_t{0}) == start)
        overlay["aumid"] = aumid;
    }
  });
}

nlohmann::json token_json(const std::string& sid,
                          uint32_t session,
                          Elevation elevation,
                          bool admin_member) {
  return {{"user_sid", sid},
          {"session", session},
          {"elevation", std::string(elevation_name(elevation))},
          {"admin_member", admin_member}};
}

}  // namespace

std::string_view answer_name(Answer answer) {
  switch (answer) {
    case Answer::Ok:
      return "ok";
    case Answer::Cancel:
      return "cancel";
    case Answer::Abort:
      return "abort";
    case Answer::Retry:
      return "retry";
    case Answer::Ignore:
      return "ignore";
    case Answer::Yes:
      return "yes";
    case Answer::No:
      return "no";
  }
  return "ok";
}

std::optional<Answer> answer_from_name(std::string_view name) {
  for (Answer a : {Answer::Ok, Answer::Cancel, Answer::Abort, Answer::Retry, Answer::Ignore,
                   Answer::Yes, Answer::No}) {
    if (answer_name(a) == name)
      return a;
  }
  return std::nullopt;
}

Answer SimShell::message_box(uint64_t owner,
                             std::string_view text,
                             std::string_view title,
                             const BoxStyle& style) {
  const auto buttons = buttons_of(style.buttons);
  Answer answer = buttons[static_cast<size_t>(style.default_button) < buttons.size()
                              ? static_cast<size_t>(style.default_button)
                              : 0];
  int64_t wait_ms = 0;
  if (auto rules = read_json_file(root_ / "shell" / "answers.json"); rules && rules->is_array()) {
    for (const auto& rule : *rules) {
      if (!rule.is_object())
        continue;
      const std::string contains = rule.value("contains", "");
      if (text.find(contains) == std::string_view::npos &&
          title.find(contains) == std::string_view::npos) {
        continue;
      }
      if (auto a = answer_from_name(rule.value("answer", "")))
        answer = *a;
      wait_ms = rule.value("wait", int64_t{0});
      break;
    }
  }
  {
    RootLock lock(root_);
    append_json_line(root_ / "shell" / "boxes.log", {{"pid", getpid()},
                                                     {"owner", owner},
                                                     {"title", std::string(title)},
                                                     {"text", std::string(text)},
                                                     {"buttons", buttons_name(style.buttons)},
                                                     {"icon", icon_name(style.icon)},
                                                     {"default", style.default_button},
                                                     {"topmost", style.topmost},
                                                     {"foreground", style.set_foreground},
                                                     {"answer", answer_name(answer)}});
  }
  if (wait_ms > 0)
    clock().sleep_for(std::chrono::milliseconds(wait_ms));
  return answer;
}

Outcome<std::unique_ptr<Child>> SimShell::run_elevated(
    const std::filesystem::path& program,
    std::string_view parameters,
    const std::optional<std::filesystem::path>& cwd) {
  if (auto error = armed_error(root_, "shell.runas", program))
    return Err<SysError>{*error};
  std::string answer = "accept";
  std::string other_sid = kOtherAdminSid;
  if (auto uac = read_json_file(root_ / "shell" / "uac.json"); uac && uac->is_object()) {
    answer = uac->value("answer", answer);
    other_sid = uac->value("sid", other_sid);
  }
  if (answer == "decline")
    return sys_error(win::kCancelled, "The operation was canceled by the user.");
  auto own = tokens().self_facts();
  if (!own)
    return Err<SysError>{own.error()};
  const std::string sid = answer == "other_account" ? other_sid : own->user_sid;
  SpawnRequest request;
  request.application = host_program(root_, program);
  request.command_line = shell_command_line(program, parameters);
  request.cwd = cwd;
  request.no_window = true;  // SW_HIDE
  return spawn_with_identity(root_, *real_, std::move(request),
                             token_json(sid, own->session, Elevation::Full, true), std::nullopt);
}

Outcome<> SimShell::execute_via_explorer(const std::filesystem::path& program,
                                         std::string_view arguments,
                                         const std::optional<std::filesystem::path>& cwd) {
  if (auto error = armed_error(root_, "shell.explorer", program))
    return Err<SysError>{*error};
  const uint32_t shell = running_shell_pid();
  if (shell == 0)
    return sys_error(static_cast<int32_t>(0x80004005), "Explorer is not running.");
  auto facts = tokens().facts(shell);
  if (!facts)
    return Err<SysError>{facts.error()};
  SpawnRequest request;
  request.application = host_program(root_, program);
  request.command_line = shell_command_line(program, arguments);
  request.cwd = cwd;
  auto child = spawn_with_identity(
      root_, *real_, std::move(request),
      token_json(facts->user_sid, facts->session, facts->elevation, facts->admin_member), shell);
  if (!child)
    return Err<SysError>{child.error()};
  return Ok{};
}

Outcome<uint32_t> SimShell::activate_store_app(std::string_view aumid, std::string_view arguments) {
  constexpr char kNotStarted[] = "the activation manager did not start it";
  if (faults_may_be_armed(root_)) {
    if (auto fault = take_fault(root_, "shell.activate", {{"aumid", std::string(aumid)}});
        fault && fault->error) {
      return sys_error(*fault->error,
                       std::string(kNotStarted) + ": The simulated shell call failed.");
    }
  }
  std::optional<nlohmann::json> entry;
  if (auto store = read_json_file(root_ / "shell" / "store.json"); store && store->is_object()) {
    if (auto apps = store->find("apps"); apps != store->end() && apps->is_array()) {
      for (const auto& app : *apps) {
        if (app.is_object() && app.value("aumid", nlohmann::json()).is_string() &&
            ascii_iequal(app["aumid"].get<std::string>(), aumid)) {
          entry = app;
          break;
        }
      }
    }
  }
  if (!entry)
    return sys_error(static_cast<int32_t>(0x80070490),
                     std::string(kNotStarted) + ": Element not found.");
  const std::string own_aumid = (*entry)["aumid"].get<std::string>();
  // The package running already is activated again.
  auto& processes = platform::processes();
  for (const auto& p : processes.list_processes()) {
    auto id = processes.app_user_model_id(p.pid);
    if (!id || !ascii_iequal(*id, own_aumid) || processes.process_start_time(p.pid) == 0)
      continue;
    // Activated again, the package brings its window to the front.
    auto& desktop = platform::desktop();
    for (const auto w : desktop.top_level_windows().windows) {
      const auto facts = desktop.facts(w);
      if (facts && facts->pid == p.pid && facts->visible) {
        (void)desktop.set_foreground(w);
        break;
      }
    }
    return p.pid;
  }
  if (!entry->value("program", nlohmann::json()).is_string())
    return sys_error(static_cast<int32_t>(0x80070002),
                     std::string(kNotStarted) + ": The system cannot find the file specified.");
  const std::filesystem::path program = (*entry)["program"].get<std::string>();
  const uint32_t shell = running_shell_pid();
  if (shell == 0)
    return sys_error(static_cast<int32_t>(0x80004005),
                     std::string(kNotStarted) + ": Explorer is not running.");
  auto facts = tokens().facts(shell);
  if (!facts)
    return Err<SysError>{facts.error()};
  ensure_store_host(root_);
  SpawnRequest request;
  request.application = host_program(root_, program);
  request.command_line = shell_command_line(program, arguments);
  auto child = spawn_with_identity(
      root_, *real_, std::move(request),
      token_json(facts->user_sid, facts->session, facts->elevation, facts->admin_member),
      kStoreHostPid);
  if (!child)
    return Err<SysError>{child.error()};
  const uint32_t pid = (*child)->pid();
  note_aumid(root_, pid, real_->process_start_time(pid), own_aumid);
  return pid;
}

Outcome<void> SimShell::open(std::string_view target) {
  if (auto fault = take_fault(root_, "shell.open", {{"target", std::string(target)}});
      fault && fault->error)
    return sys_error(*fault->error, "ShellExecuteW failed.");
  RootLock lock(root_);
  append_json_line(root_ / "shell" / "opened.log",
                   {{"pid", getpid()}, {"target", std::string(target)}});
  return {};
}

}  // namespace kestrovan::platform::sim
