#include "platform/sim/sim_firewall.h"

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "platform/services.h"
#include "platform/sim/faults.h"
#include "platform/sim/state_file.h"
#include "platform/task_scheduler.h"

namespace kestrovan::platform::sim {
namespace {

using json = nlohmann::json;

constexpr char kElevationNeeded[] =
    "The requested operation requires elevation (Run as administrator).\r\n\r\n";
constexpr char kNoRuleMatches[] = "No rules match the specified criteria.\r\n\r\n";

bool persona_elevated() {
  auto facts = tokens().self_facts();
  return facts && (facts->elevation == Elevation::Full || facts->local_system);
}

std::optional<SysError> firewall_fault(const std::filesystem::path& root,
                                       std::string_view point,
                                       const FaultFacts& facts) {
  if (!faults_may_be_armed(root))
    return std::nullopt;
  auto fault = take_fault(root, point, facts);
  if (!fault || !fault->error)
    return std::nullopt;
  return SysError{*fault->error, "The simulated firewall call failed."};
}

FirewallRule rule_of(uint32_t id, const json& r) {
  FirewallRule rule;
  rule.id = id;
  if (r.contains("name") && r["name"].is_string())
    rule.name = r["name"].get<std::string>();
  if (r.contains("action") && r["action"].is_string())
    rule.action = r["action"] == "block" ? win::kFwActionBlock : win::kFwActionAllow;
  if (r.contains("enabled") && r["enabled"].is_boolean())
    rule.enabled = r["enabled"].get<bool>();
  if (r.contains("program") && r["program"].is_string())
    rule.application = r["program"].get<std::string>();
  if (r.contains("direction") && r["direction"].is_string())
    rule.direction = r["direction"] == "out" ? win::kFwDirOut : win::kFwDirIn;
  return rule;
}

class SimFirewallPolicy final : public FirewallPolicy {
 public:
  explicit SimFirewallPolicy(std::filesystem::path root) : root_(std::move(root)) {}

  Outcome<std::vector<FirewallRule>> rules() override {
    const auto read = read_json_file_checked(root_ / kFirewallFile);
    if (!read.error.empty() || (read.value && !read.value->is_object()))
      return sys_error(static_cast<int32_t>(0x80004005), "Unspecified error");
    std::vector<FirewallRule> out;
    if (!read.value)
      return out;
    const auto it = read.value->find("rules");
    if (it == read.value->end() || !it->is_array())
      return out;
    uint32_t id = 0;
    for (const auto& r : *it) {
      if (r.is_object())
        out.push_back(rule_of(id, r));
      ++id;
    }
    return out;
  }

  Outcome<> set_enabled(const FirewallRule& rule, bool enabled) override {
    if (auto fault = firewall_fault(root_, "firewall.disable", {{"rule", rule.name.value_or("")}}))
      return Err<SysError>{*fault};
    if (!persona_elevated())
      return sys_error(static_cast<int32_t>(0x80070005), "Access is denied.");
    bool found = false;
    change_json_object(root_, kFirewallFile, [&](json& file) {
      auto& rules = file["rules"];
      if (!rules.is_array() || rule.id >= rules.size())
        return;
      auto& r = rules[rule.id];
      if (!r.is_object() || r.value("name", "") != rule.name.value_or(""))
        return;
      r["enabled"] = enabled;
      found = true;
    });
    if (!found)
      return sys_error(static_cast<int32_t>(0x80070490), "Element not found.");
    return Ok{};
  }

 private:
  const std::filesystem::path root_;
};

// ---- netsh ----

// "key=value" arguments after the verb, keys in lower case.
std::vector<std::pair<std::string, std::string>> netsh_pairs(const std::vector<std::string>& args,
                                                             size_t from,
                                                             bool& verbose) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = from; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    if (eq == std::string::npos) {
      if (ascii_iequal(args[i], "verbose"))
        verbose = true;
      continue;
    }
    out.emplace_back(ascii_lower(args[i].substr(0, eq)), args[i].substr(eq + 1));
  }
  return out;
}

std::optional<std::string> pair_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key)
      return v;
  return std::nullopt;
}

std::string path_key(std::string_view path) {
  std::string out = ascii_lower(path);
  for (auto& c : out)
    if (c == '/')
      c = '\\';
  return out;
}

std::string padded(std::string_view label) {
  std::string out(label);
  out.resize(38, ' ');
  return out;
}

