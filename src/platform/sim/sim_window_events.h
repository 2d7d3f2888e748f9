// The window-events family on the simulated machine: a hook reads desktop/events.log from where
// it stood when the hook was set, and its message loop wakes on changes of the desktop folder
// (inotify), so events another process makes arrive as soon as it appends them. A rotated log
// (events.old) is read to its end before the new one. Fault point: windowevents.subscribe.
#pragma once

#include <filesystem>

#include "platform/window_events.h"

namespace kestrovan::platform::sim {

class SimWindowEvents final : public WindowEvents {
 public:
  explicit SimWindowEvents(std::filesystem::path root) : root_(std::move(root)) {}
  Outcome<std::unique_ptr<EventHook>> subscribe(uint32_t first,
                                                uint32_t last,
                                                EventFilter filter,
                                                Callback callback) override;

 private:
  std::filesystem::path root_;
};

}  // namespace kestrovan::platform::sim
