#include "install/autostart.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/utf8.h"
#include "core/program_file.h"
#include "install/elevated_autostart.h"
#include "install/firewall_rules.h"
#include "install/install_paths.h"
#include "install/logon_task.h"
#include "install/running_copies.h"
#include "install/state_files.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/processes.h"
#include "platform/program_update.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "state/config_paths.h"
#include "state/private_file.h"

namespace kestrovan::install {
namespace {

constexpr char kAutostartTarget[] = "kestrovan_streamer::platform::windows::autostart";

std::string join_lines(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Error windows_error(const platform::SysError& e) {
  return Error(fmt::format("{} (os error {})", e.text, e.code));
}

std::vector<std::string_view> all_run_value_names() {
  std::vector<std::string_view> names{kRunValueName};
  names.insert(names.end(), std::begin(kLegacyRunValueNames), std::end(kLegacyRunValueNames));
  return names;
}

}  // namespace

Result<std::filesystem::path, Error> autostart_program(const AutostartOptions& options) {
  if (options.program)
    return *options.program;
  auto own = platform::program_update().own_program();
  if (!own)
    return Err{windows_error(own.error()).with_context("finding this program's path")};
  return *own;
}

std::filesystem::path streamer_log_path() {
  if (const auto folder = state::kestrovan_user_folders().local_data)
    return *folder / "streamer.log";
  return "C:\\Kestrovan\\streamer.log";
}

std::vector<std::string> logon_run_arguments(std::string_view program,
                                             std::string_view log_file,
                                             const AutostartOptions& options) {
  std::vector<std::string> args{std::string(program), "--log-file", std::string(log_file)};
  if (options.pairing_file) {
    args.push_back("--config");
    args.push_back(options.pairing_file->string());
  }
  if (options.settings_file) {
    args.push_back("--settings");
    args.push_back(options.settings_file->string());
  }
  args.push_back("run");
  args.push_back("--tray");
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  return args;
}

Result<LogonCommand, Error> headless_console_command(const AutostartOptions& options) {
  auto program = autostart_program(options);
  if (!program)
    return Err{program.error()};
  const std::filesystem::path log = options.log_file.value_or(streamer_log_path());
  if (const auto folder = log.parent_path(); !folder.empty()) {
    if (auto made = platform::files().create_dirs(folder, state::private_access_for(log)); !made)
      return Err{Error(made.error().text).with_context("creating " + folder.string())};
  }
  std::vector<std::string> args = logon_run_arguments(program->string(), log.string(), options);
  if (const auto root = platform::machine().env("SystemRoot"); root && !root->empty()) {
    const auto conhost = std::filesystem::path(*root) / "System32" / "conhost.exe";
    if (path_exists(conhost)) {
      args.insert(args.begin(), "--headless");
      return LogonCommand{conhost.string(), std::move(args)};
    }
  }
  KLOG_WARN(kAutostartTarget,
            "no conhost.exe with --headless (Windows before 10 1809): the console will be visible");
  return LogonCommand{std::move(args.front()),
                      std::vector<std::string>(args.begin() + 1, args.end())};
}

Result<LogonCommand, Error> autostart_command(const AutostartOptions& options) {
  auto headless = headless_console_command(options);
  if (!headless)
    return headless;
  auto program = autostart_program(options);
  if (!program)
    return Err{program.error()};
  const std::filesystem::path launcher = program->parent_path() / kLauncherFileName;
  if (options.program && *options.program == launcher)
    return headless;
  if (path_exists(launcher)) {
    const auto subsystem = read_pe_subsystem(launcher);
    if (subsystem && *subsystem == kSubsystemWindowsGui) {
      std::vector<std::string> args{headless->program};
      args.insert(args.end(), headless->arguments.begin(), headless->arguments.end());
      return LogonCommand{launcher.string(), std::move(args)};
    }
  }
  return headless;
}

std::optional<std::string> read_run_value() {
  auto key = platform::registry().open(platform::RegHive::CurrentUser, kRunKeyPath,
                                       platform::RegAccess::Read);
  if (!key)
    return std::nullopt;
  auto value = (*key)->value(kRunValueName);
  if (!value || value->type != platform::RegType::String)
    return std::nullopt;
  // The system hands the string with its terminating NUL, adding one where the data has none,
  // into a buffer of kRunValueMaxBytes; a value that does not fit reads as none.
  const auto& bytes = value->bytes;
  if (bytes.size() > kRunValueMaxBytes)
    return std::nullopt;
  std::u16string units;
  units.reserve(bytes.size() / 2 + 1);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<uint16_t>(bytes[i]) |
                                          static_cast<uint16_t>(bytes[i + 1]) << 8));
  }
  if (units.empty() || units.back() != u'\0') {
    if (bytes.size() + 2 > kRunValueMaxBytes)
      return std::nullopt;
    units.push_back(u'\0');
  }
  units.pop_back();
  return utf16_to_utf8_lossy(units);
}

Result<void, Error> write_run_value(std::string_view command_line) {
  auto hive =
      platform::registry().open(platform::RegHive::CurrentUser, "", platform::RegAccess::ReadWrite);
  if (!hive)
    return Err{windows_error(hive.error()).with_context("could not write the Run key")};
  auto key = (*hive)->create(kRunKeyPath);
  if (!key)
    return Err{windows_error(key.error()).with_context("could not write the Run key")};
  if (auto set = (*key)->set(kRunValueName, platform::reg_string(command_line)); !set)
    return Err{windows_error(set.error()).with_context("could not write the Run key")};
  return {};
}

