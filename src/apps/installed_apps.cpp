#include "apps/installed_apps.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "apps/path_texts.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/program_update.h"
#include "platform/services.h"
#include "state/base64.h"
#include "state/text_rules.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::apps::installed";
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// U+0000 to U+001F and U+007F to U+009F.
bool has_control_chars(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const auto cp = decode_utf8(text, pos);
    const char32_t c = cp ? cp->code : static_cast<uint8_t>(text[pos]);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
      return true;
    pos += cp ? cp->length : 1;
  }
  return false;
}

// The identity key: the target's path key, then per argument a zero byte and the argument
// lower-cased.
std::string identity_key(std::string_view target, const std::vector<std::string>& args) {
  std::string key = normalized_path_key(target);
  for (const auto& arg : args) {
    key += '\0';
    key += state::lower_case(arg);
  }
  return key;
}

// A launcher's shortcut that names the real program as its last bare ".exe" argument.
std::optional<std::string> exe_hint_of(const FoundApp& found) {
  if (found.exe_hint)
    return found.exe_hint;
  for (auto it = found.args.rbegin(); it != found.args.rend(); ++it) {
    if (ascii_iends_with(*it, ".exe") && it->find_first_of("/:\\") == std::string::npos &&
        !it->starts_with('-')) {
      return *it;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string normalized_path_key(std::string_view path) {
  std::string out = state::lower_case(unquoted(path));
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string installed_app_id(std::string_view target, const std::vector<std::string>& args) {
  uint64_t hash = kFnvOffsetBasis;
  for (char c : identity_key(target, args)) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kFnvPrime;
  }
  return fmt::format("{:016x}", hash);
}

std::string cut_name(std::string_view name, size_t limit) {
  name = state::trim_white_space(name);
  if (name.size() <= limit)
    return std::string(name);
  size_t end = limit;
  // Back to the start of the character the cut falls in.
  while (end > 0 && (static_cast<uint8_t>(name[end]) & 0xc0) == 0x80)
    --end;
  return std::string(name.substr(0, end));
}

std::vector<ListedApp> filter_installed_apps(const std::vector<FoundApp>& candidates,
                                             std::string_view own_program) {
  const std::string own_key = normalized_path_key(own_program);
  std::unordered_set<std::string> start_menu_targets;
  for (const auto& c : candidates) {
    if (c.source == protocol::Source::StartMenu)
      start_menu_targets.insert(normalized_path_key(c.target));
  }
  std::unordered_set<std::string> seen;
  std::vector<ListedApp> out;
  for (const auto& c : candidates) {
    const std::string exe = state::lower_case(file_name_of(c.target));
    if (!exe.ends_with(".exe") || exe.find("unins") != std::string::npos)
      continue;
    if (state::lower_case(c.name).find("uninstall") != std::string::npos)
      continue;
    if (exe == "msiexec.exe")
      continue;
    if (exe == "explorer.exe" &&
        std::any_of(c.args.begin(), c.args.end(),
                    [](const std::string& a) { return a.find("://") != std::string::npos; })) {
      continue;
    }
    const std::string target_key = normalized_path_key(c.target);
    if (!own_key.empty() && target_key == own_key)
      continue;
    if (state::is_blank(c.name) || has_control_chars(c.name) || c.target.size() > kMaxTargetBytes ||
        c.args.size() > kMaxArgs ||
        std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) {
          return a.size() > kMaxArgBytes || has_control_chars(a);
        })) {
      continue;
    }
    if (c.source == protocol::Source::AppPaths && start_menu_targets.contains(target_key))
      continue;
    if (!seen.insert(identity_key(c.target, c.args)).second)
      continue;

    protocol::InstalledApp app;
    app.id = installed_app_id(c.target, c.args);
    app.name = cut_name(c.name);
    if (c.aka) {
      std::string aka = cut_name(*c.aka);
      if (!state::is_blank(aka) && !ascii_iequal(aka, app.name))
        app.aka = std::move(aka);
    }
    app.command = c.target;
    app.args = c.args;
    if (c.working_dir && !state::is_blank(*c.working_dir))
      app.working_dir = std::string(state::trim_white_space(*c.working_dir));
    // The hint is kept only where it names another program than the target's.
    const std::string target_exe(file_name_of(c.target));
    std::string shown_exe = exe_hint_of(c).value_or(target_exe);
    if (ascii_iequal(shown_exe, target_exe))
      shown_exe = target_exe;
    else
      app.match_exe = shown_exe;
    app.exe = std::move(shown_exe);
    app.source = c.source;
    out.push_back({std::move(app), c.icon});
  }
  return out;
}

std::vector<protocol::InstalledApp> installed_app_list(std::vector<ListedApp> apps) {
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(apps.size());
  for (size_t i = 0; i < apps.size(); ++i)
    order.emplace_back(state::lower_case(apps[i].app.name), i);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first)
      return a.first < b.first;
    return apps[a.second].app.id < apps[b.second].app.id;
  });
  if (order.size() > kMaxInstalledApps)
    order.resize(kMaxInstalledApps);
  std::vector<protocol::InstalledApp> out;
  out.reserve(order.size());
  for (const auto& [name, i] : order) {
    auto& listed = apps[i];
    if (auto picture = icon_of_source(listed.icon)) {
      if (auto png = rgba_to_png(*picture); png && png->size() <= kMaxIconPngBytes)
        listed.app.icon = state::base64_encode(*png);
    }
    out.push_back(std::move(listed.app));
  }
  return out;
}

