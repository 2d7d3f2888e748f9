// The console family: the console (terminal) this process is attached to.
//
// Windows meanings: a process may share its console with others (the shell that started it) or
// own one made for it alone; releasing it closes that console window. Control events (Ctrl+C,
// Ctrl+Break, close, logoff, shutdown) arrive on a thread of their own. On Linux the console is
// the controlling terminal, and control events are the signals that stand for them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/outcome.h"

namespace kestrovan::platform {

// Console control event numbers, as Windows numbers them.
namespace console_event {
inline constexpr uint32_t kCtrlC = 0;
inline constexpr uint32_t kCtrlBreak = 1;
inline constexpr uint32_t kClose = 2;
inline constexpr uint32_t kLogoff = 5;
inline constexpr uint32_t kShutdown = 6;
}  // namespace console_event

class Console {
 public:
  virtual ~Console() = default;

  // How many processes are attached to this process's console, this one included; 0 when the
  // process has no console or the list cannot be read.
  virtual uint32_t attached_process_count() = 0;

  // Releases the console: the standard handles that referred to it no longer reach it.
  virtual Outcome<> detach() = 0;

  // Switches virtual-terminal processing on for standard output; true when standard output is a
  // console that now accepts escape sequences (colour), false when it is not a console (a file,
  // a pipe, nothing) or the mode cannot be set.
  virtual bool enable_vt_output() = 0;

  // Reads one line from the console without echoing it (a password), without its line break.
  virtual Outcome<std::string> read_line_no_echo() = 0;

  // Called with the event number, on a thread of its own; the handler only observes: once it
  // returns, the system's default handling of the event (ending the process) follows.
  using ControlHandler = std::function<void(uint32_t event)>;
  // Registers the process's one control handler (a later call replaces it).
  virtual Outcome<> on_control(ControlHandler handler) = 0;
};

}  // namespace kestrovan::platform