std::string shown_rule(const json& r) {
  auto line = [](std::string_view label, std::string_view value) {
    return padded(label) + std::string(value) + "\r\n";
  };
  std::string out =
      "\r\n" + line("Rule Name:", r.value("name", "")) + std::string(70, '-') + "\r\n";
  out += line("Enabled:", r.value("enabled", true) ? "Yes" : "No");
  out += line("Direction:", r.value("direction", "in") == "out" ? "Out" : "In");
  out += line("Profiles:", "Domain,Private,Public");
  out += line("Grouping:", "");
  out += line("LocalIP:", "Any");
  out += line("RemoteIP:", "Any");
  out += line("Protocol:", "Any");
  out += line("Edge traversal:", "No");
  if (r.contains("program") && r["program"].is_string())
    out += line("Program:", r["program"].get<std::string>());
  out += line("InterfaceTypes:", "Any");
  out += line("Security:", "NotRequired");
  out += line("Rule source:", "Local Setting");
  out += line("Action:", r.value("action", "allow") == "block" ? "Block" : "Allow");
  return out;
}

void log_tool(const std::filesystem::path& root,
              std::string_view tool,
              const std::vector<std::string>& args) {
  json line = {{"tool", std::string(tool)}, {"args", args}};
  std::ofstream(root / "tools.log", std::ios::app) << line.dump() << "\n";
}

ToolAnswer netsh(const std::filesystem::path& root, const std::vector<std::string>& args) {
  if (args.size() < 4 || !ascii_iequal(args[0], "advfirewall") ||
      !ascii_iequal(args[1], "firewall") || !ascii_iequal(args[3], "rule")) {
    log_tool(root, "netsh.exe", args);
    return {1, "The following command was not found: " + (args.empty() ? "" : args[0]) + ".\r\n"};
  }
  const std::string verb = ascii_lower(args[2]);
  bool verbose = false;
  const auto pairs = netsh_pairs(args, 4, verbose);
  const auto name = pair_value(pairs, "name");
  const auto program = pair_value(pairs, "program");
  if (!name)
    return {1, "A specified value is not valid.\r\n\r\n"};
  if (verb == "show") {
    std::string out;
    if (auto file = read_json_file(root / kFirewallFile);
        file && file->contains("rules") && (*file)["rules"].is_array()) {
      for (const auto& r : (*file)["rules"])
        if (r.is_object() && ascii_iequal(r.value("name", ""), *name))
          out += shown_rule(r);
    }
    if (out.empty())
      return {1, kNoRuleMatches};
    return {0, out + "Ok.\r\n\r\n"};
  }
  if (verb != "add" && verb != "delete") {
    log_tool(root, "netsh.exe", args);
    return {1, "The following command was not found: " + verb + ".\r\n"};
  }
  if (auto fault = firewall_fault(root, "firewall.netsh", {{"verb", verb}, {"name", *name}}))
    return {1, fault->text + "\r\n"};
  if (!persona_elevated())
    return {1, kElevationNeeded};
  if (verb == "add") {
    json rule = {
        {"name", *name},
        {"direction", ascii_iequal(pair_value(pairs, "dir").value_or("in"), "out") ? "out" : "in"},
        {"action",
         ascii_iequal(pair_value(pairs, "action").value_or("allow"), "block") ? "block" : "allow"},
        {"enabled", !ascii_iequal(pair_value(pairs, "enable").value_or("yes"), "no")},
        {"protocol", "any"},
        {"profiles", pair_value(pairs, "profile").value_or("any")}};
    if (program)
      rule["program"] = *program;
    change_json_object(root, kFirewallFile, [&](json& file) {
      auto& rules = file["rules"];
      if (!rules.is_array())
        rules = json::array();
      rules.push_back(rule);
    });
    return {0, "Ok.\r\n\r\n"};
  }
  size_t deleted = 0;
  change_json_object(root, kFirewallFile, [&](json& file) {
    auto& rules = file["rules"];
    if (!rules.is_array())
      return;
    json kept = json::array();
    for (auto& r : rules) {
      const bool match = r.is_object() && ascii_iequal(r.value("name", ""), *name) &&
                         (!program || path_key(r.value("program", "")) == path_key(*program));
      if (match)
        ++deleted;
      else
        kept.push_back(r);
    }
    rules = std::move(kept);
  });
  if (deleted == 0)
    return {1, kNoRuleMatches};
  return {0, "\r\nDeleted " + std::to_string(deleted) + " rule(s).\r\nOk.\r\n\r\n"};
}

// ---- cmd ----

// The words of one command: quotes group and are removed.
std::vector<std::string> cmd_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any)
        out.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any)
    out.push_back(word);
  return out;
}

