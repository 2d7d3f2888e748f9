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
class Capture;
class Clipboard;
class Console;
class Desktop;
class Files;
class HardwareEncoders;
class Input;
class Jobs;
class Machine;
class Network;
class Pipes;
class ProgramUpdate;
class RunValue;
class SecuritySoftware;
class ServiceManager;
class Sessions;
class Processes;
class Registry;
class Shell;
class ShellItems;
class Signatures;
class StandardInput;
class Text;
class Tokens;
class Ui;
class VirtualDesktops;
class WindowEvents;

struct Services {
  Services();
  ~Services();
  Services(Services&&) noexcept;
  Services& operator=(Services&&) noexcept;

  std::unique_ptr<Clock> clock;
  std::unique_ptr<Audio> audio;
  std::unique_ptr<Capture> capture;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Console> console;
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<Files> files;
  std::unique_ptr<Input> input;
  std::unique_ptr<Sessions> sessions;
  std::unique_ptr<Machine> machine;
  std::unique_ptr<Network> network;
  std::unique_ptr<Pipes> pipes;
  std::unique_ptr<ServiceManager> service_manager;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<Jobs> jobs;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<Tokens> tokens;
  std::unique_ptr<WindowEvents> window_events;
  std::unique_ptr<VirtualDesktops> virtual_desktops;
  std::unique_ptr<StandardInput> standard_input;
  std::unique_ptr<RunValue> run_value;
  std::unique_ptr<ProgramUpdate> program_update;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<ShellItems> shell_items;
  std::unique_ptr<Signatures> signatures;
  std::unique_ptr<HardwareEncoders> hardware_encoders;
  std::unique_ptr<SecuritySoftware> security_software;
  std::unique_ptr<Text> text;
  std::unique_ptr<Ui> ui;
};

// Installs the process-wide services; CHECKs that none are installed yet.
void install(std::unique_ptr<Services> services);
bool installed();
// The machine family when services with one are installed, else none.
Machine* installed_machine();

// Accessors; each CHECKs that its family is present.
Clock& clock();
Audio& audio();
Capture& capture();
Clipboard& clipboard();
Console& console();
Desktop& desktop();
Files& files();
Input& input();
Sessions& sessions();
Machine& machine();
Network& network();
Pipes& pipes();
ServiceManager& service_manager();
Processes& processes();
Jobs& jobs();
Shell& shell();
Tokens& tokens();
WindowEvents& window_events();
VirtualDesktops& virtual_desktops();
StandardInput& standard_input();
Text& text();
Ui& ui();
RunValue& run_value();
ProgramUpdate& program_update();
Registry& registry();
ShellItems& shell_items();
Signatures& signatures();
HardwareEncoders& hardware_encoders();
SecuritySoftware& security_software();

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
