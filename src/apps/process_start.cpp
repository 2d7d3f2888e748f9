#include "apps/process_start.h"

#include <mutex>

#include <fmt/format.h>

#include "apps/app_icons.h"
#include "apps/path_texts.h"
#include "apps/program_paths.h"
#include "apps/run_levels.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/console_programs.h"
#include "core/process_snapshot.h"
#include "core/utf8.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/machine.h"
#include "platform/program_files.h"
#include "platform/services.h"
#include "state/path_text_helpers.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::apps";

// Guards this process's standard handles from the save to the restore around a start.
std::mutex g_std_handles;

StartFailure failed(const platform::SysError& error) {
  return {error.text, error.code};
}

std::variant<StartRecord, StartFailure> record_of(
    platform::Outcome<std::unique_ptr<platform::Child>> child) {
  if (!child)
    return failed(child.error());
  const uint32_t pid = (*child)->pid();
  return StartRecord{std::move(*child), pid};
}

}  // namespace

std::string quote_command_line_arg(std::string_view arg) {
  if (arg.empty())
    return "\"\"";
  const bool quote = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (quote)
    out += '"';
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote)
    out += '"';
  return out;
}

std::string build_app_command_line(std::string_view program, std::span<const std::string> args) {
  std::string out = "-- " + quote_command_line_arg(program);
  for (const auto& a : args)
    out += " " + quote_command_line_arg(a);
  return out;
}

std::optional<std::filesystem::path> conhost_path() {
  auto& machine = platform::machine();
  auto root = machine.env("SystemRoot");
  if (!root || root->empty())
    root = machine.env("windir");
  if (!root || root->empty())
    return std::nullopt;
  auto path = std::filesystem::path(*root) / "System32" / "conhost.exe";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return std::nullopt;
  return path;
}

bool is_batch_script(std::string_view path) {
  const std::string name(file_name_of(path));
  const auto dot = name.rfind('.');
  if (dot == std::string::npos)
    return false;
  const auto ext = std::string_view(name).substr(dot + 1);
  return ascii_iequal(ext, "cmd") || ascii_iequal(ext, "bat");
}

std::string app_argument_text(std::string_view program, std::span<const std::string> args) {
  if (args.empty())
    return {};
  if (core::is_cmd_exe(program))
    return " " + core::classify_console_command(args);
  std::string out;
  for (const auto& a : args)
    out += " " + quote_command_line_arg(a);
  return out;
}

std::optional<std::string> batch_argument_text(std::span<const std::string> args) {
  std::string out;
  for (const auto& a : args) {
    if (a.find('%') != std::string::npos)
      return std::nullopt;
    const std::string quoted = quote_command_line_arg(a);
    out += ' ';
    // cmd.exe reads \" as a plain quote, so quoting here follows the quotes as cmd.exe sees them.
    bool inside = false;
    for (const char c : quoted) {
      if (c == '"')
        inside = !inside;
      else if (!inside && (c == '&' || c == '|' || c == '<' || c == '>' || c == '^'))
        out += '^';
      out += c;
    }
  }
  return out;
}

std::string batch_command_line(std::string_view cmd_path,
                               std::string_view script,
                               std::string_view argument_text) {
  return fmt::format("\"{}\" /e:ON /v:OFF /d /c \"\"{}\"{}\"", cmd_path, script, argument_text);
}

std::string app_program_path(std::string_view command) {
  return program_command(state::expand_percent_vars(command)).program;
}

std::vector<std::string> app_command_arguments(std::string_view command) {
  return program_command(state::expand_percent_vars(command)).args;
}

platform::Outcome<std::unique_ptr<platform::Child>> spawn_without_inherited_std_handles(
    platform::SpawnRequest request) {
  // Windows clears this process's standard handles around the start, so that the child takes
  // its own console's; here the child's are connected to nothing instead, under the same lock.
  std::lock_guard lock(g_std_handles);
  request.std_handles = platform::StdHandles::Null;
  return platform::processes().spawn(request);
}