Result<bool, Error> remove_run_value(std::span<const std::string_view> names) {
  auto key = platform::registry().open(platform::RegHive::CurrentUser, kRunKeyPath,
                                       platform::RegAccess::ReadWrite);
  if (!key) {
    // Without the key there is no value to delete.
    if (platform::is_missing(key.error()))
      return false;
    return Err{Error::format("could not remove the Run key value: {}", key.error().text)};
  }
  bool removed = false;
  for (const std::string_view name : names) {
    auto gone = (*key)->remove(name);
    if (gone) {
      removed = true;
    } else if (gone.error().code != platform::win::kFileNotFound) {
      return Err{Error::format("could not remove the Run key value: {}", gone.error().text)};
    }
  }
  return removed;
}

Result<bool, Error> remove_all_run_values() {
  const auto names = all_run_value_names();
  return remove_run_value(names);
}

Result<void, Error> refresh_run_value(const AutostartOptions& options) {
  const auto stored = read_run_value();
  if (!stored)
    return {};
  auto command = autostart_command(options);
  if (!command)
    return Err{command.error()};
  const std::string text = command_line_text(*command);
  if (text == *stored)
    return {};
  if (auto written = write_run_value(text); !written)
    return written;
  KLOG_INFO(kAutostartTarget, fmt::format("the logon entry now reads {}", text));
  return {};
}

Result<std::string, Error> install_autostart(const AutostartOptions& options, bool elevated) {
  if (elevated)
    return install_elevated_autostart(options);
  if (auto deleted = delete_user_logon_tasks(); !deleted)
    return Err{deleted.error()};
  const std::vector<std::string> moved_back = move_state_back_from_elevated(options);
  auto command = autostart_command(options);
  if (!command)
    return Err{command.error()};
  if (auto written = write_run_value(command_line_text(*command)); !written)
    return Err{written.error()};
  if (auto legacy = remove_run_value(kLegacyRunValueNames); !legacy)
    return Err{legacy.error()};
  std::vector<std::string> lines{fmt::format(
      "The streamer starts at logon, without a window. Log: {}", streamer_log_path().string())};
  lines.insert(lines.end(), moved_back.begin(), moved_back.end());
  return join_lines(lines);
}

Result<std::string, Error> uninstall_autostart() {
  const std::string_view own_name[] = {kRunValueName};
  auto removed_value = remove_run_value(own_name);
  if (!removed_value)
    return Err{removed_value.error()};
  auto removed_legacy = remove_run_value(kLegacyRunValueNames);
  if (!removed_legacy)
    return Err{removed_legacy.error()};
  auto removed_task = delete_user_logon_tasks();
  if (!removed_task)
    return Err{removed_task.error()};
  std::vector<std::string> lines{*removed_value || *removed_legacy || *removed_task
                                     ? "The streamer no longer starts at logon."
                                     : "The streamer was not set to start at logon."};
  if (*removed_task) {
    // The elevated streamer of this user may still run from the task just removed.
    try {
      const auto folder = state::protected_state_dir();
      auto program = platform::program_update().own_program();
      if (path_exists(folder) && program) {
        const auto left = stop_own_copies(*program);
        if (!left.empty()) {
          lines.push_back(fmt::format(
              "The elevated streamer (process {}) still runs: ending it takes an administrator.",
              left));
        }
      }
    } catch (const Error&) {
      // No folder to tell by: nothing to stop.
    }
  }
  const auto moved_back = move_state_back_from_elevated(AutostartOptions{});
  lines.insert(lines.end(), moved_back.begin(), moved_back.end());
  return join_lines(lines);
}

AutostartOptions autostart_options_for(const core::cmd::InstallAutostart& command,
                                       const std::optional<std::filesystem::path>& config,
                                       const std::optional<std::filesystem::path>& settings) {
  AutostartOptions options;
  if (command.server) {
    options.extra_args.push_back("--server");
    options.extra_args.push_back(*command.server);
  }
  if (command.codec) {
    options.extra_args.push_back("--codec");
    options.extra_args.push_back(std::string(core::codec_choice_name(*command.codec)));
  }
  if (command.audio_out) {
    options.extra_args.push_back("--audio-out");
    options.extra_args.push_back(*command.audio_out);
  }
  options.pairing_file = config;
  options.settings_file = settings;
  return options;
}

std::string install_autostart_command(const core::cmd::InstallAutostart& command,
                                      const std::optional<std::filesystem::path>& config,
                                      const std::optional<std::filesystem::path>& settings) {
  auto text = install_autostart(autostart_options_for(command, config, settings), command.elevated);
  if (!text)
    throw Error(text.error());
  std::string out = *text + "\n";
  if (command.elevated) {
    // The elevated streamer's media must not wait on a Windows Firewall question at the PC.
    auto rule = add_firewall_rule();
    out += (rule ? *rule : "Firewall rule: " + rule.error().joined()) + "\n";
  }
  return out;
}

std::string uninstall_autostart_command() {
  auto text = uninstall_autostart();
  if (!text)
    throw Error(text.error());
  std::string out = *text + "\n";
  if (core::is_user_installed_agent() || core::is_machine_installed_agent())
    return out;
  const auto package = platform::machine().package_full_name();
  const bool packaged = package || package.error().code == platform::win::kInsufficientBuffer;
  auto& processes = platform::processes();
  const auto program = processes.image_path(processes.self());
  if (packaged || (program && firewall_rule_present(*program))) {
    auto rule = disallow_direct_access();
    out += (rule ? *rule : "Firewall rule: " + rule.error().joined()) + "\n";
  }
  return out;
}

}  // namespace kestrovan::install
