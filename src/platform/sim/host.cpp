#include "platform/families.h"
#include "platform/host.h"
#include "platform/sim/audio_sim.h"
#include "platform/sim/machine_root.h"

namespace kestrovan::platform {

std::unique_ptr<Services> make_host_services() {
  auto s = std::make_unique<Services>();
  s->clock = std::make_unique<RealClock>();
  s->audio = sim::make_sim_audio(sim::machine_root());
  return s;
}

std::unique_ptr<Services> make_launcher_services() {
  auto s = std::make_unique<Services>();
  s->clock = std::make_unique<RealClock>();
  return s;
}

}  // namespace kestrovan::platform