std::string file_name_lower(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

ToolAnswer cmd(const std::filesystem::path& root,
               const std::vector<std::string>& args,
               const std::optional<std::string>& raw) {
  // The text after "/d /c" (or "/c"), as written.
  std::string line;
  if (raw) {
    line = *raw;
    // The program's own name comes first.
    size_t at = 0;
    if (!line.empty() && line[0] == '"')
      at = line.find('"', 1) == std::string::npos ? line.size() : line.find('"', 1) + 1;
    else
      at = std::min(line.find(' '), line.size());
    line = line.substr(at);
  } else {
    for (const auto& a : args)
      line += " " + a;
  }
  auto skip_space = [&] {
    const size_t i = line.find_first_not_of(" \t");
    line = i == std::string::npos ? "" : line.substr(i);
  };
  skip_space();
  bool run = false;
  while (line.size() >= 2 && line[0] == '/') {
    const std::string sw = ascii_lower(line.substr(0, 2));
    line = line.substr(2);
    skip_space();
    if (sw == "/c") {
      run = true;
      break;
    }
  }
  if (!run) {
    log_tool(root, "cmd.exe", args);
    return {1, ""};
  }
  // More than two quotes: the first and the last go (cmd's rule without /s).
  if (!line.empty() && line.front() == '"') {
    const size_t last = line.rfind('"');
    if (last > 0)
      line = line.substr(1, last - 1) + line.substr(last + 1);
  }
  ToolAnswer answer;
  std::string pending;
  bool quoted = false;
  std::vector<std::string> commands;
  for (const char c : line) {
    if (c == '"')
      quoted = !quoted;
    if (c == '&' && !quoted) {
      commands.push_back(pending);
      pending.clear();
      continue;
    }
    pending += c;
  }
  commands.push_back(pending);
  for (const auto& command : commands) {
    auto words = cmd_words(command);
    bool to_nul = false;
    std::vector<std::string> kept;
    for (const auto& w : words) {
      if (ascii_iequal(w, ">nul") || ascii_iequal(w, "2>nul") || ascii_iequal(w, "1>nul"))
        to_nul = true;
      else
        kept.push_back(w);
    }
    if (kept.empty())
      continue;
    const std::string tool = file_name_lower(kept[0]);
    const std::vector<std::string> rest(kept.begin() + 1, kept.end());
    ToolAnswer one;
    if (tool == "chcp.com" || tool == "chcp" || tool == "netsh.exe" || tool == "netsh") {
      one = run_tool_persona(root, tool.starts_with("chcp") ? "chcp.com" : "netsh.exe", rest,
                             std::nullopt);
    } else {
      log_tool(root, "cmd.exe", kept);
      one = {1, "'" + kept[0] + "' is not recognized as an internal or external command,\r\n"};
    }
    if (!to_nul)
      answer.out += one.out;
    answer.code = one.code;
  }
  return answer;
}

ToolAnswer schtasks(const std::filesystem::path& root, const std::vector<std::string>& args) {
  if (args.size() != 4 || !ascii_iequal(args[0], "/delete") || !ascii_iequal(args[1], "/tn") ||
      !ascii_iequal(args[3], "/f")) {
    log_tool(root, "schtasks.exe", args);
    return {1, "ERROR: Invalid syntax.\r\n"};
  }
  if (!persona_elevated())
    return {1, "ERROR: Access is denied.\r\n"};
  auto removed = task_scheduler().remove(args[2]);
  if (!removed)
    return {1, "ERROR: " + removed.error().text + "\r\n"};
  return {0, "SUCCESS: The scheduled task \"" + args[2] + "\" was successfully deleted.\r\n"};
}

}  // namespace

Outcome<std::unique_ptr<FirewallPolicy>> SimFirewall::policy() {
  return std::unique_ptr<FirewallPolicy>(std::make_unique<SimFirewallPolicy>(root_));
}

ToolAnswer run_tool_persona(const std::filesystem::path& root,
                            std::string_view tool,
                            const std::vector<std::string>& args,
                            const std::optional<std::string>& raw) {
  const std::string name = ascii_lower(tool);
  if (name == "netsh.exe")
    return netsh(root, args);
  if (name == "cmd.exe")
    return cmd(root, args, raw);
  if (name == "chcp.com")
    return {0, "Active code page: " + (args.empty() ? std::string("437") : args[0]) + "\r\n"};
  if (name == "schtasks.exe")
    return schtasks(root, args);
  log_tool(root, tool, args);
  return {1, ""};
}

void install_tool_personas(const std::filesystem::path& root,
                           const std::filesystem::path& sim_tool) {
  const auto system32 = root / "drive_c" / "Windows" / "System32";
  std::filesystem::create_directories(system32);
  for (const char* tool : {"cmd.exe", "netsh.exe", "chcp.com", "schtasks.exe"}) {
    const auto path = system32 / tool;
    std::ofstream(path, std::ios::trunc)
        << "#!/bin/sh\nexec '" << sim_tool.string() << "' persona " << tool << " \"$@\"\n";
    ::chmod(path.c_str(), 0755);
  }
}

}  // namespace kestrovan::platform::sim
