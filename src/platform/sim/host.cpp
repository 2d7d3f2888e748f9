#include <signal.h>

#include <cstdlib>

#include "platform/families.h"
#include "platform/host.h"
#include "platform/linux/console_linux.h"
#include "platform/sim/sim_console.h"
#include "platform/sim/audio_sim.h"
#include "platform/sim/default_machine.h"
#include "platform/sim/machine_root.h"
#include "platform/sim/sim_capture.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_hw_encoders.h"
#include "platform/sim/sim_clipboard.h"
#include "platform/sim/sim_ui.h"
#include "platform/sim/sim_input.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/security_software_sim.h"
#include "platform/sim/sim_firewall.h"
#include "platform/sim/sim_run_value.h"
#include "platform/sim/sim_service_manager.h"
#include "platform/sim/sim_task_scheduler.h"
#include "platform/sim/sim_sessions.h"
#include "platform/sim/sim_shell.h"
#include "platform/sim/sim_shell_items.h"
#include "platform/sim/sim_signatures.h"
#include "platform/sim/sim_tokens.h"
#include "platform/sim/sim_virtual_desktops.h"
#include "platform/sim/sim_window_events.h"

namespace kestrovan::platform {
namespace {

// Writes to a closed pipe fail with an error on Windows; here they would raise SIGPIPE.
void ignore_sigpipe() {
  struct sigaction act = {};
  act.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &act, nullptr);
}

// The identity a spawner passed to this process, taken once and removed from the environment
// so that this process's own children do not inherit it.
std::optional<nlohmann::json> take_passed_identity() {
  static std::optional<nlohmann::json> identity = [] {
    std::optional<nlohmann::json> value;
    if (const char* text = std::getenv("KESTROVAN_SIM_IDENTITY"); text && *text) {
      auto parsed = nlohmann::json::parse(text, nullptr, false);
      if (!parsed.is_discarded())
        value = std::move(parsed);
      unsetenv("KESTROVAN_SIM_IDENTITY");
    }
    return value;
  }();
  return identity;
}

}  // namespace

std::unique_ptr<Services> make_host_services() {
  ignore_sigpipe();
  const auto root = sim::machine_root();
  sim::ensure_machine(root);
  auto s = std::make_unique<Services>();
  s->clock = std::make_unique<RealClock>();
  s->console = std::make_unique<sim::SimConsole>(root);
  s->machine = std::make_unique<sim::SimMachine>(root);
  s->shell = std::make_unique<sim::SimShell>(root);
  const auto identity = take_passed_identity();
  if (identity && identity->is_object() && identity->contains("desktop") &&
      (*identity)["desktop"].is_string())
    sim::set_process_start_desktop((*identity)["desktop"].get<std::string>());
  s->tokens = std::make_unique<sim::SimTokens>(root, identity);
  s->audio = sim::make_sim_audio(root);
  s->desktop = std::make_unique<sim::SimDesktop>(root);
  s->capture = std::make_unique<sim::SimCapture>(root);
  s->window_events = std::make_unique<sim::SimWindowEvents>(root);
  s->virtual_desktops = std::make_unique<sim::SimVirtualDesktops>(root);
  s->input = std::make_unique<sim::SimInput>(root);
  s->clipboard = std::make_unique<sim::SimClipboard>(root);
  s->sessions = std::make_unique<sim::SimSessions>(root);
  s->files = make_linux_files(s->machine->user().sid);
  s->standard_input = make_linux_standard_input();
  s->run_value = std::make_unique<sim::SimRunValue>(root);
  s->program_update = make_linux_program_update();
  s->hardware_encoders = std::make_unique<sim::SimHardwareEncoders>(root);
  s->processes = std::make_unique<sim::SimProcesses>(root);
  s->jobs = make_linux_jobs();
  s->registry = std::make_unique<sim::SimRegistry>(root);
  s->shell_items = std::make_unique<sim::SimShellItems>(root);
  s->signatures = std::make_unique<sim::SimSignatures>(root);
  s->network = make_linux_network();
  s->text = make_linux_text();
  s->ui = std::make_unique<sim::SimUi>(root);
  s->pipes = make_linux_pipes(root / "run" / "pipes");
  s->service_manager = std::make_unique<sim::SimServiceManager>(root);
  s->security_software = sim::make_host_security_software(root);
  // Task Scheduler is kept beside the registry of families, for this machine root.
  install_task_scheduler(std::make_unique<sim::SimTaskScheduler>(root, s->machine->user().sid));
  install_firewall(std::make_unique<sim::SimFirewall>(root));
  return s;
}

std::unique_ptr<Services> make_launcher_services() {
  ignore_sigpipe();
  const auto root = sim::machine_root();
  sim::ensure_machine(root);
  auto s = std::make_unique<Services>();
  s->clock = std::make_unique<RealClock>();
  s->machine = std::make_unique<sim::SimMachine>(root);
  s->processes = std::make_unique<sim::SimProcesses>(root);
  s->network = make_linux_network();
  return s;
}

}  // namespace kestrovan::platform