platform::Outcome<std::unique_ptr<platform::Child>> spawn_hidden_null_stdio(
    platform::SpawnRequest request) {
  request.no_window = true;
  request.std_handles = platform::StdHandles::Null;
  return platform::processes().spawn(request);
}

namespace {

// A batch script runs through cmd.exe, without a console window, its command line built so that
// the script's arguments stay arguments; none, or the refusal of an argument that cannot.
std::optional<StartFailure> start_through_cmd(platform::SpawnRequest& request,
                                              const std::string& script,
                                              std::span<const std::string> args) {
  const auto text = batch_argument_text(args);
  if (!text)
    return StartFailure{"a batch script's arguments may not hold \"%\"", std::nullopt};
  const auto cmd = core::system32_path("cmd.exe");
  request.application = cmd;
  request.command_line = batch_command_line(cmd.string(), script, *text);
  request.no_window = true;
  return std::nullopt;
}

// The start with the streamer's own rights.
std::variant<StartRecord, StartFailure> plain_start(const state::AppSpec& app,
                                                    const std::string& program,
                                                    ConsoleKind kind) {
  platform::SpawnRequest request;
  request.new_process_group = true;  // the root of the app's job
  request.application = program;
  if (app.working_dir)
    request.cwd = std::filesystem::path(*app.working_dir);
  if (is_batch_script(program)) {
    if (auto refused = start_through_cmd(request, program, app.args))
      return *refused;
    request.std_handles = platform::StdHandles::Null;
    return record_of(platform::processes().spawn(request));
  }
  if (core::is_cmd_exe(program) && !app.args.empty()) {
    request.command_line = "\"" + program + "\"" + app_argument_text(program, app.args);
  } else {
    request.args = app.args;
  }
  switch (kind) {
    case 2:
      return record_of(spawn_hidden_null_stdio(std::move(request)));
    case 1:
      if (auto conhost = conhost_path()) {
        platform::SpawnRequest host;
        host.new_process_group = true;
        host.application = *conhost;
        host.command_line = quote_command_line_arg(conhost->string()) + " " +
                            build_app_command_line(program, app.args);
        host.cwd = request.cwd;
        host.detached = true;
        return record_of(spawn_without_inherited_std_handles(std::move(host)));
      }
      KLOG_WARN(kTarget,
                "no conhost.exe: the console program starts with a console of its own, which "
                "Windows may hand to another terminal",
                {"app", app.name});
      request.new_console = true;
      return record_of(spawn_without_inherited_std_handles(std::move(request)));
    default:
      request.std_handles = platform::StdHandles::Null;
      return record_of(platform::processes().spawn(request));
  }
}

constexpr std::chrono::milliseconds kShellRetry{250};
constexpr std::chrono::seconds kShellWait{3};

bool asks_for_administrator(const ProgramRunLevel& level) {
  if (level.compat != state::CompatRunLevel::Unset)
    return level.compat == state::CompatRunLevel::RunAsAdmin;
  return level.manifest == state::RequestedExecutionLevel::HighestAvailable ||
         level.manifest == state::RequestedExecutionLevel::RequireAdministrator;
}

std::string_view manifest_text(const std::optional<state::RequestedExecutionLevel>& level) {
  if (!level)
    return "none";
  switch (*level) {
    case state::RequestedExecutionLevel::AsInvoker:
      return "asInvoker";
    case state::RequestedExecutionLevel::HighestAvailable:
      return "highestAvailable";
    default:
      return "requireAdministrator";
  }
}

std::string_view layer_text(state::CompatRunLevel level) {
  switch (level) {
    case state::CompatRunLevel::RunAsAdmin:
      return "elevated";
    case state::CompatRunLevel::RunAsInvoker:
      return "ordinary";
    default:
      return "none";
  }
}

bool is_word_break(std::string_view text, size_t pos, size_t* length) {
  const auto cp = decode_utf8(text, pos);
  *length = cp ? cp->length : 1;
  if (!cp)
    return false;
  return is_white_space(cp->code) || cp->code == '&' || cp->code == ';' || cp->code == '|';
}

void add_program_name(std::vector<std::string>& names, std::string_view name) {
  std::string_view t = core::trim_white_space(name);
  while (!t.empty() && (t.front() == '"' || t.front() == '\''))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\''))
    t.remove_suffix(1);
  t = core::trim_white_space(t);
  if (t.empty())
    return;
  for (const auto& n : names) {
    if (ascii_iequal(n, t))
      return;
  }
  names.emplace_back(t);
}

}  // namespace

