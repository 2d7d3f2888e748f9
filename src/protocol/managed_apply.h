// Applying a server configuration: the steps and their order, over the subsystems that take each
// part (the apps manager, window choice, the fixed UDP port, the run mode's record of what is in
// force). Those subsystems implement ManagedConfigTarget.
#pragma once

#include <optional>
#include <vector>

#include "protocol/managed_config.h"

namespace kestrovan::protocol {

class ManagedConfigTarget {
 public:
  virtual ~ManagedConfigTarget() = default;
  // The apps manager: installs the registered apps and the policy's close rules and clipboard
  // setting (or, with open_windows and no apps, returns to the settings file's); true when
  // anything changed.
  virtual bool apply_apps_settings(const ManagedConfig& config) = 0;
  // Window choice: replaces its rules and hints.
  virtual void set_window_rules_and_hints(const std::vector<WindowRule>& rules,
                                          const std::vector<WindowHint>& hints) = 0;
  // The fixed UDP port for direct connections, or off for none.
  virtual void fixed_port_apply(std::optional<uint16_t> port) = 0;
  // Keeps the configuration as the one in force.
  virtual void keep_in_force(const ManagedConfig& config) = 0;
};

// Applies in that order; answers whether the apps settings changed.
bool apply_managed_config(const ManagedConfig& config, ManagedConfigTarget& target);

}  // namespace kestrovan::protocol
