#include "apps/replacement_window.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "apps/app_matcher.h"
#include "apps/session_window_log.h"
#include "base/log.h"
#include "core/process_snapshot.h"

namespace kestrovan::apps {

using namespace std::chrono_literals;

namespace {

constexpr char kTarget[] = "kestrovan_streamer::apps";

// Seconds for the log: whole seconds as they are, a fraction with up to three digits.
std::string secs_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0)
    return std::to_string(d.count() / 1000);
  auto text = fmt::format("{:.3f}", static_cast<double>(d.count()) / 1000.0);
  while (text.back() == '0')
    text.pop_back();
  return text;
}

std::string joined(const std::vector<uint32_t>& pids) {
  std::string out;
  for (const uint32_t pid : pids)
    out += (out.empty() ? "" : ", ") + std::to_string(pid);
  return out;
}

}  // namespace

std::vector<ProcKey> replacement_roots(const SessionAppRecord& record) {
  std::vector<ProcKey> out;
  const auto add = [&](const ProcKey& key) {
    if (std::find(out.begin(), out.end(), key) == out.end())
      out.push_back(key);
  };
  for (const Launch* launch : record_launches(record))
    add({launch->root.pid, launch->root.start_time});
  for (const auto& key : record.processes)
    add(key);
  return out;
}

std::vector<uint32_t> replacement_live_processes(
    const ReplacementApp& app,
    std::span<const platform::ProcessEntry> processes) {
  std::vector<uint32_t> out;
  for (const auto& root : app.roots) {
    for (const uint32_t pid : apps::process_descendants(root.pid, root.created, processes)) {
      if (std::find(out.begin(), out.end(), pid) == out.end())
        out.push_back(pid);
    }
  }
  return out;
}

std::optional<uint8_t> match_replacement_window(const ReplacementApp& app,
                                                std::span<const uint32_t> live_pids,
                                                const ReplacementCandidate& window) {
  if (window.info.id == app.window)
    return std::nullopt;
  const bool live = window.pid != 0 &&
                    std::find(live_pids.begin(), live_pids.end(), window.pid) != live_pids.end();
  const bool spec_match = app.spec && app_spec_matches_window(*app.spec, window.info);
  if (live && (spec_match || !app.spec))
    return 0;
  if (live)
    return 1;
  if (app.matcher && window.pid != 0 &&
      launch_relation_of_process(*app.matcher, window.info.exe, window.image_path, window.aumid))
    return 2;
  if (spec_match)
    return 3;
  return std::nullopt;
}

ReplacementOps system_replacement_ops() {
  ReplacementOps ops;
  ops.list_processes = [] { return core::list_processes(); };
  ops.list_candidates = [] {
    std::vector<ReplacementCandidate> out;
    for (auto& info : list_open_windows()) {
      ReplacementCandidate c;
      c.pid = window_app_process_id(info.id).value_or(0);
      if (c.pid != 0)
        c.image_path = process_image_path(c.pid);
      c.info = std::move(info);
      out.push_back(std::move(c));
    }
    return out;
  };
  ops.app_user_model_id = [](uint32_t pid) { return process_app_user_model_id(pid).aumid; };
  return ops;
}

std::optional<ReplacementCandidate> await_replacement_window(
    const ReplacementApp& app,
    std::chrono::milliseconds after_window_went,
    std::chrono::milliseconds for_new_window,
    std::chrono::milliseconds poll,
    const std::atomic<bool>& stop,
    const ReplacementOps& ops) {
  const auto start = std::chrono::steady_clock::now();
  std::map<WindowId, std::optional<std::string>> aumids;  // kept from pass to pass
  std::optional<std::vector<uint32_t>> previous;
  poll = std::max(poll, std::chrono::milliseconds(1));
  while (true) {
    if (stop.load()) {
      KLOG_DEBUG(kTarget, "the session ended: no longer waiting for the app's next window");
      return std::nullopt;
    }
    const auto processes = ops.list_processes();
    auto candidates = ops.list_candidates();
    for (auto& c : candidates) {
      if (c.info.id == app.window || c.pid == 0)
        continue;
      auto it = aumids.find(c.info.id);
      if (it == aumids.end())
        it = aumids.emplace(c.info.id, ops.app_user_model_id(c.pid)).first;
      c.aumid = it->second;
    }
    auto live = replacement_live_processes(app, processes);

    const ReplacementCandidate* best = nullptr;
    uint8_t best_class = 0;
    for (const auto& c : candidates) {
      const auto cls = match_replacement_window(app, live, c);
      if (cls && (best == nullptr || *cls < best_class)) {
        best = &c;
        best_class = *cls;
      }
    }
    if (best != nullptr) {
      KLOG_INFO(kTarget, "a window stands for the app now",
                {"window", fmt::format("0x{:x}", best->info.id)}, {"exe", best->info.exe},
                {"class", best_class});
      return *best;
    }

    std::sort(live.begin(), live.end());
    if (!previous || *previous != live) {
      if (live.empty() && app.started_shortly_before) {
        KLOG_INFO(kTarget,
                  fmt::format("the app's processes have ended soon after the session started it: "
                              "it may have handed over to another program; waiting up to {}s for "
                              "a window of its catalogue entry",
                              secs_text(for_new_window)));
      } else if (!live.empty()) {
        KLOG_INFO(kTarget,
                  fmt::format("the app still runs ({}): waiting up to {}s for its new window",
                              joined(live), secs_text(for_new_window)));
      } else if (previous) {
        KLOG_INFO(kTarget,
                  fmt::format("the app's processes have ended; waiting at most {}s from when its "
                              "window went",
                              secs_text(after_window_went)));
      }
      previous = live;
    }

    const auto bound =
        live.empty() && !app.started_shortly_before ? after_window_went : for_new_window;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (elapsed >= bound)
      return std::nullopt;
    std::this_thread::sleep_for(std::min(poll, bound - elapsed));
  }
}

ReplacementLimits replacement_limits(std::chrono::milliseconds launch_timeout,
                                     bool earlier_windows) {
  ReplacementLimits out;
  out.running = launch_timeout >= 60s ? launch_timeout : std::chrono::milliseconds(60s);
  out.gone = earlier_windows ? std::chrono::milliseconds(1s) : std::chrono::milliseconds(5s);
  return out;
}

ReplacementWatch wait_for_app_window_back(const protocol::Uuid& session_id,
                                          ReplacementApp app,
                                          std::chrono::milliseconds launch_timeout,
                                          bool earlier_windows,
                                          const ReplacementOps& ops) {
  const ReplacementLimits limits = replacement_limits(launch_timeout, earlier_windows);
  KLOG_INFO(kSessionWindowLogTarget,
            fmt::format("the app's window is gone; waiting up to {}s for one that replaces it ({}s "
                        "while the app still runs)",
                        std::chrono::duration_cast<std::chrono::seconds>(limits.gone).count(),
                        std::chrono::duration_cast<std::chrono::seconds>(limits.running).count()),
            {"session", session_id.to_string()}, {"window", fmt::format("{:#x}", app.window)});
  ReplacementWatch watch;
  watch.stop = std::make_shared<std::atomic<bool>>(false);
  watch.join = runtime::start_blocking_job([app = std::move(app), limits, stop = watch.stop, ops] {
    return await_replacement_window(app, limits.gone, limits.running,
                                    std::chrono::milliseconds(250), *stop, ops);
  });
  return watch;
}

}  // namespace kestrovan::apps
