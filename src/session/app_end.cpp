#include "session/app_end.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "apps/session_end.h"
#include "base/log.h"
#include "runtime/clock_wait.h"
#include "session/session_log.h"

namespace kestrovan::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Lowers the apps manager's clean-up counter (and wakes its waiters) when it goes.
class CleanupGuard {
 public:
  explicit CleanupGuard(apps::AppsManager& manager) : manager_(manager) { manager_.cleanup_begin(); }
  ~CleanupGuard() { manager_.cleanup_end(); }
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;

 private:
  apps::AppsManager& manager_;
};

}  // namespace

asio::awaitable<void> close_or_put_back(std::shared_ptr<const SessionContext> context,
                                        apps::CloseJob job,
                                        const protocol::Uuid& session_id) {
  try {
    auto close = [context, job = std::move(job), id = session_id.to_string()]() mutable {
      context->services->run_close_job(std::move(job), id);
    };
    co_await runtime::run_blocking(std::move(close));
  } catch (const std::exception& e) {
    KLOG_WARN(kSessionLogTarget, std::string("the close ended abnormally: ") + e.what(),
              {"session", session_id.to_string()});
  }
}

asio::awaitable<void> app_close_on_end(std::shared_ptr<const SessionContext> context,
                                       SessionAppRecord record,
                                       const protocol::Uuid& session_id,
                                       uint64_t app_value,
                                       std::string text,
                                       bool may_return) {
  auto& manager = *context->services->apps_manager();
  const std::string id = session_id.to_string();
  // 1. What runs at the end: the footprint ends only what ran then.
  std::set<ProcKey> at_end;
  try {
    auto machine = context->machine;
    auto list = [machine] { return machine->list_processes(); };
    const auto processes = co_await runtime::run_blocking(std::move(list));
    for (const auto& p : processes)
      at_end.insert(ProcKey{p.pid, p.start_time});
  } catch (const std::exception&) {
  }
  record.end_processes = std::move(at_end);

  CleanupGuard counting(manager);
  // A viewer gone for good closes at once what an earlier end of this app value left parked too,
  // rather than dropping it with its processes left running.
  if (!may_return) {
    const auto parked = manager.pending_tickets();
    if (const auto it = parked.find(app_value); it != parked.end()) {
      if (auto job = apps::apps_close_after_wait(manager, app_value, it->second))
        merge_app_record(record, job->record);
    }
  }
  const WindowId streamed = is_app_id(app_value) ? 0 : app_value;
  auto outcome = apps::apps_manager_session_ended(manager, app_value, may_return, std::move(record),
                                                  streamed);
  if (auto* wait = std::get_if<apps::EndWait>(&outcome)) {
    KLOG_INFO(kSessionLogTarget,
              fmt::format("{}: the app stays open for {}s in case the viewer comes back", text,
                          wait->wait.count()),
              {"session", id});
    asio::co_spawn(context->executor,
                   session_end_wait(context, session_id, app_value, wait->ticket, wait->wait),
                   asio::detached);
  } else if (auto* now = std::get_if<apps::EndCloseNow>(&outcome)) {
    co_await close_or_put_back(context, std::move(now->job), session_id);
  }
}

asio::awaitable<void> session_end_wait(std::shared_ptr<const SessionContext> context,
                                       protocol::Uuid session_id,
                                       uint64_t app_value,
                                       uint64_t ticket,
                                       std::chrono::seconds wait) {
  const std::string id = session_id.to_string();
  KLOG_DEBUG(kSessionLogTarget, "waiting for the viewer", {"session", id}, {"app", app_value},
             {"ticket", ticket}, {"wait", wait.count()});
  co_await runtime::sleep_for(*context->clock, wait);
  KLOG_DEBUG(kSessionLogTarget, "the wait for the viewer is over", {"session", id},
             {"app", app_value}, {"ticket", ticket});
  CleanupGuard counting(*context->services->apps_manager());
  if (auto job = apps::apps_close_after_wait(*context->services->apps_manager(), app_value, ticket))
    co_await close_or_put_back(context, std::move(*job), session_id);
}

}  // namespace kestrovan::session
