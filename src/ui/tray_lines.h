// The tray's tooltip and menu lines: the account and connection lines, the version line, the PIN
// submenu, the order of the status lines, and the small text rules the tray applies to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ui_lang.h"
#include "hub/certificate_problem.h"
#include "hub/status_board.h"
#include "hub/update_offer.h"
#include "pin/pin_state.h"
#include "ui/notices.h"

namespace kestrovan::ui {

using core::UiLang;

struct TrayStatus {
  std::string tooltip;
  std::vector<std::string> menu_lines;
  bool in_session = false;
  bool operator==(const TrayStatus&) const = default;
};

// A slot of the menu's status lines: one of the lines, or the tray's one extra item.
struct StatusLineSlot {
  static constexpr size_t kExtra = SIZE_MAX;
  size_t line = kExtra;
  bool is_extra() const { return line == kExtra; }
  static StatusLineSlot extra() { return {}; }
  static StatusLineSlot of_line(size_t index) { return {index}; }
  bool operator==(const StatusLineSlot&) const = default;
};
inline constexpr int kExtraStatusCommand = 10;

// The label line, the suspension, the owner and the viewer.
TrayStatus tray_account_lines(std::string_view label,
                              const hub::AccountStatus& account,
                              const std::optional<std::string>& server,
                              const std::optional<std::string>& viewer,
                              UiLang lang);
// Puts the connection line first in the menu and the tooltip (nothing while suspended or before
// the link was ever up).
void connection_state_line(TrayStatus& status,
                           const hub::LinkFlags& link,
                           hub::ServerProblem refused,
                           const hub::AccountStatus& account,
                           UiLang lang);
// A text of at most 127 UTF-16 units, as is or cut to 126 units at most with "…" after it.
std::string fit_tooltip(std::string_view text);
size_t utf16_units(std::string_view text);
std::string version_menu_line(std::string_view version,
                              const hub::UpdateNotice& update,
                              UiLang lang);
// "Kestrovan: {}'s phone is using this PC".
std::string session_line(std::string_view viewer, UiLang lang);
std::vector<PinAction> pin_menu_actions(const pin::PinStatus& status);
// (command id, text): Set 4, Change 5, Off 6, Forget 11.
std::vector<std::pair<int, std::string>> pin_menu_items(const std::vector<PinAction>& actions,
                                                        UiLang lang);
std::vector<StatusLineSlot> status_line_order(size_t count, bool has_extra);
// The new text when it differs from the last one shown (which becomes it), else none.
std::optional<std::string> changed_text(std::optional<std::string>& last,
                                        const std::optional<std::string>& next);
// The trimmed text when it is not empty, has at most 254 characters and no control character;
// otherwise `fallback`.
std::string printable_or_default(const std::optional<std::string>& text, std::string_view fallback);
// The status text of a failed server certificate check, in the process's language.
std::string_view cert_error_text(hub::CertificateProblem kind);
std::string_view cert_error_text(hub::CertificateProblem kind, UiLang lang);

}  // namespace kestrovan::ui
