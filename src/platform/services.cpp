#include "platform/services.h"

#include <atomic>

#include "base/check.h"
#include "platform/families.h"

namespace kestrovan::platform {
namespace {
std::unique_ptr<Services> g_services;
}

Services::Services() = default;
Services::~Services() = default;
Services::Services(Services&&) noexcept = default;
Services& Services::operator=(Services&&) noexcept = default;

void install(std::unique_ptr<Services> services) {
  CHECK(!g_services);
  CHECK(services);
  g_services = std::move(services);
}

bool installed() {
  return g_services != nullptr;
}

Machine* installed_machine() {
  return g_services ? g_services->machine.get() : nullptr;
}

namespace {
template <class T>
T& family(std::unique_ptr<T> Services::*member) {
  CHECK(g_services);
  auto& ptr = (*g_services).*member;
  CHECK(ptr);
  return *ptr;
}
}  // namespace

Clock& clock() { return family(&Services::clock); }
Audio& audio() { return family(&Services::audio); }
Capture& capture() { return family(&Services::capture); }
Console& console() { return family(&Services::console); }
Desktop& desktop() { return family(&Services::desktop); }
Files& files() { return family(&Services::files); }
Input& input() { return family(&Services::input); }
Clipboard& clipboard() { return family(&Services::clipboard); }
Sessions& sessions() { return family(&Services::sessions); }
Machine& machine() { return family(&Services::machine); }
Network& network() { return family(&Services::network); }
Processes& processes() { return family(&Services::processes); }
Shell& shell() { return family(&Services::shell); }
Tokens& tokens() { return family(&Services::tokens); }
Jobs& jobs() { return family(&Services::jobs); }
Pipes& pipes() { return family(&Services::pipes); }
ServiceManager& service_manager() { return family(&Services::service_manager); }
WindowEvents& window_events() { return family(&Services::window_events); }
VirtualDesktops& virtual_desktops() { return family(&Services::virtual_desktops); }
StandardInput& standard_input() { return family(&Services::standard_input); }
Text& text() { return family(&Services::text); }
Ui& ui() { return family(&Services::ui); }
RunValue& run_value() { return family(&Services::run_value); }
ProgramUpdate& program_update() { return family(&Services::program_update); }
Registry& registry() { return family(&Services::registry); }
ShellItems& shell_items() { return family(&Services::shell_items); }
Signatures& signatures() { return family(&Services::signatures); }
HardwareEncoders& hardware_encoders() { return family(&Services::hardware_encoders); }
SecuritySoftware& security_software() { return family(&Services::security_software); }

SecurityScan detect_security_software() {
  return security_software().scan();
}

ScopedServices::ScopedServices(std::unique_ptr<Services> services)
    : current_(services.get()), previous_(std::move(g_services)) {
  g_services = std::move(services);
}

ScopedServices::~ScopedServices() {
  g_services = std::move(previous_);
}

}  // namespace kestrovan::platform
