#include "state/config_paths.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "platform/tokens.h"
#include "state/text_rules.h"

namespace kestrovan::state {
namespace fs = std::filesystem;
namespace {

constexpr char kApplication[] = "Kestrovan";

class EnvironmentPathFacts final : public PathFacts {
 public:
  std::optional<fs::path> roaming_app_data() const override { return env("APPDATA"); }
  std::optional<fs::path> local_app_data() const override { return env("LOCALAPPDATA"); }
  std::optional<fs::path> program_data() const override { return env("ProgramData"); }
  std::optional<std::string> user_sid() const override { return std::nullopt; }

 private:
  static std::optional<fs::path> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
      return std::nullopt;
    return fs::path(value);
  }
};

class PlatformPathFacts final : public PathFacts {
 public:
  std::optional<fs::path> roaming_app_data() const override {
    return folder(platform::KnownFolder::RoamingAppData);
  }
  std::optional<fs::path> local_app_data() const override {
    return folder(platform::KnownFolder::LocalAppData);
  }
  std::optional<fs::path> program_data() const override {
    return folder(platform::KnownFolder::ProgramData);
  }
  std::optional<std::string> user_sid() const override {
    auto facts = platform::tokens().self_facts();
    if (!facts.ok() || facts.value().user_sid.empty())
      return std::nullopt;
    return facts.value().user_sid;
  }

 private:
  static std::optional<fs::path> folder(platform::KnownFolder id) {
    auto path = platform::machine().known_folder(id);
    if (!path.ok())
      return std::nullopt;
    return path.value();
  }
};

std::mutex g_facts_mutex;
std::unique_ptr<PathFacts> g_facts;  // guarded by g_facts_mutex; null means the default

}  // namespace

const PathFacts& path_facts() {
  static const EnvironmentPathFacts kDefault;
  std::lock_guard lock(g_facts_mutex);
  return g_facts ? *g_facts : static_cast<const PathFacts&>(kDefault);
}

std::unique_ptr<PathFacts> install_path_facts(std::unique_ptr<PathFacts> facts) {
  std::lock_guard lock(g_facts_mutex);
  std::swap(g_facts, facts);
  return facts;
}

std::unique_ptr<PathFacts> make_platform_path_facts() {
  return std::make_unique<PlatformPathFacts>();
}

Error task_scheduler_panic_error(std::exception_ptr) {
  return Error("the Task Scheduler thread panicked");
}

UserFolders user_folders(std::string_view organisation, std::string_view application) {
  auto project = [&](const std::optional<fs::path>& base,
                     const char* leaf) -> std::optional<fs::path> {
    if (!base)
      return std::nullopt;
    fs::path p = *base;
    if (!organisation.empty())
      p /= organisation;
    return p / application / leaf;
  };
  const PathFacts& facts = path_facts();
  auto roaming = facts.roaming_app_data();
  auto local = facts.local_app_data();
  return {project(roaming, "config"), project(roaming, "data"), project(local, "data"),
          project(local, "cache"), project(local, "config")};
}

UserFolders kestrovan_user_folders() {
  return user_folders("", kApplication);
}

UserFolders legacy_user_folders() {
  return user_folders("morvex", "Corvalith");
}

std::string to_windows_path(const fs::path& path) {
  std::string text = utf8_lossy(path.string());
  for (char& c : text) {
    if (c == '/')
      c = '\\';
  }
  while (!text.empty() && text.back() == '\\')
    text.pop_back();
  return lower_case(text);
}

bool is_strictly_inside(const fs::path& path, const fs::path& folder) {
  std::string p = to_windows_path(path);
  std::string f = to_windows_path(folder);
  return p.size() > f.size() && p.starts_with(f) && p[f.size()] == '\\';
}

std::optional<fs::path> program_data_kestrovan() {
  auto program_data = path_facts().program_data();
  if (!program_data)
    return std::nullopt;
  return *program_data / kApplication;
}

