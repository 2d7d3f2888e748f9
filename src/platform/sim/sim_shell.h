// The shell family on the simulated machine. Message boxes are answered by the first rule of
// shell/answers.json whose `contains` text occurs in the box's title or text
// ([{"contains": "Uninstall", "answer": "yes", "wait": 0}], wait in milliseconds on the clock),
// else by the default button at once; every box shown is appended to shell/boxes.log.
//
// Elevated runs follow shell/uac.json ({"answer": "accept"}, the default): "accept" runs the
// program as this user with the full token, "decline" fails with 1223 as a declined prompt does,
// "other_account" runs it as a second administrator (the SID of "sid", else ...-1002, as when
// another administrator's name and password are typed into the prompt), "never" (UAC never
// notifies) runs it with the full token without a prompt. Fault point "shell.runas" (match
// "program").
//
// Starts through Explorer spawn the program under the shell's process (the "Progman" window's
// pid): the shell is its reported parent and its identity the shell's. Fault point
// "shell.explorer" (match "program").
//
// Activation starts the "program" of the shell/store.json entry with that AppUserModelID
// (compared ignoring ASCII case; a Windows path on drive C or a path of the host) with the
// shell's identity, the Store host (a phantom svchost.exe, added when missing) as reported parent
// and the entry's AppUserModelID as the process's. A live process of that AppUserModelID is the
// package running already: its id is given again, nothing is started. An unknown AppUserModelID
// fails with 0x80070490, an entry without a program with 0x80070002, no shell with 0x80004005.
// Fault point "shell.activate" (match "aumid").
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/shell.h"

namespace kestrovan::platform::sim {

class SimShell final : public Shell {
 public:
  explicit SimShell(std::filesystem::path root) : root_(std::move(root)) {}
  Answer message_box(uint64_t owner,
                     std::string_view text,
                     std::string_view title,
                     const BoxStyle& style) override;
  // Appends {pid, target} to shell/opened.log; the fault "shell.open" fails it with its code.
  Outcome<void> open(std::string_view target) override;
  Outcome<std::unique_ptr<Child>> run_elevated(
      const std::filesystem::path& program,
      std::string_view parameters,
      const std::optional<std::filesystem::path>& cwd) override;
  Outcome<> execute_via_explorer(const std::filesystem::path& program,
                                 std::string_view arguments,
                                 const std::optional<std::filesystem::path>& cwd) override;
  Outcome<uint32_t> activate_store_app(std::string_view aumid, std::string_view arguments) override;

 private:
  std::filesystem::path root_;
  std::unique_ptr<Processes> real_ = make_linux_processes();
};

// The phantom svchost.exe that reports itself as the parent of activated Store apps.
inline constexpr uint32_t kStoreHostPid = 0x40000100;

// The SID of the second administrator an "other_account" prompt runs programs as.
inline constexpr char kOtherAdminSid[] = "S-1-5-21-1000000001-2000000002-3000000003-1002";

// Names used in answers.json and boxes.log: "ok", "cancel", "abort", "retry", "ignore", "yes",
// "no".
std::string_view answer_name(Answer answer);
std::optional<Answer> answer_from_name(std::string_view name);

}  // namespace kestrovan::platform::sim
