// The priority of the calling thread. Background work that must never slow what a user sees (the
// codec measurement of the program's start) runs at the lowest priority the system gives: it
// gets a processor only when nothing else wants one. Threads the caller starts afterwards (an
// encoder's workers) take the same priority.
#pragma once

#include "platform/outcome.h"

namespace kestrovan::platform {

// Puts the calling thread at the lowest priority there is (SCHED_IDLE on Linux, the lowest
// thread priority on Windows).
Outcome<> lower_current_thread_to_idle();

// True when the calling thread runs at that lowest priority.
bool current_thread_is_idle();

}  // namespace kestrovan::platform
