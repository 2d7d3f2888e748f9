// The program's fixed texts in one place: notices in English and Korean (chosen by UiLang), the
// names of its own enum values as logs and diagnostics write them, and the error-context phrases.
// Log and error texts are English only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/ui_lang.h"

namespace kestrovan::core::texts {

// A user-facing text in both languages.
struct Bilingual {
  std::string_view english;
  std::string_view korean;
  std::string_view in(UiLang lang) const { return lang == UiLang::Korean ? korean : english; }
};

// Start-up notices of the Store package, by class: 0 setup, 1 uninstall, 2 autostart, 3 the
// elevated logon task, 4 firewall rules.
inline constexpr int kPackageNoticeClasses = 5;
const Bilingual& package_notice(int notice_class);

// The refusal of an elevated `run` without a protected pairing.
const Bilingual& refused_run_level();

// How a window's program relates to the program the session started.
enum class Relation { Self, Child, SameFolder, Existing, Other };
std::string_view relation_name(Relation relation);  // "self", "child", "same_folder", ...

// Window choice: the info line logged before it asks the phone, and one entry of its candidates
// field: "0x1a2b game.exe (child)".
inline constexpr std::string_view kAskingThePhone =
    "cannot tell which window is the app's: asking the phone";
std::string candidate_entry(uint64_t window, std::string_view exe_name, Relation relation);

// Why a running program or window counts as the app's, by reason number 0..2.
std::string_view app_match_reason(int reason);

// The display name of the codec a session sends.
enum class CodecLabel { Av1Software, Av1Hardware, Vp9, Vp9With444, Vp9Lossless };
std::string_view codec_label(CodecLabel codec);

enum class FirewallDirection { Inbound, Outbound };
std::string_view firewall_direction_name(FirewallDirection direction);  // "inbound", "outbound"

// "{program} was started but showed no window within {seconds}s".
std::string launch_failure(std::string_view program, uint64_t seconds);

// The setup's warning for a step that failed: "{step} did not work (its error is in {log})"; its
// `cause` field is the step's FailureKind name.
std::string step_did_not_work(std::string_view step, std::string_view log);

// Value names of enums owned elsewhere, in declaration order (index = declaration position).
inline constexpr std::array<std::string_view, 3> kInstallScopeNames = {"Machine", "PerUser",
                                                                       "Refuse"};
inline constexpr std::array<std::string_view, 4> kAccountKindNames = {"Limited", "Full", "Standard",
                                                                      "System"};
inline constexpr std::array<std::string_view, 3> kMachineSetupResultNames = {"Done", "Failed",
                                                                             "OtherUser"};
inline constexpr std::array<std::string_view, 4> kMachineStepsMembers = {"autostart", "listed",
                                                                         "firewall", "started"};
inline constexpr std::array<std::string_view, 3> kWindowHintKindNames = {"PcUserRuleHint",
                                                                         "UserRuleHint", "Hint"};
inline constexpr std::array<std::string_view, 2> kRuleStrengthNames = {"Clear", "Weak"};
inline constexpr std::array<std::string_view, 2> kLockOutcomeNames = {"Left", "Lost"};
inline constexpr std::array<std::string_view, 3> kKeyKindNames = {"No", "ByScan", "ByVk"};

// Error-context phrases, each put in front of its cause in an error chain.
std::string reading(const std::filesystem::path& path);
std::string reading_pairing(const std::filesystem::path& path);
std::string parsing(const std::filesystem::path& path);
std::string creating(const std::filesystem::path& path);
std::string removing(const std::filesystem::path& path);
std::string reading_access_list(const std::filesystem::path& path);
std::string reading_task(std::string_view task_name);
std::string server_in(const std::filesystem::path& path);
std::string invalid_server_url(std::string_view url);
std::string downloading(std::string_view url);
std::string opening_shell_process(uint32_t pid);
std::string starting_explorer_under_shell(uint32_t pid);

}  // namespace kestrovan::core::texts
