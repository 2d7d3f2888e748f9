// The registry of platform services: one implementation of each family, installed once by the
// program's main (platform/host.h) before any thread starts, or by a test for its scope.
//
// Families are added here as the program needs them: a forward declaration, a member and an
// accessor. Code keeps no family reference beyond the call that used it.
#pragma once

#include <memory>

#include "platform/clock.h"

namespace kestrovan::platform {

class Audio;
class Console;
class Desktop;
class Files;
class Machine;
class Network;
class ProgramUpdate;
class RunValue;
class Processes;
class Shell;
class StandardInput;
class Tokens;
class WindowEvents;

struct Services {
  Services();
  ~Services();
  Services(Services&&) noexcept;
  Services& operator=(Services&&) noexcept;

  std::unique_ptr<Clock> clock;
  std::unique_ptr<Audio> audio;
  std::unique_ptr<Console> console;
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<Files> files;
  std::unique_ptr<Machine> machine;
  std::unique_ptr<Network> network;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<Tokens> tokens;
  std::unique_ptr<WindowEvents> window_events;
  std::unique_ptr<StandardInput> standard_input;
  std::unique_ptr<RunValue> run_value;
  std::unique_ptr<ProgramUpdate> program_update;
};

// Installs the process-wide services; CHECKs that none are installed yet.
void install(std::unique_ptr<Services> services);
bool installed();

// Accessors; each CHECKs that its family is present.
Clock& clock();
Audio& audio();
Console& console();
Desktop& desktop();
Files& files();
Machine& machine();
Network& network();
Processes& processes();
Shell& shell();
Tokens& tokens();
WindowEvents& window_events();
StandardInput& standard_input();
RunValue& run_value();
ProgramUpdate& program_update();

// Tests: installs `services` for the scope and puts the previous set (possibly none) back after.
class ScopedServices {
 public:
  explicit ScopedServices(std::unique_ptr<Services> services);
  ~ScopedServices();
  ScopedServices(const ScopedServices&) = delete;
  ScopedServices& operator=(const ScopedServices&) = delete;
  Services& services() { return *current_; }

 private:
  Services* current_;
  std::unique_ptr<Services> previous_;
};

}  // namespace kestrovan::platform
