#include "platform/sim/sim_shell.h"

#include <unistd.h>

#include <chrono>
#include <vector>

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
  auto& desktop = platform::desktop();
  uint32_t shell = 0;
  for (const auto w : desktop.top_level_windows().windows) {
    const auto facts = desktop.facts(w);
    if (facts && facts->cls == "Progman") {
      shell = facts->pid;
      break;
    }
  }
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

}  // namespace kestrovan::platform::sim