InstalledAppsCache::InstalledAppsCache(Lister lister) : lister_(std::move(lister)) {}

InstalledAppList InstalledAppsCache::installed_apps(bool refresh) {
  std::lock_guard listing(listing_);
  auto& clock = platform::clock();
  if (!refresh) {
    std::lock_guard lock(cache_);
    if (listed_at_ && std::chrono::duration_cast<std::chrono::seconds>(
                          clock.steady_now() - *listed_at_) < kInstalledAppsCacheLife) {
      return list_;
    }
  }
  const auto start = clock.steady_now();
  // The sources run on a thread of their own; one that fails gives no candidates.
  std::vector<FoundApp> candidates;
  std::thread([&] {
    try {
      candidates = lister_();
    } catch (...) {
      candidates.clear();
    }
  }).join();
  std::string own;
  if (auto path = platform::program_update().own_program())
    own = path->string();
  auto list = installed_app_list(filter_installed_apps(candidates, own));
  const auto with_icons = static_cast<size_t>(
      std::count_if(list.begin(), list.end(), [](const auto& a) { return a.icon.has_value(); }));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
  KLOG_INFO(kTarget, "listed the installed apps", {"candidates", candidates.size()},
            {"apps", list.size()}, {"with_icons", with_icons}, {"ms", ms});
  auto shared = std::make_shared<const std::vector<protocol::InstalledApp>>(std::move(list));
  std::lock_guard lock(cache_);
  listed_at_ = clock.steady_now();
  list_ = shared;
  return shared;
}

namespace {
InstalledAppsCache& process_cache() {
  static InstalledAppsCache cache;
  return cache;
}
}  // namespace

InstalledAppList installed_apps(bool refresh) {
  return process_cache().installed_apps(refresh);
}

void list_installed_apps_task(InstalledAppsCache& cache,
                              const hub::OutboxSender& outbox,
                              uint64_t request,
                              bool refresh) {
  const auto list = cache.installed_apps(refresh);
  auto pages = protocol::paged_installed_apps(*list);
  for (size_t i = 0; i < pages.size(); ++i) {
    const bool more = i + 1 < pages.size();
    if (!outbox.send(protocol::to_server::InstalledApps{request, std::move(pages[i]), more}))
      return;
  }
}

void list_installed_apps_task(const hub::OutboxSender& outbox, uint64_t request, bool refresh) {
  list_installed_apps_task(process_cache(), outbox, request, refresh);
}

}  // namespace kestrovan::apps
