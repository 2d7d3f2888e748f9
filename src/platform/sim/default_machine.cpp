#include "platform/sim/default_machine.h"

#include <cstdlib>

#include "platform/sim/desktop_state.h"
#include "platform/sim/sim_firewall.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

nlohmann::json default_machine_facts() {
  return {
      {"user", {{"name", kDefaultUser}, {"sid", kDefaultUserSid}}},
      {"identity", {{"elevation", "limited"}, {"admin_member", true}, {"session", 1}}},
      {"computer_name", kDefaultComputer},
      {"console_session", 1},
      {"ui_language", kDefaultUiLanguage},
      {"package", nullptr},
      {"os_version", "10.0.22631"},
      {"dpi_awareness", {"per_monitor_v2", "per_monitor", "system"}},
      {"shell_running", true},
      {"foreground_lock", "open"},
  };
}

std::filesystem::path drive_c(const std::filesystem::path& root) {
  return root / "drive_c";
}

std::filesystem::path profile_dir(const std::filesystem::path& root, const std::string& user) {
  return drive_c(root) / "Users" / user;
}

void ensure_machine(const std::filesystem::path& root) {
  const auto machine_file = root / "machine.json";
  std::error_code ec;
  if (std::filesystem::exists(machine_file, ec))
    return;
  RootLock lock(root);
  if (std::filesystem::exists(machine_file, ec))
    return;
  const auto facts = default_machine_facts();
  const auto profile = profile_dir(root, facts["user"]["name"].get<std::string>());
  const auto c = drive_c(root);
  for (const auto& dir : {
           profile / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs",
           profile / "AppData/Local/Programs",
           profile / "AppData/Local/Temp",
           c / "Program Files",
           c / "ProgramData/Microsoft/Windows/Start Menu/Programs",
           c / "Windows/System32",
       }) {
    std::filesystem::create_directories(dir, ec);
  }
  // The desktop: one monitor, the shell's windows, and the phantom explorer.exe that owns them.
  const auto monitors = default_monitor_layout();
  write_json_file(root / "desktop" / "monitors.json", to_json(monitors));
  write_json_file(root / "desktop" / "windows.json", to_json(default_desktop(monitors)));
  if (!std::filesystem::exists(root / "processes.json", ec)) {
    write_json_file(root / "processes.json", {{"phantoms",
                                               {{{"pid", kShellPid},
                                                 {"exe", "explorer.exe"},
                                                 {"path", "C:\\Windows\\explorer.exe"},
                                                 {"parent", 0},
                                                 {"session", 1}}}}});
  }
  // The tool personas of System32, when the folder holding kestrovan-sim is named.
  if (const char* tools = std::getenv("KESTROVAN_SIM_TOOLS"); tools && *tools) {
    const auto tool = std::filesystem::path(tools) / "kestrovan-sim";
    if (std::filesystem::exists(tool, ec))
      install_tool_personas(root, tool);
  }
  write_json_file(machine_file, facts);
}

}  // namespace kestrovan::platform::sim
