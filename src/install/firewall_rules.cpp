#include "install/firewall_rules.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/process_snapshot.h"
#include "install/command_lines.h"
#include "install/install_paths.h"
#include "platform/firewall.h"
#include "platform/machine.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "state/text_rules.h"

namespace kestrovan::install {
namespace {

constexpr char kFirewallTarget[] = "kestrovan_streamer::platform::windows::firewall";

bool is_space_byte(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trim_right(std::string_view text) {
  while (!text.empty() && is_space_byte(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string_view trim_both(std::string_view text) {
  text = trim_right(text);
  while (!text.empty() && (is_space_byte(text.front()) || text.front() == '\v'))
    text.remove_prefix(1);
  while (!text.empty() && text.back() == '\v')
    text.remove_suffix(1);
  return text;
}

// The bytes as UTF-8, each ill-formed byte as U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (auto cp = decode_utf8(bytes, i)) {
      out.append(bytes.substr(i, cp->length));
      i += cp->length;
    } else {
      append_utf8(out, U'\uFFFD');
      ++i;
    }
  }
  return out;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs the request to its end with standard output and error captured in temporary files.
platform::Outcome<FinishedProcess> run_to_end(platform::SpawnRequest request) {
  static std::atomic<uint32_t> counter{0};
  const auto base = std::filesystem::temp_directory_path() /
                    fmt::format("kestrovan-tool-{}-{}", ::getpid(), counter++);
  const auto out_file = std::filesystem::path(base.string() + ".out");
  const auto err_file = std::filesystem::path(base.string() + ".err");
  request.output_file = out_file;
  request.error_file = err_file;
  auto cleanup = [&] {
    std::error_code ignored;
    std::filesystem::remove(out_file, ignored);
    std::filesystem::remove(err_file, ignored);
  };
  auto child = platform::processes().spawn(request);
  if (!child) {
    cleanup();
    return Err<platform::SysError>{child.error()};
  }
  std::optional<int32_t> code;
  while (!code) {
    auto waited = (*child)->wait(std::chrono::hours(1));
    if (!waited) {
      cleanup();
      return Err<platform::SysError>{waited.error()};
    }
    code = *waited;
  }
  FinishedProcess done{*code, read_whole(out_file), read_whole(err_file)};
  cleanup();
  return done;
}

Error sys_error_text(const platform::SysError& e) {
  return Error(fmt::format("{} (os error {})", e.text, e.code));
}

Result<std::string, Error> running_program() {
  auto& processes = platform::processes();
  if (auto path = processes.image_path(processes.self()))
    return *path;
  return Err<Error>{
      Error("the running program's path cannot be read").with_context("finding this program")};
}

// A leading %NAME% replaced by that variable's value; the text unchanged when it is not set.
std::string expand_leading_variable(std::string_view text) {
  if (text.empty() || text.front() != '%')
    return std::string(text);
  const size_t end = text.find('%', 1);
  if (end == std::string_view::npos)
    return std::string(text);
  const auto value = platform::machine().env(text.substr(1, end - 1));
  if (!value)
    return std::string(text);
  return *value + std::string(text.substr(end + 1));
}

bool application_matches(const std::optional<std::string>& application, std::string_view program) {
  if (!application)
    return false;
  const std::string_view name = trim_both(*application);
  if (name.empty())
    return false;
  const std::string expanded = expand_leading_variable(name);
  if (expanded.empty())
    return false;
  return ascii_iequal(expanded, trim_both(program));
}

struct CountedRule {
  platform::FirewallRule rule;
  BlockingRule blocking;
};

// The enabled block rules of the policy that name this program, in the policy's order.
Result<std::vector<CountedRule>, Error> scan_firewall(
    std::unique_ptr<platform::FirewallPolicy>& policy) {
  auto program = running_program();
  if (!program)
    return Err<Error>{program.error()};
  auto opened = platform::firewall().policy();
  if (!opened) {
    return Err<Error>{
        sys_error_text(opened.error()).with_context("opening Windows Firewall's policy")};
  }
  policy = std::move(*opened);
  auto rules = policy->rules();
  if (!rules)
    return Err<Error>{sys_error_text(rules.error()).with_context("reading its rules")};
  std::vector<CountedRule> out;
  for (const auto& rule : *rules) {
    if (!rule.action || *rule.action != platform::win::kFwActionBlock)
      continue;
    if (!rule.enabled || !*rule.enabled)
      continue;
    if (!application_matches(rule.application, *program))
      continue;
    out.push_back(
        {rule, BlockingRule{rule.name.value_or(""), rule.direction == platform::win::kFwDirOut}});
  }
  return out;
}

}  // namespace

Result<FinishedProcess, Error> run_netsh(const std::vector<std::string>& args) {
  const auto netsh = core::system32_path("netsh.exe");
  std::vector<std::string> all = {"advfirewall", "firewall"};
  all.insert(all.end(), args.begin(), args.end());
  platform::SpawnRequest request;
  request.application = netsh;
  request.command_line = command_line_text(netsh.string(), all);
  auto done = run_to_end(std::move(request));
  if (!done)
    return Err<Error>{sys_error_text(done.error()).with_context("running netsh.exe")};
  return std::move(*done);
}

std::optional<std::string> run_netsh_via_cmd(std::string_view rule_name) {
  const auto cmd = core::system32_path("cmd.exe");
  const std::string raw = fmt::format(
      "/d /c \"\"{}\" 65001 >nul & \"{}\" advfirewall firewall show rule "
      "name=\"{}\" verbose\"",
      core::system32_path("chcp.com").string(), core::system32_path("netsh.exe").string(),
      rule_name);
  platform::SpawnRequest request;
  request.application = cmd;
  request.command_line = quote_command_line_arg(cmd.string()) + " " + raw;
  request.no_window = true;  // CREATE_NO_WINDOW
  auto done = run_to_end(std::move(request));
  if (!done || done->code != 0)
    return std::nullopt;
  return lossy_utf8(done->out);
}

std::optional<std::string> rule_program_from_line(std::string_view line) {
  std::optional<size_t> start;
  if (line.size() >= 3 && is_ascii_letter(line[0]) && line[1] == ':' && line[2] == '\\') {
    start = 0;
  } else {
    for (size_t i = 0; i + 3 < line.size(); ++i) {
      if (is_space_byte(line[i]) && is_ascii_letter(line[i + 1]) && line[i + 2] == ':' &&
          line[i + 3] == '\\') {
        start = i + 1;
        break;
      }
    }
    if (!start) {
      if (const size_t at = line.find(" \\\\"); at != std::string_view::npos)
        start = at + 1;
    }
  }
  if (!start)
    return std::nullopt;
  return std::string(trim_right(line.substr(*start)));
}

std::vector<std::string> rule_programs(std::string_view output) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= output.size()) {
    size_t end = output.find('\n', from);
    if (end == std::string_view::npos)
      end = output.size();
    std::string_view line = output.substr(from, end - from);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (auto program = rule_program_from_line(line))
      out.push_back(std::move(*program));
    from = end + 1;
  }
  return out;
}

bool firewall_rule_present(std::string_view program) {
  const auto output = run_netsh_via_cmd(kFirewallRuleName);
  if (!output)
    return false;
  const std::string needle = state::lower_case(program);
  const std::string text = state::lower_case(*output);
  size_t from = 0;
  while (from <= text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos)
      end = text.size();
    if (trim_right(std::string_view(text).substr(from, end - from)).ends_with(needle))
      return true;
    from = end + 1;
  }
  return false;
}

