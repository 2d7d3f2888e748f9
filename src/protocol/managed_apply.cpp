#include "protocol/managed_apply.h"

namespace kestrovan::protocol {

bool apply_managed_config(const ManagedConfig& config, ManagedConfigTarget& target) {
  bool changed = target.apply_apps_settings(config);
  target.set_window_rules_and_hints(config.window_rules, config.window_hints);
  target.fixed_port_apply(config.policy.fixed_udp_port);
  target.keep_in_force(config);
  return changed;
}

}  // namespace kestrovan::protocol
