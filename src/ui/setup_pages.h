// The setup window's pages: every dialog the setup window shows is one SetupPage value, built here
// by a pure function of the facts to show and the UI language. The install, uninstall and tray
// code choose which page to show; these builders choose what it says and which buttons it has.
// Builders share no state and may run on any thread; they read the language only from their
// argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ui_lang.h"
#include "state/pairing_now.h"

namespace kestrovan::ui {

using core::UiLang;

// The feedback line under the entry fields. Builders leave it empty; the setup window sets it.
struct PageMessage {
  enum class Kind : uint8_t { None, Error, Info };
  Kind kind = Kind::None;
  std::string text;
  bool operator==(const PageMessage&) const = default;
};

// What pressing a button does, in this order: open the web console, close the window, close it
// and answer the question, put a text on the clipboard.
struct OpenUrl {
  std::string url;
  bool operator==(const OpenUrl&) const = default;
};
struct Close {
  bool operator==(const Close&) const = default;
};
struct Answer {
  bool yes = false;
  bool operator==(const Answer&) const = default;
};
struct Copy {
  std::string text;
  bool operator==(const Copy&) const = default;
};
using ButtonAction = std::variant<OpenUrl, Close, Answer, Copy>;

struct PageButton {
  std::string label;
  ButtonAction action;
  bool primary = false;  // drawn as the default and pressed by Enter
  bool operator==(const PageButton&) const = default;
};

// One result row with its status mark.
struct CheckItem {
  std::string label;
  std::string line;  // the whole row in words (its accessible name)
  std::optional<std::string> note;
  bool ok = false;
  bool operator==(const CheckItem&) const = default;
};

struct CodePanel {
  std::string title;
  std::string main;
  std::string hint;
  std::string expiry;  // may be empty
  bool big_code = false;
  uint8_t tone = 0;  // 0 neutral, 1 warning (no code), 2 success (paired)
  bool operator==(const CodePanel&) const = default;
};

struct SetupPage {
  PageMessage message;
  std::string title;
  std::string heading;
  std::vector<CheckItem> checks;
  std::string tagline;
  std::string footer;
  std::vector<PageButton> buttons;  // left to right
  std::vector<std::string> entry_labels;
  std::optional<std::string> info;
  std::optional<std::string> note;
  std::optional<CodePanel> code_panel;
  int32_t min_height = 0;  // DIPs
  bool operator==(const SetupPage&) const = default;
};

// What the setup window knows about pairing: waiting, no code, a code with its seconds left, or
// paired with the owner.
using PairingView = state::SetupPairingState;

// Why apps run as administrator cannot be controlled after a per-user install.
enum class AdminAppsLimit : uint8_t { Asked = 0, StandardUser = 1, Declined = 2 };
std::string_view admin_apps_limit_name(AdminAppsLimit limit);  // "Asked", ...

// The outcome of an install.
struct InstallReport {
  std::string server;
  std::optional<std::string> autostart_failure;
  std::optional<std::string> listing_failure;
  bool paired = false;  // already paired before the install
  bool firewall_opened = false;
  bool started = false;
  std::optional<AdminAppsLimit> admin_apps_limit;  // none for a whole-PC install
};

// What a whole-PC removal left behind.
enum class Leftover : uint8_t { LogonTask, FirewallRule, ElevatedState, Program };

// Shared pieces.
std::string_view setup_title(UiLang lang);  // "Kestrovan Setup"
std::string_view page_tagline(UiLang lang);
// A page with what every page shares: the title "Kestrovan", the tagline, the footer with the
// server's host (none for an empty server) and the minimum height; the rest empty.
SetupPage page_frame(std::string_view server, int32_t min_height, UiLang lang);
// "Version 0.5.11", with " · " and the server's host when there is one.
std::string version_line(std::string_view server, UiLang lang);
// The server's host: trimmed, without "https://" or "http://", cut at the first "/".
std::string_view server_host_text(std::string_view server);
// The web console's address: the trimmed server without trailing slashes, then "/dashboard";
// none unless it is an http(s) address with a host and no white space or control character.
std::optional<std::string> web_console_url(std::string_view server);
CheckItem check_item(std::string_view label,
                     bool ok,
                     const std::optional<std::string>& note,
                     UiLang lang);
// "Cancel" (no, not primary), then `label` (yes, primary).
std::vector<PageButton> cancel_button(UiLang lang, std::string_view label);
PageButton copy_button_label(std::string_view code, bool copied, UiLang lang);
CodePanel pairing_code_panel(const PairingView& view, std::string_view server, UiLang lang);
// "123 456" for "123456": split after byte 3 when longer and byte 3 starts a character.
std::string split_pairing_code(std::string_view code);
// The page as one text: the heading, then the note and the info, each after a blank line.
std::string page_text(const SetupPage& page);
// 1 for Answer(true), 2 for Answer(false), else 100 + the index.
int32_t button_control_id(const PageButton& button, size_t index);
std::optional<size_t> find_button_by_control_id(const std::vector<PageButton>& buttons, int32_t id);

// Install.
SetupPage install_confirm_page(const std::optional<std::string>& existing_server,
                               std::string_view server,
                               bool whole_pc,
                               UiLang lang);
SetupPage setup_failed_page(std::string_view message, UiLang lang);
SetupPage installed_page(const InstallReport& report, UiLang lang);
SetupPage after_install_page(const InstallReport& report,
                             const PairingView& view,
                             bool copied,
                             UiLang lang);
std::string installed_summary_text(const InstallReport& report, UiLang lang);
std::string after_install_text(const InstallReport& report, UiLang lang);
std::vector<std::string> failed_step_lines(const InstallReport& report, UiLang lang);

// Pairing.
SetupPage pairing_page(const PairingView& view, std::string_view server, bool copied, UiLang lang);
SetupPage connect_confirm_page(std::string_view account, std::string_view server, UiLang lang);
std::string connect_confirm_text(std::string_view account, std::string_view server, UiLang lang);

// PIN: kind 0 sets it during install, 1 from the tray, 2 changes it.
SetupPage pin_entry_page(int kind, UiLang lang);
SetupPage turn_off_pin_page(UiLang lang);
SetupPage forget_phones_page(uint64_t count, UiLang lang);

// Account.
SetupPage sign_out_page(const std::optional<std::string>& owner,
                        std::string_view server,
                        UiLang lang);
SetupPage sign_out_here_page(std::string_view server, UiLang lang);
SetupPage pair_again_page(std::string_view server, UiLang lang);

// Removal.
SetupPage remove_confirm_page(UiLang lang);
SetupPage removed_page(const std::vector<Leftover>& leftovers, UiLang lang);
std::string removed_summary_text(const std::vector<Leftover>& leftovers, UiLang lang);
std::string_view leftover_text(Leftover leftover, UiLang lang);
// "task", "firewall", "state", "program", as logs name them.
std::string_view leftover_name(Leftover leftover);

}  // namespace kestrovan::ui