Result<std::string, Error> delete_firewall_rules(std::string_view program) {
  const std::string p(program);
  std::optional<std::string> programs_folder;
  if (auto local = platform::machine().env("LOCALAPPDATA"); local && is_valid_utf8(*local))
    programs_folder = fmt::format("{}\\Programs", *local);
  for (const char* older : kOlderFirewallRuleNames) {
    const auto output = run_netsh_via_cmd(older);
    if (!output)
      continue;
    for (const auto& rule_program : rule_programs(*output)) {
      const bool ours = path_within(rule_program, p) ||
                        (programs_folder && path_within(rule_program, *programs_folder));
      if (!ours)
        continue;
      // Whether it starts or succeeds does not matter: the rule is only in the way.
      (void)run_netsh({"delete", "rule", fmt::format("name={}", older),
                       fmt::format("program={}", rule_program)});
    }
  }
  auto done = run_netsh(
      {"delete", "rule", fmt::format("name={}", kFirewallRuleName), fmt::format("program={}", p)});
  if (!done)
    return Err<Error>{done.error()};
  if (done->code == 0)
    return fmt::format("Removed the firewall rule \"{}\" for {}.", kFirewallRuleName, p);
  return fmt::format(
      "There was no firewall rule \"{}\" for {} (or removing it takes an administrator).",
      kFirewallRuleName, p);
}