bool process_is_elevated() {
  const auto facts = platform::tokens().self_facts();
  return facts && facts->elevation == platform::Elevation::Full;
}

bool process_is_elevated_cached() {
  static const bool elevated = process_is_elevated();
  return elevated;
}

Result<ShellToken, Error> shell_process_token() {
  auto& desktop = platform::desktop();
  for (const auto w : desktop.top_level_windows().windows) {
    const auto facts = desktop.facts(w);
    if (!facts || facts->cls != "Progman")
      continue;
    const uint32_t pid = facts->pid;
    if (pid == 0)
      return Err{Error("the shell window has no process")};
    if (!platform::processes().image_path(pid))
      return Err{Error(fmt::format("opening the shell's process {}", pid))};
    auto token = platform::tokens().facts(pid);
    if (!token)
      return Err{Error("reading the shell's token: " + token.error().text)};
    auto own = platform::tokens().self_facts();
    if (!own)
      return Err{Error("reading this token: " + own.error().text)};
    if (token->session != own->session) {
      return Err{Error(fmt::format("the shell (pid {}) is in session {}, not this one ({})", pid,
                                   token->session, own->session))};
    }
    if (token->user_sid != own->user_sid)
      return Err{Error(fmt::format("the shell (pid {}) runs as another user", pid))};
    if (token->elevation == platform::Elevation::Full) {
      return Err{Error(fmt::format(
          "the shell (pid {}) runs elevated itself: there is no ordinary token to start with",
          pid))};
    }
    return ShellToken{*token, pid};
  }
  return Err{Error("no shell window: Explorer is not running in this session")};
}

std::vector<std::string> program_names_for_run_level(std::string_view program,
                                                     std::span<const std::string> args,
                                                     const std::optional<std::string>& match_exe,
                                                     ConsoleKind kind) {
  std::vector<std::string> names;
  add_program_name(names, program);
  if (match_exe)
    add_program_name(names, *match_exe);
  if (kind != 2)
    return names;
  for (const auto& arg : args) {
    std::string word;
    char quote = 0;
    auto flush = [&] {
      if (word.size() >= 4 && ascii_iequal(std::string_view(word).substr(word.size() - 4), ".exe"))
        add_program_name(names, word);
      word.clear();
    };
    for (size_t i = 0; i < arg.size();) {
      const char c = arg[i];
      if (quote) {
        if (c == quote)
          quote = 0;
        else
          word += c;
        ++i;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        ++i;
        continue;
      }
      size_t length = 1;
      if (is_word_break(arg, i, &length)) {
        flush();
      } else {
        word.append(arg, i, length);
      }
      i += length;
    }
    flush();
  }
  return names;
}

namespace {

// A program that was not found is named with the file looked at, as this PC holds it.
StartFailure named_when_missing(StartFailure failure, const std::string& program) {
  if (failure.system_code != platform::win::kFileNotFound &&
      failure.system_code != platform::win::kPathNotFound)
    return failure;
  if (!platform::is_full_program_path(program)) {
    failure.text += fmt::format(
        " (looked for {} in this program's folder, the current folder, System32, Windows, the "
        "folders of PATH and App Paths)",
        program);
    return failure;
  }
  failure.text += fmt::format(" (looked for {}", program);
  const std::string file = platform::program_file(program).string();
  if (file != program)
    failure.text += fmt::format(", the file {}", file);
  failure.text += ")";
  return failure;
}

std::variant<StartRecord, StartFailure> start_app_program(const state::AppSpec& app,
                                                          const std::string& program,
                                                          ConsoleKind kind,
                                                          bool elevated);

}  // namespace

