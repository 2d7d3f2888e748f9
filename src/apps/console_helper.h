// The console helper: a copy of this program, started as "console-mode --pid N
// --hold-quick-edit-off", keeps QuickEdit off in a streamed console program's console for as long
// as its handle lives, so that a viewer's click does not freeze the program by starting a text
// selection. Any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/result.h"
#include "platform/processes.h"

namespace kestrovan::apps {

// The running helper: the child, whose standard input is a pipe this handle keeps open (the
// child holds QuickEdit off until it reads the end of that input).
struct ConsoleHelper {
  std::unique_ptr<platform::Child> child;
};
using QuickEditHelper = ConsoleHelper;

// Errors carry the context "finding our own executable" or "starting the console helper".
Result<std::unique_ptr<ConsoleHelper>, Error> start_console_quickedit_helper(uint32_t pid);
// Ends the helper: closes its input, so that it sets back the mode it found and exits, and
// waits up to 2 s (polling every 20 ms) for it to exit; a helper still running then is killed,
// and the console keeps the mode it last set. Blocks for at most about 2 s.
void stop_console_quickedit_helper(QuickEditHelper& helper);
// Ends the helper; QuickEdit goes back to what the console had.
void end_console_helper(std::unique_ptr<ConsoleHelper> helper);

// KESTROVAN_KEEP_QUICKEDIT keeps QuickEdit on only when it is exactly "1".
bool quickedit_kept(const char* variable);

}  // namespace kestrovan::apps
