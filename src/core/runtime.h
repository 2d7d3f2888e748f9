// Runtime: the process's one multi-threaded asynchronous runtime (src/runtime's
// ProcessRuntime: an io_context run by one worker per processor, the timer service on the
// platform clock, the blocking pool). Built by the process entry and handed to the modes, which
// spawn their tasks onto it; stopped and joined when it is destroyed.
#pragma once

#include "runtime/process_runtime.h"

namespace kestrovan::core {

using Runtime = runtime::ProcessRuntime;

}  // namespace kestrovan::core