fs::path protected_state_dir() {
  auto folder = program_data_kestrovan();
  if (!folder)
    throw Error("finding ProgramData");
  auto sid = path_facts().user_sid();
  if (!sid)
    throw Error("reading the token's user");
  return *folder / *sid;
}

fs::path streamer_json_path() {
  auto roaming = path_facts().roaming_app_data();
  if (!roaming)
    return "streamer.json";
  return *roaming / kApplication / "config" / "streamer.json";
}

fs::path check_protected_config_path(const fs::path& protected_dir,
                                     std::string_view label,
                                     const std::optional<fs::path>& given,
                                     std::string_view file_name) {
  fs::path expected = protected_dir / file_name;
  if (!given || to_windows_path(*given) == to_windows_path(expected))
    return expected;
  throw Error::format(
      "running with administrator rights, Kestrovan reads its {} only from {} (only administrators "
      "can change "
      "it); {} is not used",
      label, expected.string(), given->string());
}

ConfigPaths resolve_config_paths(const std::optional<fs::path>& protected_dir,
                                 const std::optional<fs::path>& config,
                                 const std::optional<fs::path>& settings) {
  ConfigPaths out;
  if (protected_dir) {
    out.pairing_file =
        check_protected_config_path(*protected_dir, "pairing (--config)", config, "streamer.json");
    out.settings_file = check_protected_config_path(*protected_dir, "settings (--settings)",
                                                    settings, "streamer.toml");
    return out;
  }
  out.pairing_file = config ? *config : streamer_json_path();
  out.settings_file = settings ? *settings : sibling_of(out.pairing_file, "streamer.toml");
  return out;
}

StartupRunLevel decide_run_level(bool elevated,
                                 bool protected_flag,
                                 const std::function<bool(const fs::path&)>& pairing_readable) {
  if (protected_flag)
    return StartupRunLevel::ProtectedByFlag;
  if (!elevated)
    return StartupRunLevel::Ordinary;
  fs::path folder;
  try {
    folder = protected_state_dir();
  } catch (const Error&) {
    return StartupRunLevel::Refused;
  }
  return pairing_readable(folder / "streamer.json") ? StartupRunLevel::Protected
                                                    : StartupRunLevel::Refused;
}

StartupRunLevel decide_run_level(bool elevated, bool protected_flag) {
  return decide_run_level(elevated, protected_flag, [](const fs::path& pairing) {
    auto facts = platform::files().facts(pairing);
    return facts.ok() && facts.value().exists;
  });
}

fs::path sibling_of(const fs::path& pairing_file, std::string_view name) {
  return pairing_file.parent_path() / name;
}

fs::path managed_json_path(const fs::path& pairing_file) {
  return sibling_of(pairing_file, "managed.json");
}
fs::path codec_choice_path(const fs::path& pairing_file) {
  return sibling_of(pairing_file, "codec-choice.json");
}
fs::path pairing_now_path(const fs::path& pairing_file) {
  return sibling_of(pairing_file, "pairing-now.json");
}
fs::path games_json_path(const fs::path& pairing_file) {
  return sibling_of(pairing_file, "games.json");
}
fs::path pin_folder(const fs::path& pairing_file) {
  return sibling_of(pairing_file, "direct");
}

void remove_pairing_bound_files(const fs::path& pairing_file) {
  const fs::path direct = pin_folder(pairing_file);
  for (const fs::path& path : {pairing_now_path(pairing_file), managed_json_path(pairing_file),
                               direct / "pin_phones.json", direct / "pin_attempts.json"}) {
    auto removed = platform::files().remove(path);
    if (!removed.ok() && removed.error().code != platform::win::kFileNotFound &&
        removed.error().code != platform::win::kPathNotFound) {
      throw Error(removed.error().text).with_context(fmt::format("removing {}", path.string()));
    }
  }
}

}  // namespace kestrovan::state
