// What the run mode's hub link asks of the apps: the managed settings applied to the apps manager
// and to window choice, the viewer-facing app list, and the phone's answers to window choices.
#pragma once

#include <memory>

#include "apps/apps_manager.h"
#include "apps/window_choice.h"
#include "hub/run_mode.h"

namespace kestrovan::apps {

hub::RunModeApps run_mode_apps(std::shared_ptr<AppsManager> manager,
                               WindowChoice& choice = window_choice());

}  // namespace kestrovan::apps
