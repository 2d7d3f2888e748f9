#include "platform/sim/sim_machine.h"

#include <sched.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdlib>

#include "base/ascii.h"
#include "platform/sim/default_machine.h"
#include "platform/sim/windows_paths.h"

namespace kestrovan::platform::sim {
namespace {

template <class T>
T fact(const nlohmann::json& facts, const char* key, T fallback) {
  auto it = facts.find(key);
  if (it == facts.end() || it->is_null())
    return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace

SimMachine::SimMachine(std::filesystem::path root)
    : root_(std::move(root)), facts_(root_ / "machine.json") {}

Outcome<std::filesystem::path> SimMachine::known_folder(KnownFolder id) {
  const auto c = drive_c(root_);
  const auto profile = profile_dir(root_, user().name);
  switch (id) {
    case KnownFolder::RoamingAppData:
      return profile / "AppData" / "Roaming";
    case KnownFolder::LocalAppData:
      return profile / "AppData" / "Local";
    case KnownFolder::UserPrograms:
      return profile / "AppData" / "Local" / "Programs";
    case KnownFolder::Profile:
      return profile;
    case KnownFolder::ProgramFiles:
      return c / "Program Files";
    case KnownFolder::ProgramData:
      return c / "ProgramData";
    case KnownFolder::Windows:
      return c / "Windows";
    case KnownFolder::System:
      return c / "Windows" / "System32";
    case KnownFolder::StartMenuPrograms:
      return profile / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs";
    case KnownFolder::CommonStartMenuPrograms:
      return c / "ProgramData/Microsoft/Windows/Start Menu/Programs";
  }
  return sys_error(win::kFileNotFound, "The system cannot find the file specified.");
}

std::filesystem::path SimMachine::temp_dir() {
  std::filesystem::path dir;
  if (auto tmp = env("TMP"); tmp && !tmp->empty()) {
    dir = *tmp;
  } else if (auto temp = env("TEMP"); temp && !temp->empty()) {
    dir = *temp;
  } else {
    dir = profile_dir(root_, user().name) / "AppData" / "Local" / "Temp";
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::optional<std::string> SimMachine::env(std::string_view name) {
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str()))
    return std::string(value);
  struct Fallback {
    const char* name;
    KnownFolder folder;
  };
  static constexpr Fallback kFallbacks[] = {
      {"SystemRoot", KnownFolder::Windows},        {"ProgramFiles", KnownFolder::ProgramFiles},
      {"ProgramData", KnownFolder::ProgramData},   {"APPDATA", KnownFolder::RoamingAppData},
      {"LOCALAPPDATA", KnownFolder::LocalAppData}, {"USERPROFILE", KnownFolder::Profile},
  };
  for (const auto& f : kFallbacks) {
    if (ascii_iequal(name, f.name)) {
      auto folder = known_folder(f.folder);
      if (folder)
        return folder->string();
    }
  }
  return std::nullopt;
}

uint16_t SimMachine::ui_language() {
  return fact<uint16_t>(facts_.get(), "ui_language", kDefaultUiLanguage);
}

Outcome<std::string> SimMachine::package_full_name() {
  auto name = fact<std::string>(facts_.get(), "package", "");
  if (name.empty())
    return sys_error(win::kNoPackage, "The process has no package identity.");
  return name;
}

std::string SimMachine::os_version() {
  return fact<std::string>(facts_.get(), "os_version", "10.0.22631");
}

MachineUser SimMachine::user() {
  auto facts = facts_.get();
  MachineUser u{kDefaultUser, kDefaultUserSid};
  if (auto it = facts.find("user"); it != facts.end() && it->is_object()) {
    u.name = fact<std::string>(*it, "name", u.name);
    u.sid = fact<std::string>(*it, "sid", u.sid);
  }
  return u;
}

std::string SimMachine::computer_name() {
  return fact<std::string>(facts_.get(), "computer_name", kDefaultComputer);
}

std::string SimMachine::cpu_brand() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000004u)
    return "";
  std::string brand;
  for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
    __cpuid(leaf, a, b, c, d);
    for (unsigned reg : {a, b, c, d}) {
      for (int i = 0; i < 4; ++i)
        brand.push_back(static_cast<char>((reg >> (8 * i)) & 0xff));
    }
  }
  return brand;
#else
  return "";
#endif
}

uint32_t SimMachine::logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0)
    return 1;
  return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
}

bool SimMachine::set_dpi_awareness(DpiAwareness level) {
  static constexpr const char* kNames[] = {"per_monitor_v2", "per_monitor", "system"};
  auto facts = facts_.get();
  auto it = facts.find("dpi_awareness");
  if (it == facts.end() || !it->is_array())
    return true;
  const char* wanted = kNames[static_cast<int>(level)];
  return std::any_of(it->begin(), it->end(),
                     [&](const nlohmann::json& v) { return v.is_string() && v == wanted; });
}

// A Windows path names a file of the drive it is on; anything else is a path of this build's files.
std::optional<std::string> SimMachine::final_path(std::string_view path) {
  const auto drive = drive_c(root_);
  const std::filesystem::path host = machine_file_of(drive, path);
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(host, ec);
  if (ec || !canonical.is_absolute())
    return std::nullopt;
  return windows_path_of(drive, canonical);
}

std::filesystem::path SimMachine::host_path(std::string_view path) {
  return machine_file_of(drive_c(root_), path);
}

std::string SimMachine::windows_path(const std::filesystem::path& file) {
  if (!file.is_absolute())
    return file.string();
  return windows_path_of(drive_c(root_), file);
}

}  // namespace kestrovan::platform::sim