Result<std::string, Error> disallow_direct_access() {
  auto program = running_program();
  if (!program)
    return Err<Error>{program.error()};
  return delete_firewall_rules(*program);
}

Result<std::string, Error> add_firewall_rule() {
  auto program = running_program();
  if (!program)
    return Err<Error>{program.error()};
  const std::string& p = *program;
  (void)delete_firewall_rules(p);
  auto done =
      run_netsh({"add", "rule", fmt::format("name={}", kFirewallRuleName), "dir=in", "action=allow",
                 fmt::format("program={}", p), "enable=yes", "profile=any"});
  if (!done)
    return Err<Error>{done.error()};
  if (done->code == 0)
    return fmt::format("Phones' media may now reach {} (firewall rule \"{}\").", p,
                       kFirewallRuleName);
  return Err<Error>{
      Error(fmt::format("Windows Firewall refused the rule ({}): run this as an administrator",
                        trim_both(lossy_utf8(done->out))))};
}

Result<std::string, Error> fix_firewall() {
  std::unique_ptr<platform::FirewallPolicy> policy;
  auto counted = scan_firewall(policy);
  if (!counted)
    return Err<Error>{counted.error()};
  std::vector<std::string> names;
  std::optional<platform::SysError> failure;
  for (const auto& c : *counted) {
    names.push_back(c.blocking.name);
    if (auto off = policy->set_enabled(c.rule, false); !off)
      failure = off.error();
  }
  if (failure) {
    return Err<Error>{Error(fmt::format(
        "Windows Firewall would not turn off the rule blocking Kestrovan ({} (0x{:08X})): run "
        "this as an administrator",
        failure->text, static_cast<uint32_t>(failure->code)))};
  }
  auto added = add_firewall_rule();
  if (!added)
    return Err<Error>{added.error()};
  if (names.empty())
    return fmt::format("No firewall rule was blocking Kestrovan. {}", *added);
  return fmt::format("Turned off the firewall rule(s) blocking Kestrovan: {}. {}",
                     fmt::join(names, ", "), *added);
}

std::vector<BlockingRule> firewall_blocking_rules() {
  std::unique_ptr<platform::FirewallPolicy> policy;
  auto counted = scan_firewall(policy);
  if (!counted) {
    KLOG_DEBUG(kFirewallTarget, fmt::format("could not read Windows Firewall's rules: {}",
                                            counted.error().joined()));
    return {};
  }
  std::vector<BlockingRule> out;
  for (const auto& c : *counted)
    out.push_back(c.blocking);
  std::stable_partition(out.begin(), out.end(), [](const BlockingRule& r) { return r.outbound; });
  return out;
}

std::string add_rule_command_text(std::string_view program) {
  return fmt::format(
      "advfirewall firewall add rule name=\"{}\" dir=in action=allow program=\"{}\" enable=yes "
      "profile=any",
      kFirewallRuleName, program);
}

std::string delete_rule_command_text(std::string_view program) {
  return fmt::format("advfirewall firewall delete rule name=\"{}\" program=\"{}\"",
                     kFirewallRuleName, program);
}

}  // namespace kestrovan::install
