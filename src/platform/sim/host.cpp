#include "platform/families.h"
#include "platform/host.h"

namespace kestrovan::platform {

std::unique_ptr<Services> make_host_services() {
  auto s = std::make_unique<Services>();
  s->clock = std::make_unique<RealClock>();
  s->files = make_linux_files({});
  return s;
}

std::unique_ptr<Services> make_launcher_services() {
  auto s = std::make_unique<Services>();
  s->clock = std::make_unique<RealClock>();
  return s;
}

}  // namespace kestrovan::platform
