// The goodbye state: the process-wide meeting point for leaving the hub. The run mode and the tray
// record a reason ("quit", "sleep", "shutdown", "sign_out") and may wait a moment for it to go
// out; the live hub connection sends it as a close frame and reports it said; the connect loop
// ends after "quit" and holds off before reconnecting after the others.
//
// The reason and the said flag sit behind separate mutexes and no code holds both.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/clock.h"
#include "runtime/notify.h"

namespace kestrovan::hub {

inline constexpr std::string_view kGoodbyeTarget = "kestrovan_streamer::goodbye";

// Records a goodbye (replacing a pending one); returns whether the hub link was up. Recorded while
// no connection is live, it counts as said at once.
bool goodbye_begin(std::string_view reason);
// Marks the goodbye as sent and wakes every waiter.
void goodbye_said();
std::optional<std::string> goodbye_reason();
void goodbye_clear();
// Blocks the calling thread until the goodbye is marked sent or `limit` has passed (real time;
// only the tray thread calls it, with limits of 1 s and 1.5 s). Returns whether it was sent.
bool goodbye_wait(std::chrono::nanoseconds limit);
void goodbye_set_link_up(bool up);
bool goodbye_link_up();
// Windows reported the resume from sleep.
void goodbye_resumed();
// The connect loop's wait after a goodbye: up to 30 s for "sleep", ending early at the resume;
// 60 s for the others, then a warning that the process is still running.
boost::asio::awaitable<void> goodbye_hold_off(std::string reason, platform::Clock& clock);

// The live connection's goodbye wake-up (one pending wake-up is kept).
runtime::Notify& goodbye_request_notifier();

// Tests: back to the initial values (no reason, not said, link down, not resumed).
void goodbye_reset_for_testing();

}  // namespace kestrovan::hub
