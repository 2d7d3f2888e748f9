// The console family on the simulated machine: the terminal parts are the Linux counterpart's;
// the consoles of other processes, which a process may attach to, and their input modes are
// kept in consoles.json under the machine root, by the pid of the console's owner:
//   {"4711":{"input_mode":503,"members":[4712]}}
// A process attaches to the console it owns or is a member of. Removing the entry closes the
// console: its input then reads and sets nothing (6).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/linux/console_linux.h"

namespace kestrovan::platform::sim {

class SimConsole final : public Console {
 public:
  explicit SimConsole(std::filesystem::path root) : root_(std::move(root)) {}

  uint32_t attached_process_count() override { return terminal_.attached_process_count(); }
  Outcome<> detach() override;
  bool enable_vt_output() override { return terminal_.enable_vt_output(); }
  Outcome<std::string> read_line_no_echo() override { return terminal_.read_line_no_echo(); }
  Outcome<> on_control(ControlHandler handler) override {
    return terminal_.on_control(std::move(handler));
  }

  Outcome<> attach_to(uint32_t pid) override;
  Outcome<> open_input() override;
  void close_input() override;
  Outcome<uint32_t> input_mode() override;
  Outcome<> set_input_mode(uint32_t mode) override;

 private:
  std::filesystem::path root_;
  linux_impl::LinuxConsole terminal_;
  std::mutex mutex_;
  std::optional<uint32_t> attached_owner_;  // guarded by mutex_
  bool input_open_ = false;                 // guarded by mutex_
};

}  // namespace kestrovan::platform::sim
