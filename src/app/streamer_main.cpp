// kestrovan-streamer: the main program. Every mode is carried out by its owner, handed to the
// process entry as a hook; a mode whose owner is not built in yet ends with an error naming it.
#include "app/command_dispatch.h"
#include "core/startup.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  kestrovan::platform::install(kestrovan::platform::make_host_services());
  kestrovan::core::StartupHooks hooks;
  hooks.run_command = &kestrovan::app::run_command;
  return kestrovan::core::streamer_main(argc, argv, hooks);
}
