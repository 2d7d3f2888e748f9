// Waits on the platform clock, as coroutines on an Asio executor. The clock
// may be a ManualClock that only a test moves, so a wait never trusts the real time alone: it
// sleeps in short real-time steps and looks at the platform clock after each one.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "platform/clock.h"

namespace kestrovan::runtime {

// Resumes once `clock.steady_now() >= until`, or earlier as soon as `stop_early` (tested at the
// start and after each step) returns true. Returns true when the time was reached.
//
// Callers make the arguments of a co_await that own memory (function objects, strings) named
// locals first: g++ 12 destroys such temporaries of a co_await expression wrongly.
boost::asio::awaitable<bool> sleep_until(platform::Clock& clock,
                                         platform::SteadyTime until,
                                         std::function<bool()> stop_early = {});

inline boost::asio::awaitable<bool> sleep_for(platform::Clock& clock,
                                              std::chrono::nanoseconds d,
                                              std::function<bool()> stop_early = {}) {
  return sleep_until(clock, clock.steady_now() + d, std::move(stop_early));
}

}  // namespace kestrovan::runtime
