// Why an install step failed and what setup then tells the person at the PC: the error chain of
// an install step with its typed links (the install step it belongs to, the I/O or Windows error
// at its root, a refusal of setup itself), its classification into a FailureKind, and the texts
// that follow from it in both languages.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/ui_lang.h"
#include "platform/outcome.h"

namespace kestrovan::ui {

using core::UiLang;

enum class FailureKind : uint8_t { Exists, Denied, DiskFull, InUse, Damaged, Unknown };
std::string_view failure_kind_name(FailureKind kind);  // "Exists", ...

// Why setup refuses to go on.
enum class QuietInstallRefusal : uint8_t {
  QuietNeedsAdmin = 0,
  MachineNeedsAdmin = 1,
  PerUserBesideMachine = 2,
  System = 3,
};
std::string_view quiet_install_refusal_name(QuietInstallRefusal refusal);  // "QuietNeedsAdmin", ...

// The kind of an I/O error, as the file system reports it.
enum class IoKind : uint8_t {
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  NotFound,
  InvalidData,
  StorageFull,
  QuotaExceeded,
  ResourceBusy,
  ExecutableFileBusy,
  Other,
};
IoKind io_kind_for_errno(int err);
// The kind a Windows error code stands for (5 permission denied, 183 already exists, ...).
IoKind io_kind_for_windows_code(int32_t code);

// The install step an error belongs to: 0 creating the per-user folder, 1 installing for the
// whole PC, 2 another file step, 3 starting the installed program.
struct InstallStep {
  std::string context;
  uint8_t step = 2;
  bool operator==(const InstallStep&) const = default;
};
struct IoCause {
  std::optional<int32_t> windows_code;
  IoKind kind = IoKind::Other;
  bool operator==(const IoCause&) const = default;
};
struct WindowsCause {
  int32_t hresult = 0;
  bool operator==(const WindowsCause&) const = default;
};
struct PlainText {
  bool operator==(const PlainText&) const = default;
};
// What one text of the chain is.
using ChainLink = std::variant<PlainText, InstallStep, IoCause, WindowsCause, QuietInstallRefusal>;

// The error of an install step: an Error whose chain texts each carry a link, outermost first.
class InstallError : public Error {
 public:
  // A plain text; or a plain Error taken over, each of its texts plain.
  explicit InstallError(std::string message);
  explicit InstallError(const Error& error);

  static InstallError io(std::string text, std::optional<int32_t> windows_code, IoKind kind);
  // The platform's failure: its Windows code, and the I/O kind that code stands for.
  static InstallError io(const platform::SysError& error);
  static InstallError windows(std::string text, int32_t hresult);
  static InstallError refusal(QuietInstallRefusal refusal);

  InstallError& with_context(std::string context) &;
  InstallError&& with_context(std::string context) &&;
  // Puts an install step's context in front of the chain.
  InstallError& with_step(std::string context, uint8_t step) &;
  InstallError&& with_step(std::string context, uint8_t step) &&;

  // One link per text of chain(), outermost first. Texts put in front through Error's own
  // with_context count as plain.
  std::vector<ChainLink> links() const;

 private:
  std::vector<ChainLink> links_;  // the innermost texts' links, outermost first
};

// The step of the outermost InstallStep context, and the kind of the first I/O or Windows error
// from the outside in (Unknown without one). A plain Error has neither.
std::pair<std::optional<uint8_t>, FailureKind> install_error_kind(const Error& error);
FailureKind failure_kind_for_windows_code(int32_t code);
FailureKind failure_kind_for_io_kind(IoKind kind);

// The failure text of setup: a refusal's text when the chain holds one, else the folder text of
// the kind for steps 0 and 1 (Program Files named for step 1), the general text otherwise.
std::string install_refusal_text(const Error& error, UiLang lang);
std::string_view quiet_install_refusal_text(QuietInstallRefusal refusal, UiLang lang);
// The result rows' failure texts.
std::string_view autostart_failure_text(FailureKind kind, UiLang lang);
std::string_view listing_failure_text(FailureKind kind, UiLang lang);
// "Kestrovan could not be installed.\n\n{}", for a message box or the console.
std::string setup_failed_text(std::string_view message, UiLang lang);

// Step 0 becomes step 1 ("installing for the whole PC") so that the texts name Program Files;
// any other error is returned unchanged.
InstallError machine_step_text(InstallError error);
// Step 3, "starting the installed program".
InstallError starting_installed_program_context(InstallError error);
// The shortcut thread's failure: the payload dropped, "the shortcut thread panicked".
InstallError join_shortcut_thread_error(std::exception_ptr payload);
// Logs "{message}: {chain}" as a warning and gives the error's kind.
FailureKind report_machine_install_error(std::string_view message, const Error& error);

}  // namespace kestrovan::ui
