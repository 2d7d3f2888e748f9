// Sessions with real processes on the simulated machine: the listed app is started for the
// viewer, and what the session started is closed when the viewer leaves, or kept for the wait.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "apps/app_matcher.h"
#include "apps/session_end.h"
#include "apps/window_list.h"
#include "base/testing/eventually_test_support.h"
#include "core/runtime.h"
#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "session/session_router.h"
#include "session/testing/session_services_test_support.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::sim::TestMachine;

bool running(uint32_t pid) {
  for (const auto& p : platform::processes().list_processes()) {
    if (p.pid == pid)
      return true;
  }
  return false;
}

bool logged_starting_with(const RecordedLog& log, std::string_view start) {
  for (const auto& l : log.lines()) {
    if (l.message.rfind(start, 0) == 0)
      return true;
  }
  return false;
}

struct SimSessions {
  explicit SimSessions(state::AppsSettings settings)
      : manager(std::make_shared<apps::AppsManager>(settings, apps::system_apps_manager_ops())) {
    auto c = std::make_shared<SessionContext>(
        system_session_context(runtime.context().get_executor(), platform::clock(),
                               std::make_shared<session::testing::TestSessionServices>(manager)));
    router = std::make_shared<SessionRouter>(c, std::make_shared<hub::SessionStatsStore>());
  }
  ~SimSessions() {
    apps::stop_close_watches();
    EXPECT_TRUE(eventually([] { return runtime::blocking_jobs_running() == 0; }));
  }

  protocol::Uuid start(uint64_t app, uint8_t n) {
    protocol::to_streamer::SessionRequest r;
    r.session_id.bytes[15] = n;
    r.viewer = "viewer@example.com";
    r.app = app;
    router->start(hub::OutboxSender(outbox), r);
    return r.session_id;
  }

  core::Runtime runtime{2};
  std::shared_ptr<apps::AppsManager> manager;
  std::shared_ptr<hub::OutboxQueue> outbox = std::make_shared<hub::OutboxQueue>();
  std::shared_ptr<SessionRouter> router;
};

json window_step(const std::string& title) {
  return {{"window", {{"class", "AcmeMain"}, {"title", title}, {"frame", {100, 100, 900, 700}}}}};
}

TEST(SessionOnTheSimulatedMachine, TheListedAppStartsAndClosesAtOnceWhenTheViewerLeaves) {
  TestMachine m;
  RecordedLog log;
  const auto app = m.sim_app("Program Files/Acme/Acme.exe", {{"steps", {window_step("Acme")}}});
  state::AppsSettings settings;
  settings.close_grace_secs = 2;
  settings.list.push_back({.name = "Acme", .command = app.path.string()});
  SimSessions s(settings);

  const auto id = s.start(apps::app_id("Acme"), 1);
  ASSERT_TRUE(eventually([&] { return s.manager->map_values().size() == 1; }));
  const WindowId window = s.manager->map_values().at(0);
  const auto pid = apps::window_app_process_id(window);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(running(*pid));

  ASSERT_TRUE(s.router->ended_by_server(id, "viewer left"));
  ASSERT_TRUE(eventually([&] { return s.router->last_join()->finished(); }));
  EXPECT_TRUE(eventually([&] { return !running(*pid); }));
  EXPECT_TRUE(logged_starting_with(
      log, "closing the app, as close_on_disconnect asks: closing 1 window(s), ending 1 process(es)"));
  EXPECT_TRUE(s.manager->pending_tickets().empty());
  // An End of the hub's: no end_session.
  for (auto& msg : s.outbox->take_all())
    EXPECT_FALSE(std::holds_alternative<protocol::to_server::EndSession>(msg));
}

TEST(SessionOnTheSimulatedMachine, ALostConnectionKeepsTheAppForTheViewerAndTheNextSessionTakesItOver) {
  TestMachine m;
  RecordedLog log;
  const auto app = m.sim_app("Program Files/Acme/Acme.exe", {{"steps", {window_step("Acme")}}});
  state::AppsSettings settings;
  settings.close_grace_secs = 2;
  settings.reconnect_wait_secs = 60;
  settings.list.push_back({.name = "Acme", .command = app.path.string()});
  SimSessions s(settings);

  (void)s.start(apps::app_id("Acme"), 1);
  ASSERT_TRUE(eventually([&] { return s.manager->map_values().size() == 1; }));
  const WindowId window = s.manager->map_values().at(0);
  const auto pid = apps::window_app_process_id(window);
  ASSERT_TRUE(pid);
  s.router->connection_lost();
  ASSERT_TRUE(eventually([&] { return s.router->last_join()->finished(); }));
  EXPECT_EQ(log.with_message("the connection was lost: the app stays open for 60s in case the viewer comes back").size(), 1u);
  EXPECT_TRUE(running(*pid));
  EXPECT_EQ(s.manager->pending_tickets().count(window), 1u);

  // The viewer is back: the app is not started again and the record is taken over.
  const auto again = s.start(apps::app_id("Acme"), 2);
  ASSERT_TRUE(eventually([&] { return s.manager->map_values().size() == 1; }));
  EXPECT_EQ(s.manager->map_values().at(0), window);
  EXPECT_TRUE(eventually([&] { return !log.with_message("a viewer is back within the wait; the app stays open").empty(); }));
  EXPECT_TRUE(s.manager->pending_tickets().empty());
  ASSERT_TRUE(s.router->ended_by_server(again, "viewer left"));
  EXPECT_TRUE(eventually([&] { return !running(*pid); }));
}

}  // namespace
}  // namespace kestrovan::session
