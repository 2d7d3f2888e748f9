// The in-session banner's hold on the run mode's shared state: a set-once slot that the run mode
// fills when it has built the shared state; the banner's end button reads it to end a session.
#pragma once

#include <memory>

namespace kestrovan::hub {

struct HubShared;

// Keeps `shared` for the banner; a second call keeps the first value and drops the new one.
void banner_set_watcher(std::shared_ptr<HubShared> shared);
// What the slot holds (none before the run mode filled it, and after its shut-down).
std::shared_ptr<HubShared> banner_watcher();

}  // namespace kestrovan::hub
