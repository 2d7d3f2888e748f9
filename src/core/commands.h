// What the command line asks for, one struct per subcommand with its options' values, and the
// values of the options that are not plain text (`--codec`, the sub-subcommands of `pin`).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrovan::core {

// The value of `--codec`, in declaration order; each value's text is its name.
enum class CodecChoice { Auto, Av1, Vp9, Vp9With444, Vp9Lossless };
inline constexpr std::array<CodecChoice, 5> kCodecChoices = {
    CodecChoice::Auto, CodecChoice::Av1, CodecChoice::Vp9, CodecChoice::Vp9With444,
    CodecChoice::Vp9Lossless};
std::string_view codec_choice_name(CodecChoice choice);  // "auto", "av1", "vp9", "vp9-444", ...
std::string_view codec_choice_help(CodecChoice choice);
std::optional<CodecChoice> codec_choice_from_name(std::string_view name);  // exact match only
// The default of `run --codec`: the name of the first value, worked out once.
const std::string& default_codec_text();

// The sub-subcommands of `pin`.
namespace pin {
struct Set {
  bool stdin_line = false;  // --stdin
  bool operator==(const Set&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct Phones {
  bool operator==(const Phones&) const = default;
};
struct ForgetPhones {
  bool operator==(const ForgetPhones&) const = default;
};
}  // namespace pin
using PinCommand = std::variant<pin::Set, pin::Clear, pin::Status, pin::Phones, pin::ForgetPhones>;

// One struct per subcommand; fields are named after their options.
namespace cmd {
struct LockService {
  bool operator==(const LockService&) const = default;
};
struct LockHelper {
  std::string pipe;
  uint32_t session = 0;
  uint32_t broker_pid = 0;
  bool operator==(const LockHelper&) const = default;
};
struct Enroll {
  std::string server;
  std::string user;
  std::optional<std::string> name;
  bool operator==(const Enroll&) const = default;
};
struct Pair {
  std::string server;
  std::optional<std::string> name;
  bool yes = false;
  bool operator==(const Pair&) const = default;
};
struct Run {
  std::optional<std::string> server;
  std::optional<std::string> name;
  CodecChoice codec = CodecChoice::Auto;
  std::optional<std::string> audio_out;
  bool tray = false;
  bool protected_state = false;
  bool operator==(const Run&) const = default;
};
struct InstallAutostart {
  bool elevated = false;
  std::optional<std::string> server;
  std::optional<CodecChoice> codec;
  std::optional<std::string> audio_out;
  bool operator==(const InstallAutostart&) const = default;
};
struct UninstallAutostart {
  bool operator==(const UninstallAutostart&) const = default;
};
struct CodecCheck {
  bool operator==(const CodecCheck&) const = default;
};
struct Setup {
  std::optional<std::string> server;
  bool quiet = false;
  bool per_user = false;
  bool operator==(const Setup&) const = default;
};
struct MachineSetup {
  std::string server;
  std::string for_user;
  std::optional<uint32_t> keep_pid;
  bool operator==(const MachineSetup&) const = default;
};
struct Uninstall {
  bool quiet = false;
  bool machine_step = false;
  std::optional<uint32_t> keep_pid;
  std::string for_user;  // the SID of the account the elevated step works for
  bool operator==(const Uninstall&) const = default;
};
struct Pin {
  PinCommand command;
  bool operator==(const Pin&) const = default;
};
struct AllowDirectAccess {
  bool operator==(const AllowDirectAccess&) const = default;
};
struct DisallowDirectAccess {
  bool operator==(const DisallowDirectAccess&) const = default;
};
struct FixFirewall {
  bool operator==(const FixFirewall&) const = default;
};
struct ListApps {
  bool operator==(const ListApps&) const = default;
};
struct ExampleSettings {
  bool operator==(const ExampleSettings&) const = default;
};
struct AppIcon {
  std::optional<std::string> command;
  std::optional<std::string> aumid;
  std::filesystem::path out;
  bool operator==(const AppIcon&) const = default;
};
struct ProgramFacts {
  std::string path;
  bool operator==(const ProgramFacts&) const = default;
};
struct ConsoleMode {
  uint32_t pid = 0;
  bool quick_edit_off = false;
  std::optional<uint32_t> restore;
  bool hold_quick_edit_off = false;
  bool operator==(const ConsoleMode&) const = default;
};
}  // namespace cmd

}  // namespace kestrovan::core
