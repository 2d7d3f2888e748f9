#include "hub/update_replace.h"

#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "core/cli.h"
#include "core/program_file.h"
#include "platform/files.h"
#include "platform/program_update.h"
#include "platform/run_value.h"
#include "platform/services.h"
#include "state/config_paths.h"

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "kestrovan_streamer::setup";
// The new program must keep running, and keep its file, this long before this one ends.
constexpr auto kWatchTime = 20s;
constexpr auto kWatchStep = 250ms;

// The version marker this program carries in its read-only data, found by the same search that
// reads a downloaded installer's version.
const char kOwnMarker[] = "KESTROVAN-VERSION=0.5.11";

std::filesystem::path sibling(const std::filesystem::path& program, std::string_view suffix) {
  std::filesystem::path out = program;
  out.replace_filename(program.filename().string() + std::string(suffix));
  return out;
}

std::mutex g_steps_mutex;
UpdateInstallSteps g_steps;  // guarded by g_steps_mutex

UpdateInstallSteps installed_steps() {
  std::lock_guard lock(g_steps_mutex);
  return g_steps;
}

// Puts the kept old program back over the target; a failure is logged.
void put_old_back(const UpdateInstallSteps& steps,
                  const std::filesystem::path& target,
                  const std::filesystem::path& old_copy,
                  bool moved_aside) {
  if (!steps.swap_program_files)
    return;
  if (auto failed = steps.swap_program_files(target, old_copy, moved_aside))
    KLOG_ERROR(kTarget, failed->joined());
}

std::mutex g_check_mutex;
UpdateSignatureCheck g_check;  // guarded by g_check_mutex

UpdateSignatureCheck installed_check() {
  std::lock_guard lock(g_check_mutex);
  return g_check;
}

}  // namespace

void install_update_install_steps(UpdateInstallSteps steps) {
  std::lock_guard lock(g_steps_mutex);
  g_steps = std::move(steps);
}

std::filesystem::path setup_log_path(bool in_folder,
                                     const std::optional<std::filesystem::path>& folder,
                                     const std::filesystem::path& fallback) {
  if (in_folder && folder)
    return *folder / "setup.log";
  return fallback;
}

void install_update_signature_check(UpdateSignatureCheck check) {
  std::lock_guard lock(g_check_mutex);
  g_check = std::move(check);
}

std::string marked_program_version() {
  const std::string_view marker(kOwnMarker);
  constexpr std::string_view kTag = "KESTROVAN-VERSION=";
  const std::string_view version = marker.substr(kTag.size());
  return version.empty() ? std::string(core::kProgramVersion) : std::string(version);
}

std::optional<Error> check_update_installer(std::string_view bytes,
                                            std::string_view sha256,
                                            std::string_view own_version) {
  if (core::sha256_hex(bytes) != sha256)
    return Error("not the update the server announced");
  if (bytes.size() < 2 || !bytes.starts_with("MZ"))
    return Error("not a Kestrovan installer");
  std::string_view tail = bytes;
  if (tail.size() > core::kTrailerTailBytes)
    tail = tail.substr(tail.size() - core::kTrailerTailBytes);
  if (!core::read_server_url_trailer(tail))
    return Error("not a Kestrovan installer");
  auto marked = core::find_version_marker(bytes);
  if (!marked) {
    return Error::format("an installer from before versions were marked: older than this {}",
                         own_version);
  }
  auto order = core::compare_semver(own_version, *marked);
  if (!order || *order == std::strong_ordering::greater) {
    return Error::format("version {} is older than this one ({}); not installed", *marked,
                         own_version);
  }
  return std::nullopt;
}

void replace_after_update(std::string_view bytes, const std::string& server) {
  const bool machine = core::is_machine_installed_agent();
  auto folder = machine ? core::program_files_install_dir() : core::user_install_dir();
  if (!folder)
    throw Error("finding the install folder");
  replace_after_update_at({*folder / core::kAgentFileName, machine}, bytes, server,
                          installed_check());
}

