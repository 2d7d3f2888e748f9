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

namespace win {
inline constexpr int32_t kInvalidHandle = 6;  // ERROR_INVALID_HANDLE
}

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

  // AttachConsole: makes the console of process `pid` this process's console. 6 when that
  // process has no console (or there is no such process), 5 when this process has one already.
  // Without consoles of other processes to reach: 6.
  virtual Outcome<> attach_to(uint32_t pid);

  // Opens the input of the console this process is attached to ("CONIN$", read and write);
  // 6 without a console. The modes below read and change that input.
  virtual Outcome<> open_input();
  // Closes what open_input opened; nothing happens when nothing is open.
  virtual void close_input();
  // GetConsoleMode of the open console input; 6 when nothing is open or the console is gone.
  virtual Outcome<uint32_t> input_mode();
  // SetConsoleMode of the open console input, also when the mode is unchanged.
  virtual Outcome<> set_input_mode(uint32_t mode);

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

// Console input-mode bits.
namespace console_mode_bit {
inline constexpr uint32_t kQuickEdit = 0x0040;      // ENABLE_QUICK_EDIT_MODE
inline constexpr uint32_t kExtendedFlags = 0x0080;  // ENABLE_EXTENDED_FLAGS
}  // namespace console_mode_bit

inline Outcome<> Console::attach_to(uint32_t) {
  return sys_error(win::kInvalidHandle, "The handle is invalid.");
}
inline Outcome<> Console::open_input() {
  return sys_error(win::kInvalidHandle, "The handle is invalid.");
}
inline void Console::close_input() {}
inline Outcome<uint32_t> Console::input_mode() {
  return sys_error(win::kInvalidHandle, "The handle is invalid.");
}
inline Outcome<> Console::set_input_mode(uint32_t) {
  return sys_error(win::kInvalidHandle, "The handle is invalid.");
}

}  // namespace kestrovan::platform
