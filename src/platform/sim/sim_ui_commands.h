// What a person does to this process's windows, from a shell: one command line a connection on
// run/procs/<pid>.sock (kestrovan-sim ui PID ...), answered with one line, "ok" and what it gives,
// or "error" and why. Commands act on the newest visible top-level window of the process:
//   click ID | key ENTER|ESCAPE|TAB | type ID TEXT | invoke NAME | picture WINDOW FILE.png | show
//   tray left|right|balloon | menu ID | broadcast endsession FLAGS|suspend|resume|taskbar-created
// (tray and menu act on the newest notification icon and the menu; broadcasts reach every
// top-level window)
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace kestrovan::platform::sim {

class SimUi;

// The answer line of one command (without its line feed).
std::string run_ui_command(SimUi& ui, std::string_view line);

// The socket of a process.
std::filesystem::path ui_command_socket(const std::filesystem::path& root, uint32_t pid);

// Serves commands on this process's socket until destroyed.
class UiCommandServer {
 public:
  UiCommandServer(SimUi& ui, std::filesystem::path root);
  ~UiCommandServer();
  UiCommandServer(const UiCommandServer&) = delete;
  UiCommandServer& operator=(const UiCommandServer&) = delete;

 private:
  void serve();
  SimUi& ui_;
  std::filesystem::path path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The client side: sends the line to process `pid`, gives the answer line; empty when no process
// answers.
std::string send_ui_command(const std::filesystem::path& root, uint32_t pid, std::string_view line);

}  // namespace kestrovan::platform::sim
