#include "install/setup_flow.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "core/ui_lang.h"
#include "hub/audit_append.h"
#include "install/elevated_run.h"
#include "install/install_paths.h"
#include "install/install_steps.h"
#include "install/logon_task.h"
#include "install/machine_install.h"
#include "install/state_files.h"
#include "pin/pin_state.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "state/config_paths.h"
#include "state/run_level_readers.h"
#include "ui/notices.h"
#include "ui/setup_pairing.h"
#include "ui/setup_window.h"

namespace kestrovan::install {
namespace {

using namespace std::chrono_literals;

constexpr char kFlowTarget[] = "kestrovan_streamer::setup";
constexpr uint32_t kIconWarning = 0x30;      // MB_ICONWARNING
constexpr uint32_t kIconInformation = 0x40;  // MB_ICONINFORMATION

// The setup window of this thread as the elevated runs and message boxes see it.
class SetupWindowBridge final : public SetupWindowLink {
 public:
  platform::WindowId kept_window() override { return ui::kept_setup_window().value_or(0); }
  bool pump_messages_while_waiting(platform::Child& child, uint32_t ms) override {
    return ui::pump_messages_while_waiting(
        [&child] {
          auto ended = child.wait(0ms);
          return !ended || ended->has_value();
        },
        ms);
  }
  void close_setup_window() override { ui::close_setup_window(); }
};

// Puts the bridge in place for the command and takes it away again.
class SetupWindowBridgeScope {
 public:
  SetupWindowBridgeScope()
      : previous_(install_setup_window_link(std::make_shared<SetupWindowBridge>())) {}
  ~SetupWindowBridgeScope() { install_setup_window_link(previous_); }
  SetupWindowBridgeScope(const SetupWindowBridgeScope&) = delete;
  SetupWindowBridgeScope& operator=(const SetupWindowBridgeScope&) = delete;

