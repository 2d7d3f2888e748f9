// The in-session banner's hold on the run mode's shared state: a set-once slot that the run mode
// fills when it has built the shared state; the banner's end button reads it to end a session.
#pragma once

#include <memory>
#include <string_view>

namespace kestrovan::hub {

struct HubShared;

// Keeps `shared` for the banner; a second call keeps the first value and drops the new one.
void banner_set_watcher(std::shared_ptr<HubShared> shared);
// What the slot holds (none before the run mode filled it, and after its shut-down).
std::shared_ptr<HubShared> banner_watcher();
// Ends at the PC the session that waits for its PIN or runs (through the shared state's owners);
// false when there is none.
bool end_pin_wait_at_pc(HubShared& shared, std::string_view from);

}  // namespace kestrovan::hub
