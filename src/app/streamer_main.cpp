// kestrovan-streamer: the main program. Every mode is carried out by its owner, handed to the
// process entry as a hook; a mode whose owner is not built in yet ends with an error naming it.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "app/command_dispatch.h"
#include "app/run_mode_tray.h"
#include "apps/app_icons.h"
#include "apps/installed_apps.h"
#include "apps/run_mode_apps.h"
#include "apps/signers.h"
#include "apps/window_records.h"
#include "base/check.h"
#include "base/log.h"
#include "core/cli.h"
#include "core/program_file.h"
#include "core/runtime.h"
#include "core/startup.h"
#include "hub/pairing_events_board.h"
#include "hub/run_mode.h"
#include "hub/update_replace.h"
#include "install/autostart.h"
#include "install/update_steps.h"
#include "launcher/subsystem_note.h"
#include "lock/lock_helper.h"
#include "lock/lock_service.h"
#include "media/codec_choice.h"
#include "platform/allocator_arenas.h"
#include "platform/host.h"
#include "platform/sim/sim_exit_codes.h"
#include "protocol/program_markers.h"
#include "runtime/blocking.h"
#include "runtime/task_runtime.h"
#include "session/paths/fixed_port.h"
#include "session/session_router.h"
#include "state/config_paths.h"
#include "ui/tray.h"

// A console program, as the install steps tell it from the launcher.
KESTROVAN_SUBSYSTEM_NOTE(3);

namespace {
// How long the end of the process waits for the threads the modes left running: a session's
// threads get 3 s each to stop, and what they leave behind ends with them.
constexpr auto kThreadsEndLimit = std::chrono::seconds(6);
}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: sessions' short-lived threads would each take an arena that stays.
  (void)kestrovan::platform::bound_allocator_arenas(kestrovan::platform::kProgramAllocatorArenas);
  // The version marker inside the program file (read by update checks) and the version the
  // command line prints are one version; referencing the marker also keeps it in the file.
  CHECK(kestrovan::protocol::program_version() == kestrovan::core::kProgramVersion);
  kestrovan::platform::install(kestrovan::platform::make_host_services());
  kestrovan::state::install_path_facts(kestrovan::state::make_platform_path_facts());
  kestrovan::hub::install_board_pairing_events();
  kestrovan::hub::install_update_signature_check(&kestrovan::apps::check_update_signature);
  kestrovan::hub::install_update_install_steps(kestrovan::install::update_install_steps());
  kestrovan::core::StartupHooks hooks;
  hooks.decide_run_level = [](bool elevated, bool protected_state) {
    return kestrovan::state::decide_run_level(elevated, protected_state);
  };
  kestrovan::app::mode_owners().run = [](const kestrovan::core::Cli& cli,
                                         kestrovan::core::StartupState& startup,
                                         const kestrovan::state::ConfigPaths&) {
    kestrovan::hub::RunModeNeighbours apps;
    apps.app_icon_png =
        [](const kestrovan::protocol::RegisteredApp& app) -> std::optional<std::string> {
      auto icon = kestrovan::apps::app_icon_png(app);
      if (!icon)
        return std::nullopt;
      return std::string(icon->png.begin(), icon->png.end());
    };
    apps.list_installed_apps = [](uint64_t request, bool refresh,
                                  const kestrovan::hub::OutboxSender& outbox) {
      kestrovan::apps::list_installed_apps_task(outbox, request, refresh);
    };
    apps.fixed_port_apply = &kestrovan::session::fixed_port_apply;
    auto* runtime = startup.runtime;
    const auto& run = std::get<kestrovan::core::cmd::Run>(*cli.command);
    const auto codec = run.codec;
    const auto audio_out = run.audio_out;
    apps.apps = [runtime, codec, audio_out](const kestrovan::state::Settings& settings,
                                            std::shared_ptr<kestrovan::state::GamesStore> games) {
      auto manager = kestrovan::apps::apps_manager_new(settings.apps);
      auto out = kestrovan::apps::run_mode_apps(manager);
      if (runtime) {
        out.sessions = kestrovan::session::system_run_mode_sessions(
            runtime->context().get_executor(), manager, codec, settings.clipboard, audio_out,
            std::move(games));
      }
      return out;
    };
    apps.start_codec_choice = &kestrovan::media::start_codec_choice_thread;
    apps.start_tray = [](const kestrovan::hub::RunModeTrayStart& start) {
      kestrovan::app::start_run_mode_tray(start, &kestrovan::session::fixed_port_menu_text);
    };
    apps.tray_watch = &kestrovan::ui::tray_watch_shared_state;
    apps.tray_pair_confirm = kestrovan::app::tray_pair_confirm();
    apps.logon_task_notice = kestrovan::app::run_mode_logon_task_notice();
    const auto code = kestrovan::hub::run_mode(std::get<kestrovan::core::cmd::Run>(*cli.command),
                                               cli, startup, std::move(apps));
    // The watches and waits of the run mode end while the runtime's tasks are dropped.
    kestrovan::runtime::request_process_stop();
    // The layout line of a session that just ended is still worth its wait, but not for long.
    (void)kestrovan::apps::wait_for_later_layouts(std::chrono::seconds(3));
    return code;
  };
  hooks.run_lock_service = &kestrovan::lock::run_lock_service;
  hooks.run_lock_helper = [](const kestrovan::core::cmd::LockHelper& helper) {
    throw kestrovan::Error(
        kestrovan::lock::lock_helper_main(helper.pipe, helper.session, helper.broker_pid));
  };
  hooks.run_command = &kestrovan::app::run_command;
  // setup's log beside the streamer's own, machine-setup's in the whole-PC folder.
  hooks.streamer_log_path = &kestrovan::install::streamer_log_path;
  hooks.program_files_install_dir = []() -> std::optional<std::filesystem::path> {
    auto dir = kestrovan::core::program_files_install_dir();
    if (!dir)
      return std::nullopt;
    return *dir;
  };
  const int code = kestrovan::core::streamer_main(argc, argv, hooks);
  // A mode's own exit code may be wider than the exit status can carry.
  kestrovan::platform::sim::note_exit_code(code);
  // The runtime is gone, and with it every session: what they and the run mode left on threads
  // (a session's jobs, a capture, input or window-control thread that did not stop within its
  // limit, the watches) ends now, before the platform's services go with the process's statics.
  // (A job of the pool may leave a thread of its own behind: the threads are looked at again.)
  const bool threads_ended = kestrovan::runtime::join_process_threads(kThreadsEndLimit) &&
                             kestrovan::runtime::drain_blocking_jobs(kThreadsEndLimit) &&
                             kestrovan::runtime::join_process_threads(kThreadsEndLimit);
  if (!threads_ended) {
    // A thread still inside a call into the platform: tearing the statics down under it would
    // crash the end of a run that went well, so the process ends without that teardown.
    KLOG_WARN("kestrovan_streamer",
              "a thread did not end within its limit: the process ends without waiting for it");
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
