// The balloon notices of the notification-area icon, each a title and a text in the UI language,
// and the texts of a PIN that breaks a rule or could not be stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ui_lang.h"
#include "pin/pin_attempts.h"
#include "pin/pin_state.h"

namespace kestrovan::ui {

using core::UiLang;

struct Notice {
  std::string title;
  std::string text;
  bool operator==(const Notice&) const = default;
};

// An item of the PIN submenu, and the change a notice reports.
enum class PinAction : uint8_t { Set = 0, Change = 1, Forget = 2, Off = 3 };

// A Windows Firewall rule that blocks the program.
struct BlockingRule {
  std::string name;
  bool outbound = false;  // it blocks what the program sends
};
// What may hold the program's UDP back: the rules that block it (outbound ones first), the
// security programs running, and whether the cause is on this PC (false: UDP is blocked in the
// network, for every program).
struct UdpBlockVerdict {
  std::vector<BlockingRule> firewall_block_rules;
  std::vector<std::string> security_programs;
  bool local_cause = true;
};

Notice notice_pairing_code(std::string_view code, UiLang lang);
// From the wrong-PIN record: the lock with its minutes (at least 1) while locked, the third wrong
// PIN when not locked and the count is exactly 3, else none.
std::optional<Notice> notice_pin_entered_wrong(const pin::WrongPinRecorded& state,
                                               int64_t now,
                                               UiLang lang);
Notice notice_account_suspended(UiLang lang);
Notice notice_pin_changed(PinAction action, UiLang lang);
Notice notice_udp_blocked(const UdpBlockVerdict& verdict, std::string_view program, UiLang lang);
Notice notice_no_pin(UiLang lang);
Notice notice_pin_off_failed(UiLang lang);
Notice notice_forget_failed(UiLang lang);
// restart_failed: signed out but not started again; else the pairing could not be forgotten.
Notice notice_sign_out_failed(bool restart_failed, UiLang lang);
Notice notice_phones_forgotten(uint64_t count, UiLang lang);
// `program`: the installed program file's path, empty when it cannot be formed.
Notice logon_task_missing_notice(bool task_missing, std::string_view program, UiLang lang);

// The text of a PIN rule broken, and of a PIN that could not be stored.
std::string_view pin_rule_message(pin::PinRuleError rule, UiLang lang);
std::string_view pin_rule_message(const pin::PinSetError& error, UiLang lang);
// Sets the entered PIN: none on success, else the text to show (a storage failure is also logged
// as a warning with its chain; the PIN is never logged).
std::optional<std::string> set_pin_from_ui(pin::PinState& store, std::string_view pin, UiLang lang);

}  // namespace kestrovan::ui
