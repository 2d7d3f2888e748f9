#include "install/install_steps.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "core/program_file.h"
#include "core/ui_lang.h"
#include "install/command_lines.h"
#include "install/elevated_run.h"
#include "install/elevation.h"
#include "install/firewall_rules.h"
#include "install/install_paths.h"
#include "install/logon_task.h"
#include "install/running_copies.h"
#include "install/state_files.h"
#include "install/state_move.h"
#include "platform/machine.h"
#include "platform/program_update.h"
#include "platform/services.h"
#include "platform/shell_items.h"
#include "runtime/retry_schedule.h"
#include "state/config_paths.h"
#include "ui/brand.h"

namespace kestrovan::install {
namespace {

using namespace std::chrono_literals;

constexpr char kStepsTarget[] = "kestrovan_streamer::setup";

Error os_error(const platform::SysError& e) {
  return Error(fmt::format("{} (os error {})", e.text, e.code));
}

std::span<const std::byte> text_bytes(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

bool file_exists(const std::filesystem::path& path) {
  auto facts = platform::files().facts(path);
  return facts && facts->exists;
}

bool is_gui_program(const std::filesystem::path& path) {
  auto subsystem = read_pe_subsystem(path);
  return subsystem && *subsystem && **subsystem == kSubsystemWindowsGui;
}

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string shortcut_arguments(const LogonCommand& command) {
  std::string text;
  for (const auto& arg : command.arguments) {
    if (!text.empty())
      text += ' ';
    text += quote_command_line_arg(arg);
  }
  return text;
}

// The per-user autostart's options for the installed program.
AutostartOptions installed_options(const std::filesystem::path& target, std::string_view server) {
  AutostartOptions options;
  options.program = target;
  options.extra_args = {"--server", std::string(server)};
  return options;
}

ui::InstallError step_error(const platform::SysError& e, std::string context) {
  return ui::InstallError::io(e).with_step(std::move(context), 2);
}

}  // namespace

Result<std::filesystem::path, ui::InstallError> running_program_path() {
  auto own = platform::program_update().own_program();
  if (!own)
    return Err{ui::InstallError(os_error(own.error())).with_context("finding this program")};
  return *own;
}

std::string icon_file_bytes() {
  std::vector<std::span<const uint8_t>> images;
  for (const uint32_t side : ui::kBrandSides)
    images.push_back(ui::brand_png(side));
  std::string out;
  put_u16(out, 0);  // reserved
  put_u16(out, 1);  // an icon
  put_u16(out, static_cast<uint16_t>(images.size()));
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const uint32_t side = ui::kBrandSides[i];
    out.push_back(static_cast<char>(side >= 256 ? 0 : side));  // width, 0 for 256
    out.push_back(static_cast<char>(side >= 256 ? 0 : side));  // height
    out.push_back(0);                                          // no palette
    out.push_back(0);                                          // reserved
    put_u16(out, 1);                                           // planes
    put_u16(out, 32);                                          // bits per pixel
    put_u32(out, static_cast<uint32_t>(images[i].size()));
    put_u32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& image : images)
    out.append(reinterpret_cast<const char*>(image.data()), image.size());
  return out;
}

Result<void, Error> swap_program_files(const std::filesystem::path& target,
                                       const std::filesystem::path& old_copy,
                                       bool moved) {
  constexpr runtime::RetrySchedule kPutBack{.start = 100ms, .factor = 2, .count = 6};
  auto& files = platform::files();
  std::optional<platform::SysError> last;
  for (int attempt = 1; kPutBack.allows(attempt); ++attempt) {
    if (attempt > 1)
      platform::clock().sleep_for(kPutBack.wait_after(attempt - 1));
    auto removed = files.remove(target);
    last.reset();
    if (!removed && removed.error().code != 2)
      last = removed.error();
    if (moved) {
      auto renamed = files.replace(old_copy, target);
      last = renamed ? std::nullopt : std::optional(renamed.error());
    }
    if (!last)
      return Ok{};
    KLOG_WARN(kStepsTarget, "putting the program back: " + os_error(*last).joined(),
              {"attempt", attempt});
  }
  if (!moved) {
    return Err{Error::format("could not take the new program away from {}: {}", target.string(),
                             os_error(*last).joined())};
  }
  bool copied = false;
  if (auto bytes = files.read(old_copy); bytes) {
    auto written = files.write_plain(target, text_bytes(*bytes));
    copied = written.ok();
    if (!written)
      KLOG_WARN(kStepsTarget, "copying the program back: " + os_error(written.error()).joined());
  } else {
    KLOG_WARN(kStepsTarget, "copying the program back: " + os_error(bytes.error()).joined());
  }
  if (!file_exists(target)) {
    return Err{
        Error::format("no program at {} after putting the old one back failed ({}); it is at {}",
                      target.string(), os_error(*last).joined(), old_copy.string())};
  }
  if (copied) {
    KLOG_WARN(kStepsTarget,
              fmt::format("the old program was copied back to {} (it could not be moved)",
                          target.string()));
  }
  return Ok{};
}

std::optional<ui::InstallError> copy_program_with_backup(const std::filesystem::path& source,
                                                         const std::filesystem::path& target,
                                                         const std::filesystem::path& folder) {
  auto& files = platform::files();
  if (auto made = files.create_dirs(folder, platform::AccessKind::AdminsUsersRead); !made)
    return ui::InstallError::io(made.error())
        .with_step(fmt::format("creating {}", folder.string()), 0);

  const std::filesystem::path backup = core::old_copy_path(target);
  if (file_exists(backup)) {
    // A copy cut short leaves the old program only as the backup: it goes back first.
    if (!file_exists(target)) {
      if (auto back = files.replace(backup, target); back)
        KLOG_INFO(kStepsTarget, "put back the program a cut-short copy left aside",
                  {"path", target.string()});
    }
    (void)files.remove(backup);
  }

  // The new program is written beside the target first, so that the target is always a whole
  // program: the old one, or the new one once it is renamed into place.
  std::filesystem::path temp = target;
  temp += ".copy";
  auto bytes = files.read(source);
  if (!bytes)
    return step_error(bytes.error(), fmt::format("copying to {}", target.string()));
  if (auto written = files.write_plain(temp, text_bytes(*bytes)); !written) {
    (void)files.remove(temp);
    return step_error(written.error(), fmt::format("copying to {}", target.string()));
  }

  bool moved = false;
  if (file_exists(target)) {
    if (auto aside = files.replace(target, backup); !aside) {
      (void)files.remove(temp);
      return step_error(aside.error(), fmt::format("moving the old {} aside", target.string()));
    }
    moved = true;
  }
  if (auto placed = files.replace(temp, target); !placed) {
    (void)files.remove(temp);
    if (auto back = swap_program_files(target, backup, moved); !back)
      KLOG_ERROR(kStepsTarget, back.error().joined());
    return step_error(placed.error(), fmt::format("copying to {}", target.string()));
  }
  (void)files.remove(backup);
  return std::nullopt;
}

void write_icon_file(const std::filesystem::path& program) {
  const std::filesystem::path icon = program.parent_path() / kIconFileName;
  if (auto written = platform::files().write_plain(icon, text_bytes(icon_file_bytes())); !written) {
    KLOG_WARN(kStepsTarget,
              "no icon file beside the program: " + os_error(written.error()).joined());
  }
}

void install_launcher(const std::filesystem::path& folder) {
  auto& files = platform::files();
  (void)files.remove(folder / kOldLauncherFileName);
  const std::filesystem::path launcher = folder / kLauncherFileName;
  if (file_exists(launcher) && !is_gui_program(launcher)) {
    for (int attempt = 1; attempt <= kLauncherRemoveTries; ++attempt) {
      auto removed = files.remove(launcher);
      if (removed || removed.error().code == 2)
        break;
      platform::clock().sleep_for(500ms);
    }
  }
  const auto carried = launcher_bytes();
  if (auto present = files.read(launcher); present) {
    const auto have = text_bytes(*present);
    if (std::equal(have.begin(), have.end(), carried.begin(), carried.end()))
      return;
  }
  std::filesystem::path temp = launcher;
  temp += ".new";
  auto written = files.write_plain(temp, carried);
  if (written)
    written = files.replace(temp, launcher);
  if (!written) {
    KLOG_WARN(kStepsTarget, fmt::format("could not put the launcher at {}: {}", launcher.string(),
                                        os_error(written.error()).joined()));
    (void)files.remove(temp);
    return;
  }
  KLOG_INFO(kStepsTarget, "the launcher is this build's", {"path", launcher.string()});
}

Result<void, Error> write_uninstall_value(platform::RegHive root,
                                          std::string_view name,
                                          const platform::RegValue& value) {
  const std::string key_text = fmt::format(
      "{}\\{}",
      root == platform::RegHive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER",
      kAppsFeaturesKey);
  auto fail = [&](const platform::SysError& e) {
    return Err{
        os_error(e).with_context(fmt::format("could not write {} under {}", name, key_text))};
  };
  auto base = platform::registry().open(root, "", platform::RegAccess::ReadWrite);
  if (!base)
    return fail(base.error());
  auto key = (*base)->create(kAppsFeaturesKey);
  if (!key)
    return fail(key.error());
  if (auto set = (*key)->set(name, value); !set)
    return fail(set.error());
  return Ok{};
}

Result<void, Error> write_uninstall_text(platform::RegHive root,
                                         std::string_view name,
                                         std::string_view text) {
  return write_uninstall_value(root, name, platform::reg_string(text));
}

Result<void, Error> write_apps_features_entry(platform::RegHive root,
                                              const std::filesystem::path& program,
                                              const std::filesystem::path& folder) {
  const std::string quoted = quote_command_line_arg(program.string());
  uint32_t size_kib = 0;
  if (auto facts = platform::files().facts(program); facts && facts->exists)
    size_kib = static_cast<uint32_t>(facts->size / 1024);
  const std::pair<std::string_view, platform::RegValue> values[] = {
      {"DisplayName", platform::reg_string("Kestrovan")},
      {"DisplayIcon", platform::reg_string((program.parent_path() / kIconFileName).string())},
      {"DisplayVersion", platform::reg_string(kProductVersion)},
      {"Publisher", platform::reg_string("Kestrovan")},
      {"URLInfoAbout", platform::reg_string(kMakerWebSite)},
      {"InstallLocation", platform::reg_string(folder.string())},
      {"UninstallString", platform::reg_string(quoted + " uninstall")},
      {"QuietUninstallString", platform::reg_string(quoted + " uninstall --quiet")},
      {"NoModify", platform::reg_dword(1)},
      {"NoRepair", platform::reg_dword(1)},
      {"EstimatedSize", platform::reg_dword(size_kib)},
  };
  for (const auto& [name, value] : values) {
    if (auto written = write_uninstall_value(root, name, value); !written)
      return written;
  }
  return Ok{};
}

Result<std::filesystem::path, Error> start_menu_shortcut_path() {
  auto roaming = platform::machine().known_folder(platform::KnownFolder::RoamingAppData);
  if (!roaming)
    return Err{os_error(roaming.error()).with_context("finding the Start menu")};
  return *roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / kShortcutFileName;
}

std::string_view shortcut_description(core::UiLang lang) {
  return lang == core::UiLang::Korean ? "폰과 태블릿에서 이 PC의 앱을 씁니다"
                                      : "Use this PC's apps from your phone and tablet";
}

std::optional<ui::InstallError> spawn_shortcut_thread(const AutostartOptions& options,
                                                      const std::filesystem::path& program,
                                                      const std::filesystem::path& folder) {
  auto command = autostart_command(options);
  if (!command)
    return ui::InstallError(command.error());
  auto link = start_menu_shortcut_path();
  if (!link)
    return ui::InstallError(link.error());
  platform::Shortcut shortcut;
  shortcut.target = command->program;
  shortcut.args = shortcut_arguments(*command);
  shortcut.working_dir = folder.string();
  shortcut.icon = (program.parent_path() / kIconFileName).string();
  shortcut.icon_index = 0;
  const std::string description(shortcut_description(core::ui_lang()));

  std::optional<platform::SysError> failed;
  std::exception_ptr thrown;
  std::thread worker([&] {
    try {
      (void)description;  // the link's description; the shell items family keeps none
      if (auto made =
              platform::files().create_dirs(link->parent_path(), platform::AccessKind::UserOnly);
          !made) {
        failed = made.error();
        return;
      }
      if (auto written = platform::shell_items().write_shortcut(*link, shortcut); !written)
        failed = written.error();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  worker.join();
  if (thrown)
    return ui::join_shortcut_thread_error(thrown);
  if (failed)
    return ui::InstallError::io(*failed);
  return std::nullopt;
}

bool add_firewall_rule_elevated(const std::filesystem::path& program, bool no_ask) {
  // Rules name the program as the system names it.
  const std::string text = platform::machine().windows_path(program);
  if (firewall_rule_present(text))
    return true;
  platform::SpawnRequest request{.application = program, .args = {"allow-direct-access"}};
  request.no_window = true;
  request.output_file = platform::machine().temp_dir() /
                        fmt::format("kestrovan-firewall-{}.txt", platform::processes().self());
  auto child = platform::processes().spawn(request);
  bool ended_ok = false;
  if (child) {
    auto ended = (*child)->wait(std::chrono::milliseconds(60'000));
    ended_ok = ended && ended->has_value() && **ended == 0;
  }
  (void)platform::files().remove(*request.output_file);
  if (ended_ok) {
    const bool present = firewall_rule_present(text);
    if (present || no_ask)
      return present;
  } else if (no_ask) {
    return false;
  }
  auto netsh = platform::machine().known_folder(platform::KnownFolder::System);
  if (netsh) {
    auto code = run_elevated_and_wait(*netsh / "netsh.exe", add_rule_command_text(text), 60'000);
    if (code)
      KLOG_INFO(kStepsTarget, "the elevated firewall step ended", {"code", *code});
    else
      KLOG_INFO(kStepsTarget, "no firewall rule: " + code.error().joined());
  }
  return firewall_rule_present(text);
}

Result<std::unique_ptr<platform::Child>, Error> start_installed_program(
    const AutostartOptions& options,
    const std::filesystem::path& folder,
    std::vector<platform::EnvChange> environment) {
  auto command = headless_console_command(options);
  if (!command)
    return Err{command.error()};
  platform::SpawnRequest request{.application = command->program};
  request.command_line = command_line_text(*command);
  request.cwd = folder;
  request.no_window = true;
  request.std_handles = platform::StdHandles::Null;  // no handles inherited
  request.environment = std::move(environment);
  auto child = platform::processes().spawn(request);
  if (!child)
    return Err{os_error(child.error()).with_context(fmt::format("starting {}", command->program))};
  return std::move(*child);
}

void refresh_user_install_entries(const AutostartOptions& options,
                                  const std::filesystem::path& program,
                                  const std::filesystem::path& folder) {
  if (auto run = refresh_run_value(options); !run)
    KLOG_WARN(kStepsTarget, "the logon entry stays as it was: " + run.error().joined());
  if (auto link = start_menu_shortcut_path(); link && file_exists(*link)) {
    if (auto failed = spawn_shortcut_thread(options, program, folder))
      KLOG_WARN(kStepsTarget, "the Start menu entry stays as it was: " + failed->joined());
  }
  if (auto listed = write_apps_features_entry(platform::RegHive::CurrentUser, program, folder);
      !listed) {
    KLOG_WARN(kStepsTarget,
              "the Apps & features entry stays as it was: " + listed.error().joined());
  }
}

std::optional<std::string> user_install_logon_task_note() {
  auto dir = user_install_dir();
  if (!dir)
    return std::nullopt;
  const std::filesystem::path folder = *dir;
  if (!logon_task_runs_program(folder))
    return std::nullopt;
  return fmt::format(
      "a logon task (Task Scheduler \"{}\") runs the program in {} with the highest privileges, "
      "from a folder this user can change; not updated while it is there. Remove the task as an "
      "administrator (uninstall-autostart), or install again (setup asks to remove it)",
      "Kestrovan", folder.string());
}

bool running_installed_agent() {
  return is_user_installed_agent() || is_machine_installed_agent();
}

bool protected_folder_can_go(const std::filesystem::path& folder,
                             const std::filesystem::path& pairing_file) {
  const auto ours = state_file_paths(folder / "streamer.json");
  const auto users = state_file_paths(pairing_file);
  // streamer.json and the PIN file: each one the folder holds must have reached the profile.
  for (size_t i = 0; i < 2 && i < ours.size(); ++i) {
    if (file_exists(ours[i]) && !file_exists(users[i]))
      return false;
  }
  return true;
}

Result<ui::InstallReport, ui::InstallError> install_per_user(
    std::string_view server,
    bool quiet,
    ui::AdminAppsLimit reason,
    const std::optional<state::StreamerConfig>& existing) {
  const core::UiLang lang = core::ui_lang();
  auto running = running_program_path();
  if (!running)
    return Err{running.error()};
  auto dir = user_install_dir();
  if (!dir)
    return Err{ui::InstallError(dir.error())};
  const std::filesystem::path folder = *dir;
  const std::filesystem::path target = folder / kAgentFileName;
  const AutostartOptions options = installed_options(target, server);
  const bool start_now = !process_is_elevated();
  const bool no_ask = quiet || reason == ui::AdminAppsLimit::Declined;

  std::vector<StopEntry> entries;
  entries.push_back({kAgentFileName, stop_installed_streamer(target, {}, std::nullopt)});
  const std::filesystem::path launcher = folder / kLauncherFileName;
  if (!is_gui_program(launcher))
    entries.push_back({kLauncherFileName, stop_installed_streamer(launcher, {}, std::nullopt)});
  stop_elevated_streamer(entries, no_ask);

  remove_old_installs(*running);

  if (!paths_equal_ignoring_case(*running, target)) {
    if (auto failed = copy_program_with_backup(*running, target, folder)) {
      if (file_exists(target) && start_now)
        (void)start_installed_program(options, folder);
      return Err{std::move(*failed)};
    }
  }

  write_icon_file(target);
  install_launcher(folder);

  ui::InstallReport report;
  report.server = existing ? existing->server : std::string(server);
  report.paired = existing.has_value();
  report.admin_apps_limit = reason;

  auto autostart = install_autostart(options, false);
  if (!autostart && !no_ask && logon_task_left()) {
    KLOG_INFO(kStepsTarget, autostart.error().joined());
    if (auto deleted = delete_elevated_logon_task(); deleted)
      autostart = install_autostart(options, false);
    else
      autostart = Err{deleted.error()};
  }
  if (autostart) {
    if (!no_ask) {
      try {
        const std::filesystem::path protected_dir = state::protected_state_dir();
        if (path_exists(protected_dir)) {
          if (protected_folder_can_go(protected_dir, streamer_json_path())) {
            (void)remove_dir_elevated(protected_dir);
          } else {
            KLOG_WARN(kStepsTarget,
                      "the administrators' folder stays: it holds a pairing or PIN that did not "
                      "move back",
                      {"dir", protected_dir.string()});
          }
        }
      } catch (const Error&) {
      }
    }
    KLOG_INFO(kStepsTarget, *autostart);
  } else {
    KLOG_WARN(kStepsTarget, "starting at sign-in: " + autostart.error().joined());
    report.autostart_failure = std::string(
        ui::autostart_failure_text(ui::install_error_kind(autostart.error()).second, lang));
  }

  if (auto listed = write_apps_features_entry(platform::RegHive::CurrentUser, target, folder);
      !listed) {
    KLOG_WARN(kStepsTarget, "listing in Settings → Apps: " + listed.error().joined());
    report.listing_failure =
        std::string(ui::listing_failure_text(ui::install_error_kind(listed.error()).second, lang));
  }

  if (auto failed = spawn_shortcut_thread(options, target, folder))
    KLOG_WARN(kStepsTarget, "no Start menu entry: " + failed->joined());

  report.firewall_opened = add_firewall_rule_elevated(target, no_ask);

  if (start_now) {
    auto started = start_installed_program(options, folder);
    if (!started)
      return Err{ui::starting_installed_program_context(ui::InstallError(started.error()))};
  } else {
    KLOG_INFO(kStepsTarget,
              "setup runs with administrator rights: the streamer is not started now (it would run "
              "as administrator); it starts at the next sign-in, or from the Start menu");
  }
  report.started = start_now;

  KLOG_INFO(kStepsTarget, "installed for this user", {"target", target.string()},
            {"server", std::string(server)}, {"firewall_ok", report.firewall_opened},
            {"start_now", start_now}, {"why", ui::admin_apps_limit_name(reason)});
  return report;
}

}  // namespace kestrovan::install
