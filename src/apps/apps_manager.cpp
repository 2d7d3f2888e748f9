#include "apps/apps_manager.h"

#include <algorithm>
#include <iterator>

#include "apps/app_icons.h"
#include "apps/app_matcher.h"
#include "apps/path_texts.h"
#include "apps/program_paths.h"
#include "base/ascii.h"
#include "core/console_programs.h"
#include "platform/pe_image.h"
#include "platform/window_queries.h"
#include "state/path_text_helpers.h"

namespace kestrovan::apps {
namespace {

// The Windows character subsystem.
constexpr uint16_t kConsoleSubsystem = 3;
// A listed window can be asked for by its app for 600 s after its last listing.
constexpr auto kListedWindowLife = std::chrono::seconds(599);

state::AppSpec spec_of_registered(const protocol::RegisteredApp& app) {
  state::AppSpec spec;
  spec.name = app.name;
  spec.command = app.command;
  spec.args = app.args;
  spec.match_exe = app.match_exe;
  spec.match_title = app.match_title;
  spec.resize = app.resize;
  if (app.launch_timeout_secs)
    spec.launch_timeout_secs = *app.launch_timeout_secs;
  spec.registered_id = static_cast<uint64_t>(app.id);
  return spec;
}

state::CloseOnDisconnect close_rule_of(protocol::CloseRule rule) {
  switch (rule) {
    case protocol::CloseRule::Never:
      return state::CloseOnDisconnect::Never;
    case protocol::CloseRule::Always:
      return state::CloseOnDisconnect::Always;
    case protocol::CloseRule::Launched:
      break;
  }
  return state::CloseOnDisconnect::Launched;
}

std::optional<int64_t> registered_of(const state::AppSpec& spec) {
  if (!spec.registered_id)
    return std::nullopt;
  return static_cast<int64_t>(*spec.registered_id);
}

}  // namespace

AppsManagerOps system_apps_manager_ops() {
  AppsManagerOps ops;
  ops.process_identity = [](uint32_t pid) { return process_app_user_model_id(pid); };
  // The tray's foreground record is not part of this program yet: no history.
  ops.foreground_history = [] { return std::vector<ForegroundEntry>{}; };
  ops.program_path = [](std::string_view command) -> std::optional<std::string> {
    auto path = resolve_program_path(program_command(state::expand_percent_vars(command)).program);
    if (!path)
      return std::nullopt;
    return path->string();
  };
  ops.pe_subsystem = [](std::string_view path) -> std::optional<uint16_t> {
    const auto file = platform::open_file_source(std::filesystem::path(std::string(path)));
    if (!file)
      return std::nullopt;
    const auto image = platform::PeImage::read(*file);
    if (!image)
      return std::nullopt;
    return image->subsystem();
  };
  ops.recognise_powershell = [](std::string_view path, std::span<const std::string> args) {
    return core::recognise_powershell_command(path, args);
  };
  ops.is_live_console_window = [](WindowId w) { return platform::is_console_window(w); };
  ops.now = [] { return std::chrono::steady_clock::now(); };
  return ops;
}

AppsManager::AppsManager(state::AppsSettings settings, AppsManagerOps ops)
    : ops_(std::move(ops)), settings_value_(std::move(settings)) {
  if (ops_.foreground_history)
    ops_.foreground_history();
}

std::shared_ptr<AppsManager> apps_manager_new(state::AppsSettings settings) {
  return std::make_shared<AppsManager>(std::move(settings), system_apps_manager_ops());
}

bool AppsManager::apply_apps_settings(const protocol::ManagedConfig& config) {
  std::unique_lock lock(settings_);
  if (!config.open_windows || !config.apps.empty()) {
    state::AppsSettings next;
    next.list.reserve(config.apps.size());
    for (const auto& app : config.apps)
      next.list.push_back(spec_of_registered(app));
    next.close_grace_secs = config.policy.close_grace_secs;
    next.reconnect_wait_secs = config.policy.reconnect_wait_secs;
    next.close_on_disconnect = close_rule_of(config.policy.close_on_disconnect);
    next.launch_timeout_secs = settings_value_.launch_timeout_secs;
    // AppsSettings compares every field above, optional ones included.
    const bool same = next == settings_value_ && listed_apps_only_;
    std::lock_guard clip(clipboard_);
    const bool clipboard_changed = clipboard_override_ != config.policy.clipboard;
    settings_value_ = std::move(next);
    listed_apps_only_ = !config.open_windows;
    clipboard_override_ = config.policy.clipboard;
    return !same || clipboard_changed;
  }
  const bool changed = listed_apps_only_;
  listed_apps_only_ = false;
  std::lock_guard clip(clipboard_);
  clipboard_override_.reset();
  return changed;
}

state::AppsSettings AppsManager::apps_settings_snapshot() const {
  std::shared_lock lock(settings_);
  return settings_value_;
}

uint64_t AppsManager::wait_duration_secs() const {
  std::shared_lock lock(settings_);
  return settings_value_.close_grace_secs;
}

uint64_t AppsManager::app_launch_timeout(std::optional<uint64_t> own) const {
  if (own)
    return *own;
  std::shared_lock lock(settings_);
  return settings_value_.launch_timeout_secs;
}

state::ClipboardSettings AppsManager::effective_clipboard(state::ClipboardSettings local) const {
  std::lock_guard lock(clipboard_);
  if (clipboard_override_)
    local.enabled = *clipboard_override_;
  return local;
}

bool AppsManager::listed_apps_only() const {
  std::shared_lock lock(settings_);
  return listed_apps_only_;
}

void AppsManager::register_session(const protocol::Uuid& session, uint64_t app_value) {
  std::lock_guard lock(registrations_);
  registered_[session] = app_value;
}

void AppsManager::drop_registration(const protocol::Uuid& session) {
  std::lock_guard lock(registrations_);
  registered_.erase(session);
}

std::vector<uint64_t> AppsManager::map_values() const {
  std::lock_guard lock(registrations_);
  std::vector<uint64_t> values;
  values.reserve(registered_.size());
  for (const auto& [session, value] : registered_)
    values.push_back(value);
  return values;
}

std::vector<uint64_t> AppsManager::map_values_except(const protocol::Uuid& except) const {
  std::lock_guard lock(registrations_);
  std::vector<uint64_t> values;
  for (const auto& [session, value] : registered_) {
    if (session != except)
      values.push_back(value);
  }
  return values;
}

void AppsManager::set_window_app_name(uint64_t app_value, std::string name) {
  std::lock_guard lock(bookkeeping_);
  window_app_names_[app_value] = std::move(name);
}

void AppsManager::move_window_app_name(uint64_t from, uint64_t to) {
  std::lock_guard lock(bookkeeping_);
  auto node = window_app_names_.extract(from);
  if (!node)
    return;
  node.key() = to;
  window_app_names_.insert_or_assign(to, std::move(node.mapped()));
}

void AppsManager::push_started_process(std::unique_ptr<platform::Child> child) {
  std::lock_guard lock(bookkeeping_);
  started_.push_back(std::move(child));
}

size_t AppsManager::release_ended_processes(std::span<const uint32_t> ending,
                                            std::chrono::milliseconds grace) {
  std::vector<std::unique_ptr<platform::Child>> ended;
  if (!ending.empty() && grace.count() > 0) {
    // Those told to end are waited for outside the lock, then put back when they still run.
    std::vector<std::unique_ptr<platform::Child>> awaited;
    {
      std::lock_guard lock(bookkeeping_);
      auto others = std::stable_partition(started_.begin(), started_.end(), [&](auto& child) {
        return std::find(ending.begin(), ending.end(), child->pid()) == ending.end();
      });
      std::move(others, started_.end(), std::back_inserter(awaited));
      started_.erase(others, started_.end());
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& child : awaited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      (void)child->wait(std::max(left, std::chrono::milliseconds(0)));
    }
    std::lock_guard lock(bookkeeping_);
    std::move(awaited.begin(), awaited.end(), std::back_inserter(started_));
  }
  {
    std::lock_guard lock(bookkeeping_);
    auto keep = std::stable_partition(started_.begin(), started_.end(), [](auto& child) {
      const auto done = child->wait(std::chrono::milliseconds(0));
      return !(done && done.value().has_value());
    });
    std::move(keep, started_.end(), std::back_inserter(ended));
    started_.erase(keep, started_.end());
  }
  return ended.size();  // the handles close here, outside the lock
}

size_t AppsManager::started_process_count() const {
  std::lock_guard lock(bookkeeping_);
  return started_.size();
}

std::map<uint64_t, std::string> AppsManager::window_app_names_snapshot() const {
  std::lock_guard lock(bookkeeping_);
  return window_app_names_;
}

bool AppsManager::is_console_program_cached(const state::AppSpec& spec) {
  {
    std::lock_guard lock(console_);
    if (const auto it = console_cache_.find(spec.command); it != console_cache_.end())
      return it->second;
  }
  const auto path = ops_.program_path(spec.command);
  const auto subsystem = path ? ops_.pe_subsystem(*path) : std::nullopt;
  if (!subsystem)
    return false;  // unreadable: not console, and asked again next time
  const bool console = *subsystem == kConsoleSubsystem;
  std::lock_guard lock(console_);
  console_cache_.emplace(spec.command, console);
  return console;
}

ConsoleKind AppsManager::app_console_kind(const state::AppSpec& spec) {
  if (!is_console_program_cached(spec))
    return 0;
  std::string path = ops_.program_path(spec.command).value_or(spec.command);
  for (char& c : path)
    c = ascii_lower(c);
  return ops_.recognise_powershell(path, spec.args) ? 2 : 1;
}

bool AppsManager::app_accepts_window(const state::AppSpec& spec,
                                     const protocol::AppInfo& window,
                                     const std::map<uint64_t, std::string>& names) {
  if (const auto it = names.find(window.id); it != names.end() && it->second == spec.name)
    return true;
  switch (app_console_kind(spec)) {
    case 0:
      return true;
    case 1:
      return false;
    default:
      return !ops_.is_live_console_window(window.id);
  }
}

std::optional<size_t> AppsManager::choose_app(std::span<const state::AppSpec> apps,
                                              const protocol::AppInfo& window,
                                              const std::map<uint64_t, std::string>& names) {
  return best_app_for_window(apps, window, [&](const state::AppSpec& app) {
    return app_accepts_window(app, window, names);
  });
}

std::optional<state::AppSpec> AppsManager::app_for_window(const protocol::AppInfo& window) {
  std::shared_lock lock(settings_);
  const auto names = window_app_names_snapshot();
  const auto& apps = settings_value_.list;
  if (const auto it = names.find(window.id); it != names.end()) {
    for (const auto& app : apps)
      if (app.name == it->second)
        return app;
  }
  const auto index = choose_app(apps, window, names);
  if (!index)
    return std::nullopt;
  return apps[*index];
}

std::vector<protocol::AppInfo> AppsManager::apps_for_open_windows(
    std::span<const protocol::AppInfo> windows) {
  std::vector<protocol::AppInfo> list;
  {
    std::shared_lock lock(settings_);
    const auto names = window_app_names_snapshot();
    const auto& apps = settings_value_.list;
    list.reserve(windows.size() + apps.size());
    std::vector<bool> labelled(apps.size(), false);
    for (const auto& window : windows) {
      std::optional<size_t> index = choose_app(apps, window, names);
      if (!index && std::none_of(apps.begin(), apps.end(), [&](const auto& app) {
            return app_spec_matches_window(app, window);
          })) {
        if (const auto it = names.find(window.id); it != names.end()) {
          const auto named = std::find_if(apps.begin(), apps.end(),
                                          [&](const auto& app) { return app.name == it->second; });
          if (named != apps.end())
            index = static_cast<size_t>(named - apps.begin());
        }
      }
      if (!index) {
        if (!listed_apps_only_)
          list.push_back(window);
        continue;
      }
      const auto& app = apps[*index];
      protocol::AppInfo entry = window;
      entry.title = app.name;
      entry.window_title = window.title;
      entry.entry = app_id(app.name);
      entry.registered = registered_of(app);
      list.push_back(std::move(entry));
      labelled[*index] = true;
    }
    for (size_t i = 0; i < apps.size(); ++i) {
      if (labelled[i])
        continue;
      const auto& app = apps[i];
      protocol::AppInfo entry;
      entry.id = app_id(app.name);
      entry.title = app.name;
      entry.exe = app.match_exe ? *app.match_exe : std::string(command_file_name(app.command));
      entry.registered = registered_of(app);
      list.push_back(std::move(entry));
    }
  }
  const auto now = ops_.now();
  std::lock_guard lock(offer_);
  last_offer_.clear();
  for (const auto& entry : list) {
    last_offer_.insert(entry.id);
    if (entry.entry && !is_app_id(entry.id))
      listed_windows_[entry.id] = ListedWindow{*entry.entry, now};
  }
  std::erase_if(listed_windows_,
                [&](const auto& item) { return now - item.second.listed > kListedWindowLife; });
  return list;
}

std::optional<uint64_t> AppsManager::listed_window_app(uint64_t app_value) const {
  std::optional<uint64_t> app;
  {
    std::lock_guard lock(offer_);
    const auto it = listed_windows_.find(app_value);
    if (it == listed_windows_.end())
      return std::nullopt;
    app = it->second.app;
  }
  std::shared_lock lock(settings_);
  for (const auto& spec : settings_value_.list)
    if (app_id(spec.name) == *app)
      return app;
  return std::nullopt;
}

std::optional<uint64_t> AppsManager::resolve_requested_app(
    uint64_t app_value,
    std::span<const protocol::AppInfo> offered) const {
  for (const auto& entry : offered)
    if (entry.id == app_value)
      return app_value;
  if (auto app = listed_window_app(app_value))
    return app;
  std::shared_lock lock(settings_);
  for (const auto& spec : settings_value_.list)
    if (app_id(spec.name) == app_value)
      return app_value;
  return std::nullopt;
}

std::set<uint64_t> AppsManager::last_offer() const {
  std::lock_guard lock(offer_);
  return last_offer_;
}

ProcessIdentity AppsManager::process_identity(uint32_t pid) const {
  return ops_.process_identity ? ops_.process_identity(pid) : ProcessIdentity{};
}

std::vector<ForegroundEntry> AppsManager::foreground_history() const {
  return ops_.foreground_history ? ops_.foreground_history() : std::vector<ForegroundEntry>{};
}

}  // namespace kestrovan::apps
