// The installed-app list the hub asks for: the candidates of the three sources filtered (no
// uninstallers, installers or web links, not this program, no duplicates), each with a stable id
// and a small icon, sorted by name, kept for ten minutes and sent in pages.
//
// Threads: listings never overlap (one process-wide listing lock, held for a whole listing); the
// sources run on a thread of their own per listing; icons on the caller's thread. The list is
// shared read-only between the cache and its users.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/installed_app_sources.h"
#include "hub/hub_outbox.h"
#include "platform/clock.h"
#include "protocol/installed_app.h"

namespace kestrovan::apps {

inline constexpr size_t kMaxInstalledApps = 1500;
inline constexpr size_t kMaxIconPngBytes = 12288;
inline constexpr size_t kMaxNameBytes = 64;
inline constexpr size_t kMaxTargetBytes = 260;
inline constexpr size_t kMaxArgs = 32;
inline constexpr size_t kMaxArgBytes = 512;
inline constexpr std::chrono::seconds kInstalledAppsCacheLife{600};

using InstalledAppList = std::shared_ptr<const std::vector<protocol::InstalledApp>>;

// Trimmed of white space and of the double quotes around it, lower-cased, '/' as '\'.
std::string normalized_path_key(std::string_view path);
// The 16 lower-case hex digits of the 64-bit FNV-1a hash of the app's identity: the target's
// path key, then for each argument a zero byte and the argument lower-cased.
std::string installed_app_id(std::string_view target, const std::vector<std::string>& args);
// Trimmed and cut to at most `limit` bytes at a character boundary.
std::string cut_name(std::string_view name, size_t limit = kMaxNameBytes);

// The candidates that pass the filters, as apps (without icons yet) with their icon sources, in
// candidate order. `own_program` is this program's path (its own shortcut is left out).
struct ListedApp {
  protocol::InstalledApp app;
  IconSource icon;
};
std::vector<ListedApp> filter_installed_apps(const std::vector<FoundApp>& candidates,
                                             std::string_view own_program);
// The final list: sorted by lower-cased name bytes then id, cut to 1,500, each with its icon when
// its PNG is at most 12,288 bytes.
std::vector<protocol::InstalledApp> installed_app_list(std::vector<ListedApp> apps);

// The cached listing. `lister` makes the candidates (the three sources by default).
class InstalledAppsCache {
 public:
  using Lister = std::function<std::vector<FoundApp>()>;
  explicit InstalledAppsCache(Lister lister = &list_installed_apps_windows);

  // The cached list while younger than 600 whole seconds, unless `refresh`; else a new listing
  // that replaces it. A listing whose thread fails gives an empty list, cached like any other.
  InstalledAppList installed_apps(bool refresh);

 private:
  Lister lister_;
  std::mutex listing_;  // held for a whole listing
  std::mutex cache_;    // guards listed_at_ and list_; never held while listing
  std::optional<platform::SteadyTime> listed_at_;
  InstalledAppList list_;
};

// The process-wide cache.
InstalledAppList installed_apps(bool refresh);

// The hub's `list_installed_apps`: the list in pages (protocol::paged_installed_apps), one
// `installed_apps` {request, apps, more} per page, more on all but the last; stops when the
// outbox refuses a page. Blocking: run on a worker thread.
void list_installed_apps_task(const hub::OutboxSender& outbox, uint64_t request, bool refresh);
// The same over another cache (tests).
void list_installed_apps_task(InstalledAppsCache& cache,
                              const hub::OutboxSender& outbox,
                              uint64_t request,
                              bool refresh);

}  // namespace kestrovan::apps