void replace_after_update_at(const ReplaceTarget& target,
                             std::string_view bytes,
                             const std::string& server,
                             const UpdateSignatureCheck& check) {
  auto& files = platform::files();
  auto& update = platform::program_update();
  const UpdateInstallSteps steps = installed_steps();
  const auto new_copy = sibling(target.program, ".new");
  const auto old_copy = core::old_copy_path(target.program);

  // The start options first: a whole-PC start needs the administrators' folder.
  std::vector<std::string> args{"run", "--server", server};
  if (target.machine) {
    args.insert(args.end(), {"--protected-state", "--log-file",
                             (state::protected_state_dir() / "streamer.log").string()});
  }

  (void)files.remove(new_copy);
  if (auto written = files.write_plain(
          new_copy, std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
      !written) {
    throw Error(written.error().text).with_context("saving " + new_copy.string());
  }
  // The signer, checked on the saved file before anything moves.
  std::optional<std::string> refusal = "the update's signature cannot be checked";
  if (check)
    refusal = check(new_copy, target.program);
  if (refusal) {
    (void)files.remove(new_copy);
    throw Error(*refusal);
  }
  // The whole-PC lock service runs the program file: stopped for the swap, and brought back as
  // it was when the replacement fails.
  bool lock_was_running = false;
  if (target.machine) {
    lock_was_running = steps.lock_service_running && steps.lock_service_running();
    if (steps.stop_lock_service) {
      if (auto stopped = steps.stop_lock_service())
        throw *stopped;
    }
  }
  const auto fail = [&](Error error) -> Error {
    if (target.machine && steps.restore_lock_service)
      steps.restore_lock_service(lock_was_running);
    return error;
  };
  (void)files.remove(old_copy);
  bool moved_aside = false;
  if (auto facts = files.facts(target.program); facts && facts->exists) {
    if (auto moved = update.rename(target.program, old_copy); !moved) {
      throw fail(
          Error(moved.error().text).with_context("moving " + target.program.string() + " aside"));
    }
    moved_aside = true;
  }
  if (auto placed = update.rename(new_copy, target.program); !placed) {
    if (moved_aside)
      put_old_back(steps, target.program, old_copy, true);
    (void)files.remove(new_copy);
    throw fail(Error(placed.error().text)
                   .with_context("putting the update at " + target.program.string()));
  }
  (void)std::filesystem::permissions(target.program, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);

  // The variable goes into the new process's environment only.
  auto started = update.start(target.program, args, "KESTROVAN_REPLACING", "1");
  if (!started) {
    put_old_back(steps, target.program, old_copy, moved_aside);
    throw fail(Error(started.error().text).with_context("starting " + target.program.string()));
  }
  auto& clock = platform::clock();
  const auto begin = clock.steady_now();
  std::string reason;
  while (clock.steady_now() - begin < kWatchTime) {
    auto facts = files.facts(target.program);
    if (!facts || !facts->exists) {
      reason = "the new program was removed (an antivirus program, most likely)";
      break;
    }
    if (!(*started)->running()) {
      reason = "the new program ended as soon as it started";
      break;
    }
    clock.sleep_for(kWatchStep);
  }
  if (!reason.empty()) {
    // The new process must be gone before its file is replaced: two agents would run otherwise.
    (*started)->end_and_wait();
    started->reset();
    put_old_back(steps, target.program, old_copy, moved_aside);
    throw fail(Error(reason + "; staying on this version"));
  }
  if (target.machine && steps.install_lock_service) {
    if (auto installed = steps.install_lock_service()) {
      if (steps.stop_lock_service) {
        if (auto stopped = steps.stop_lock_service())
          throw fail(stopped->with_context("stopping the failed updated lock service"));
      }
      (*started)->end_and_wait();
      started->reset();
      put_old_back(steps, target.program, old_copy, moved_aside);
      throw fail(installed->with_context("starting the updated lock service"));
    }
  }
  started->reset();
  KLOG_INFO(kTarget, "updated: the new program is running; this one ends");
  update.exit_process(0);
}

}  // namespace kestrovan::hub

namespace kestrovan::hub {
namespace {

// The Run value's command line with `from` (its program, or a word of it, such as the program
// conhost starts) written as `to`; none when it does not name `from` (ASCII case ignored).
std::optional<std::string> run_value_with_program(std::string_view command_line,
                                                  const std::string& from,
                                                  const std::string& to) {
  const size_t at = ascii_lower(command_line).find(ascii_lower(from));
  if (at == std::string::npos || from.empty())
    return std::nullopt;
  std::string out(command_line);
  out.replace(at, from.size(), to);
  return out;
}

}  // namespace

void move_agent_to_new_name(const std::string& server) {
  auto& update = platform::program_update();
  auto own = update.own_program();
  const auto folder = core::user_install_dir();
  if (!own || !folder)
    return;
  const UpdateInstallSteps steps = installed_steps();
  const auto agent = *folder / core::kAgentFileName;
  if (core::program_path_key(*own) == core::program_path_key(agent)) {
    // Already under the new name: the launcher and the entries are brought up to date.
    if (steps.install_launcher)
      steps.install_launcher(*folder);
    if (steps.refresh_user_install_entries)
      steps.refresh_user_install_entries(agent, server);
    return;
  }
  if (core::program_path_key(*own) != core::program_path_key(*folder / core::kLauncherFileName))
    return;
  KLOG_INFO(kTarget, "installed under the agent's old name: moving to " + agent.string());
  auto& files = platform::files();
  try {
    if (steps.copy_program) {
      if (auto failed = steps.copy_program(*own, agent, *folder))
        throw *failed;
    } else {
      auto bytes = files.read(*own);
      if (!bytes)
        throw Error(bytes.error().text).with_context("reading " + own->string());
      const auto copy = sibling(agent, ".new");
      (void)files.remove(copy);
      if (auto written = files.write_plain(
              copy, std::as_bytes(std::span<const char>(bytes->data(), bytes->size())));
          !written) {
        throw Error(written.error().text).with_context("writing " + copy.string());
      }
      std::error_code ignored;
      std::filesystem::permissions(copy, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
      if (auto placed = update.rename(copy, agent); !placed) {
        (void)files.remove(copy);
        throw Error(placed.error().text).with_context("putting the agent at " + agent.string());
      }
    }
  } catch (const Error& e) {
    KLOG_WARN(kTarget, "could not copy the agent to its new name: " + e.joined());
    return;
  }
  if (steps.refresh_user_install_entries) {
    steps.refresh_user_install_entries(agent, server);
  } else {
    // The logon entry starts the new file from now on.
    auto& run_value = platform::run_value();
    if (auto value = run_value.read()) {
      if (auto moved = run_value_with_program(*value, own->string(), agent.string())) {
        if (auto written = run_value.write(*moved); !written)
          KLOG_WARN(kTarget, "the logon entry still names the old file: " + written.error().text);
      }
    }
  }
  auto started = update.start(agent, {"run", "--server", server}, "KESTROVAN_REPLACING", "1");
  if (!started) {
    KLOG_WARN(kTarget,
              "could not start the moved agent, staying: " +
                  Error(started.error().text).with_context("starting " + agent.string()).joined());
    return;
  }
  started->reset();
  KLOG_INFO(kTarget, "the agent runs under its new name; this one ends");
  update.exit_process(0);
}

}  // namespace kestrovan::hub