 private:
  std::shared_ptr<SetupWindowLink> previous_;
};

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int64_t unix_now() {
  const auto since = platform::clock().system_now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

bool ask_page(const ui::SetupPage& page) {
  return ask_or_message_box(PageQuestion{.ask =
                                             [page] {
                                               switch (ui::setup_window_ask(page)) {
                                                 case ui::SetupAnswer::Yes:
                                                   return SetupAnswer::Yes;
                                                 case ui::SetupAnswer::No:
                                                   return SetupAnswer::No;
                                                 case ui::SetupAnswer::NoWindow:
                                                   break;
                                               }
                                               return SetupAnswer::NoWindow;
                                             },
                                         .text = ui::page_text(page)});
}

// The folder that holds the pairing: the administrators' one it moved to, when that exists.
struct PairingPlace {
  std::filesystem::path folder;
  bool moved = false;
};

PairingPlace pairing_place() {
  const std::filesystem::path own = streamer_json_path();
  if (auto moved = state::check_moved_to_elevated(state::read_machine_text, own)) {
    const std::filesystem::path folder(*moved);
    if (path_exists(folder))
      return {folder, true};
  }
  return {own.has_parent_path() ? own.parent_path() : std::filesystem::path(), false};
}

// The PIN question; false when the setup is cancelled.
bool ask_for_pin(core::UiLang lang) {
  const PairingPlace place = pairing_place();
  const std::filesystem::path pin_folder = place.folder / "direct";
  pin::PinStatus status;
  try {
    pin::PinState store(pin_folder);
    status = pin::pin_status(store, unix_now());
  } catch (const Error&) {
    status.unreadable = true;
  }
  if (place.moved) {
    KLOG_INFO(kFlowTarget,
              "installed for the whole PC already: the PIN is not asked here (the tray sets it)",
              {"pin", status.set});
    return true;
  }
  if (status.set || status.unreadable) {
    KLOG_INFO(kFlowTarget, "this PC has a PIN already: not asked again");
    return true;
  }
  const ui::PinSetter setter = [pin_folder, lang](std::string_view pin) {
    pin::PinState store(pin_folder);
    return ui::set_pin_from_ui(store, pin, lang);
  };
  switch (ui::ask_pin_in_setup_window(ui::pin_entry_page(0, lang), setter)) {
    case ui::SetupAnswer::Yes:
      hub::append_audit_event(pin_folder, "pc_pin_set", "setup", "");
      KLOG_INFO(kFlowTarget, "this PC's PIN was set");
      return true;
    case ui::SetupAnswer::NoWindow:
      KLOG_WARN(kFlowTarget, "no window to ask for the PIN in: installed without one");
      return true;
    case ui::SetupAnswer::No:
      break;
  }
  return false;
}

InstallOutcome install_failed(ui::InstallError error) {
  return InstallFailed{std::move(error)};
}

InstallOutcome install_for_this_user(std::string_view server,
                                     bool quiet,
                                     ui::AdminAppsLimit reason,
                                     const std::optional<state::StreamerConfig>& existing) {
  auto report = install_per_user(server, quiet, reason, existing);
  if (!report)
    return install_failed(std::move(report).take_error());
  return InstallDone{std::move(*report)};
}

InstallOutcome machine_through_uac(std::string_view server,
                                   bool quiet,
                                   const std::optional<state::StreamerConfig>& existing) {
  auto running = running_program_path();
  if (!running)
    return install_failed(running.error());
  std::string sid;
  try {
    sid = current_user_sid_text(platform::processes().self());
  } catch (const Error& e) {
    return install_failed(ui::InstallError(e));
  }
  auto outcome = run_machine_setup_elevated(*running, server, sid);
  if (outcome) {
    if (const auto* done = std::get_if<AdminPartDone>(&*outcome)) {
      KLOG_INFO(kFlowTarget, "the administrator's part of the install is done",
                {"steps", machine_steps_text(done->steps)});
      return InstallDone{remove_user_install_beside_machine(server, done->steps, existing, true)};
    }
    if (const auto* part = std::get_if<AdminPartFailed>(&*outcome)) {
      std::string folder;
      if (auto pf = program_files_install_dir(); pf)
        folder = pf->string();
      return install_failed(
          ui::InstallError(fmt::format("the administrator's part of the install failed (exit code "
                                       "{}); its log is setup.log in {}",
                                       part->code, folder)));
    }
    KLOG_INFO(kFlowTarget,
              "the UAC prompt was answered with another account: not installed for it");
  } else {
    KLOG_INFO(kFlowTarget, "no administrator's install: " + outcome.error().joined());
  }
  if (machine_install_present())
    return install_failed(ui::InstallError::refusal(ui::QuietInstallRefusal::MachineNeedsAdmin));
  return install_for_this_user(server, quiet, ui::AdminAppsLimit::Declined, existing);
}

void show_installed(const ui::InstallReport& report,
                    bool quiet,
                    int64_t started_at,
                    core::UiLang lang) {
  const std::string summary = ui::installed_summary_text(report, lang);
  print_line(summary);
  if (quiet)
    return;
  std::optional<std::filesystem::path> pairing_now;
  if (!report.admin_apps_limit) {
    try {
      pairing_now = state::protected_state_dir() / "pairing-now.json";
    } catch (const Error& e) {
      KLOG_WARN(kFlowTarget, "no pairing code in setup's window: " + e.joined());
    }
  } else {
    const std::filesystem::path own = streamer_json_path();
    pairing_now =
        (own.has_parent_path() ? own.parent_path() : std::filesystem::path()) / "pairing-now.json";
  }
  if (pairing_now && report.started && !report.paired) {
    auto context = std::make_shared<ui::SetupPairingContext>();
    context->pairing_now = *pairing_now;
    context->report = report;
    context->lang = lang;
    context->fresh_from = started_at;
    context->since = unix_now();
    context->view = ui::setup_read_pairing_now(*context);
    ui::log_pairing_view(context->view);
    const ui::SetupPage page = ui::after_install_page(report, context->view, false, lang);
    const ui::PageRefresher refresher = [context](bool copied) {
      return ui::setup_refresh_pairing_page(*context, copied);
    };
    if (!ui::setup_window_run(page, refresher))
      (void)setup_message_box(summary, kIconInformation);
    return;
  }
  if (!ui::setup_window_show(ui::installed_page(report, lang)))
    (void)setup_message_box(summary, kIconInformation);
}

}  // namespace

std::string_view elevation_state_name(ElevationState state) {
  switch (state) {
    case ElevationState::Limited:
      return "Limited";
    case ElevationState::Full:
      return "Full";
    case ElevationState::Standard:
      return "Standard";
    case ElevationState::System:
      return "System";
  }
  return "Standard";
}

std::string install_plan_text(const InstallPlan& plan) {
  if (const auto* machine = std::get_if<MachinePlan>(&plan))
    return fmt::format("Machine {{ ask_uac: {} }}", machine->ask_uac);
  if (const auto* user = std::get_if<PerUserPlan>(&plan))
    return fmt::format("PerUser({})", ui::admin_apps_limit_name(user->reason));
  return fmt::format("Refuse({})",
                     ui::quiet_install_refusal_name(std::get<RefusePlan>(plan).refusal));
}

InstallPlan choose_install_plan(ElevationState state,
                                bool per_user,
                                bool quiet,
                                bool machine_installed) {
  using ui::QuietInstallRefusal;
  if (state == ElevationState::System)
    return RefusePlan{QuietInstallRefusal::System};
  if (per_user && machine_installed)
    return RefusePlan{QuietInstallRefusal::PerUserBesideMachine};
  if (per_user)
    return PerUserPlan{ui::AdminAppsLimit::Asked};
  if (state == ElevationState::Full)
    return MachinePlan{false};
  if (quiet)
    return RefusePlan{QuietInstallRefusal::QuietNeedsAdmin};
  if (state == ElevationState::Limited)
    return MachinePlan{true};
  if (machine_installed)
    return RefusePlan{QuietInstallRefusal::MachineNeedsAdmin};
  return PerUserPlan{ui::AdminAppsLimit::StandardUser};
}

std::optional<state::StreamerConfig> existing_pairing() {
  const std::filesystem::path own = streamer_json_path();
  try {
    return state::load_streamer_config(own);
  } catch (const Error&) {
  }
  if (auto moved = state::check_moved_to_elevated(state::read_machine_text, own)) {
    const std::filesystem::path folder(*moved);
    if (path_exists(folder)) {
      try {
        return state::load_streamer_config(folder / "streamer.json");
      } catch (const Error&) {
      }
    }
  }
  return std::nullopt;
}

InstallOutcome install_run(std::string_view server, bool quiet, bool per_user) {
  const ElevationState state = elevation_state();
  const bool machine_installed = machine_install_present();
  const InstallPlan plan = choose_install_plan(state, per_user, quiet, machine_installed);
  KLOG_INFO(kFlowTarget, "how to install", {"token", elevation_state_name(state)},
            {"per_user", per_user}, {"quiet", quiet}, {"machine_installed", machine_installed},
            {"plan", install_plan_text(plan)});
  if (const auto* refuse = std::get_if<RefusePlan>(&plan))
    return install_failed(ui::InstallError::refusal(refuse->refusal));

  const std::optional<state::StreamerConfig> existing = existing_pairing();
  if (!quiet) {
    const core::UiLang lang = core::ui_lang();
    const bool whole_pc = std::holds_alternative<MachinePlan>(plan);
    const std::optional<std::string> existing_server =
        existing ? std::optional(existing->server) : std::nullopt;
    if (!ask_page(ui::install_confirm_page(existing_server, server, whole_pc, lang)))
      return InstallCancelled{};
    if (!ask_for_pin(lang))
      return InstallCancelled{};
  }

  if (const auto* machine = std::get_if<MachinePlan>(&plan)) {
    if (machine->ask_uac)
      return machine_through_uac(server, quiet, existing);
    auto steps = install_whole_pc(server, {});
    if (!steps)
      return install_failed(std::move(steps).take_error());
    return InstallDone{remove_user_install_beside_machine(server, *steps, existing, false)};
  }
  return install_for_this_user(server, quiet, std::get<PerUserPlan>(plan).reason, existing);
}

void run_setup(std::string_view server, bool quiet, bool per_user) {
  const SetupWindowBridgeScope bridge;
  const int64_t started_at = unix_now();
  const core::UiLang lang = core::ui_lang();
  InstallOutcome outcome = install_run(server, quiet, per_user);
  if (std::holds_alternative<InstallCancelled>(outcome)) {
    print_line("Setup was cancelled.");
    ui::close_setup_window();
    return;
  }
  if (auto* failure = std::get_if<InstallFailed>(&outcome)) {
    if (!quiet) {
      KLOG_ERROR(kFlowTarget, "could not install: " + failure->error.joined());
      const std::string text = ui::install_refusal_text(failure->error, lang);
      if (!ui::setup_window_show(ui::setup_failed_page(text, lang)))
        (void)setup_message_box(ui::setup_failed_text(text, lang), kIconWarning);
    }
    ui::close_setup_window();
    // A refusal ends the command with its text; any other error with its whole chain.
    for (const auto& link : failure->error.links()) {
      if (const auto* refusal = std::get_if<ui::QuietInstallRefusal>(&link))
        throw Error(std::string(ui::quiet_install_refusal_text(*refusal, core::UiLang::English)));
    }
    throw ui::InstallError(std::move(failure->error));
  }
  show_installed(std::get<InstallDone>(outcome).report, quiet, started_at, lang);
  ui::close_setup_window();
}

bool confirm_uninstall(bool quiet) {
  if (quiet)
    return true;
  return ask_page(ui::remove_confirm_page(core::ui_lang()));
}

}  // namespace kestrovan::install
