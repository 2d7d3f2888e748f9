#include "apps/run_mode_apps.h"

#include "apps/window_list.h"

namespace kestrovan::apps {

hub::RunModeApps run_mode_apps(std::shared_ptr<AppsManager> manager, WindowChoice& choice) {
  hub::RunModeApps apps;
  apps.apply_managed = [manager, &choice](const protocol::ManagedConfig& config) {
    choice.set_window_rules_and_hints(config);
    return manager->apply_apps_settings(config);
  };
  apps.list_streamable_apps = [manager] {
    return manager->apps_for_open_windows(list_open_windows());
  };
  apps.window_chosen = [&choice](const protocol::Uuid& session, std::optional<std::string> id) {
    (void)choice.deliver_window_chosen(session, std::move(id));
  };
  apps.startable_apps = [manager] { return manager->apps_settings_snapshot().list.size(); };
  return apps;
}

}  // namespace kestrovan::apps