std::variant<StartRecord, StartFailure> start_app_process(const state::AppSpec& given,
                                                          const std::string& program,
                                                          ConsoleKind kind,
                                                          bool elevated) {
  // A command written as a command line brings arguments of its own, before the app's `args`.
  state::AppSpec app = given;
  auto args = app_command_arguments(given.command);
  if (!args.empty()) {
    args.insert(args.end(), given.args.begin(), given.args.end());
    app.args = std::move(args);
  }
  auto started = start_app_program(app, program, kind, elevated);
  if (auto* failure = std::get_if<StartFailure>(&started))
    return named_when_missing(std::move(*failure), program);
  return started;
}

namespace {

std::variant<StartRecord, StartFailure> start_app_program(const state::AppSpec& app,
                                                          const std::string& program,
                                                          ConsoleKind kind,
                                                          bool elevated) {
  if (!elevated)
    return plain_start(app, program, kind);
  // 1-3. A program that asks for administrator rights keeps the streamer's, without a prompt.
  const auto names = program_names_for_run_level(program, app.args, app.match_exe, kind);
  const auto further = std::span(names).subspan(names.empty() ? 0 : 1);
  const auto levels = app_run_level_from_compat_layers(program, further);
  for (size_t i = 0; i < levels.size() && i < names.size(); ++i) {
    if (!asks_for_administrator(levels[i]))
      continue;
    KLOG_INFO(kTarget,
              "the program asks for administrator rights: started with the streamer's, without a "
              "UAC prompt",
              {"app", app.name}, {"program", std::string(file_name_of(names[i]))},
              {"manifest", manifest_text(levels[i].manifest)},
              {"layer", layer_text(levels[i].compat)});
    return plain_start(app, program, kind);
  }
  // 4. The shell, for a while.
  auto& clock = platform::clock();
  const auto give_up = clock.steady_now() + kShellWait;
  auto shell = shell_process_token();
  while (!shell && clock.steady_now() < give_up) {
    clock.sleep_for(kShellRetry);
    shell = shell_process_token();
  }
  if (!shell) {
    KLOG_WARN(kTarget,
              fmt::format("no ordinary shell to start it under ({}): started with the streamer's "
                          "administrator rights",
                          shell.error().joined()),
              {"app", app.name});
    return plain_start(app, program, kind);
  }
  const uint32_t shell_pid = shell->pid;
  // 5. The command line and the flags.
  platform::SpawnRequest request;
  request.new_process_group = true;  // the root of the app's job
  request.parent = shell_pid;
  if (app.working_dir)
    request.cwd = std::filesystem::path(*app.working_dir);
  const std::string args = app_argument_text(program, app.args);
  const auto conhost = kind == 1 ? conhost_path() : std::nullopt;
  bool plain_kind = false;
  if (kind == 2) {
    request.application = program;
    request.command_line = "\"" + program + "\"" + args;
    request.no_window = true;
  } else if (kind == 1 && conhost) {
    request.application = *conhost;
    request.command_line =
        "\"" + conhost->string() + "\" " + build_app_command_line(program, app.args);
    request.detached = true;
  } else if (kind == 1) {
    request.application = program;
    request.command_line = "\"" + program + "\"" + args;
    request.new_console = true;
  } else if (is_batch_script(program)) {
    if (auto refused = start_through_cmd(request, program, app.args))
      return *refused;
  } else {
    request.application = program;
    request.command_line = "\"" + program + "\"" + args;
    plain_kind = true;
  }
  // 6. The shell's own start (as from the Start menu) is not available on this machine: the
  // start goes on under the shell.
  if (plain_kind)
    KLOG_WARN(kTarget,
              "the shell would not start it (the shell's own start is not available here); "
              "starting it under the shell instead",
              {"app", app.name}, {"shell", shell_pid});
  // 7. Under the shell, with the user's ordinary rights.
  auto child = platform::processes().spawn(request);
  if (!child)
    return failed(child.error());
  KLOG_INFO(kTarget,
            "started with the user's ordinary rights (under the shell, as Explorer starts it)",
            {"app", app.name}, {"shell", shell_pid});
  const uint32_t pid = (*child)->pid();
  return StartRecord{std::move(*child), pid};
}

}  // namespace

}  // namespace kestrovan::apps
