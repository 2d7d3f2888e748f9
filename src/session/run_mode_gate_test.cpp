// The run mode's admission gate over the live hub link, against the hub double over TLS on the
// manual clock: every message to the hub in order, the 20 s waits and the refused-request rule's
// 60 s window, a lock in force, an unreadable pin.json, and a PIN cleared beside the program.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "apps/app_matcher.h"
#include "apps/run_mode_apps.h"
#include "apps/session_end.h"
#include "base/testing/recorded_log_test_support.h"
#include "core/runtime.h"
#include "hub/connection.h"
#include "hub/testing/hub_test_fixture.h"
#include "pin/pin_state.h"
#include "runtime/blocking.h"
#include "session/session_router.h"
#include "session/testing/session_services_test_support.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using hub::HubDouble;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kStreamer[] = "3c2b1a09-8f7e-4d6c-9b5a-0f1e2d3c4b5a";

// The hub link's neighbours: the gate for sessions and PIN signals, the apps manager for the
// rest.
class GateOwners final : public hub::HubOwners {
 public:
  explicit GateOwners(hub::RunModeApps apps) : apps_(std::move(apps)) {}
  void set_gate(hub::RunModeGate gate) { gate_ = std::move(gate); }

  void admit_session_with_pin(hub::OutboxSender o, protocol::to_streamer::SessionRequest r) override {
    gate_.admission->admit_session_request(std::move(o), std::move(r));
  }
  void handle_pin_signal(protocol::SignalPayload p, const protocol::Uuid& id) override {
    (void)gate_.signal(id, std::move(p));
  }
  void end_pin_wait_by_server(const protocol::Uuid& id, const std::string& reason) override {
    gate_.ended_by_server(id, reason);
  }
  void end_pin_wait_on_disconnect() override { gate_.connection_lost(); }
  void pin_gate_require_proof(const protocol::Uuid& id) override { gate_.require_proof(id); }
  bool apply_managed_config(const protocol::ManagedConfig& c) override {
    return apps_.apply_managed && apps_.apply_managed(c);
  }
  std::optional<std::string> app_icon_png(const protocol::RegisteredApp&) override {
    return std::nullopt;
  }
  void start_update(const std::string&, const std::string&) override {}
  void update_offer_received(const std::optional<protocol::UpdateOffered>&,
                             const std::string&) override {}
  void update_offer_forget() override {}
  void list_installed_apps(uint64_t, bool, hub::OutboxSender) override {}
  std::vector<protocol::SessionStats> take_session_stats() override { return {}; }
  std::vector<protocol::AppInfo> list_streamable_apps() override {
    return apps_.list_streamable_apps ? apps_.list_streamable_apps()
                                      : std::vector<protocol::AppInfo>{};
  }
  void end_sessions_on_pin_change() override { gate_.pin_changed(); }

 private:
  hub::RunModeApps apps_;
  hub::RunModeGate gate_;
};

class RunModeGateTest : public ::testing::Test {
 protected:
  RunModeGateTest() {
    (void)hub::testing::certificates();
    hub::goodbye_reset_for_testing();
    const auto app =
        machine_.sim_app("Program Files/Acme/Acme.exe",
                         {{"steps",
                           {{{"window", {{"class", "AcmeMain"},
                                         {"title", "Acme"},
                                         {"frame", {100, 100, 900, 700}}}}}}}});
    state::AppsSettings settings;
    settings.list.push_back({.name = "Acme", .command = app.path.string()});
    manager_ = std::make_shared<apps::AppsManager>(settings, apps::system_apps_manager_ops());
    auto context = std::make_shared<SessionContext>(
        system_session_context(runtime_.context().get_executor(), platform::clock(),
                               std::make_shared<session::testing::TestSessionServices>(manager_)));
    owners_ = std::make_shared<GateOwners>(apps::run_mode_apps(manager_));
    shared_->owners = owners_;
    shared_->status = status_;
    shared_->clock = &machine_.clock();
    shared_->managed_json = machine_.root() / "managed.json";
    hub::RunModeGateInputs in{shared_, direct_, protocol::Uuid::parse(kStreamer).value(),
                              std::nullopt, {}};
    owners_->set_gate(run_mode_gate(in, runtime_.context().get_executor(), manager_, context,
                                    std::make_shared<hub::SessionStatsStore>()));
  }
  ~RunModeGateTest() override {
    runner_.reset();
    apps::stop_close_watches();
    // A session's blocking steps wait on the manual clock.
    for (int i = 0; i < 4000 && runtime::blocking_jobs_running() > 0; ++i) {
      machine_.clock().advance(250ms);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(runtime::blocking_jobs_running(), 0u);
    hub::goodbye_reset_for_testing();
  }

  // Connects; the first about message says whether a PIN is set.
  void start() {
    const state::StreamerConfig config{hub_.base_url(), protocol::Uuid::parse(kStreamer).value(),
                                       "token", "desk"};
    state::save_streamer_config(config, machine_.root() / "streamer.json");
    runner_ = std::make_unique<hub::testing::LoopRunner>(config, machine_.root() / "streamer.json",
                                                         shared_);
    boost::asio::co_spawn(runtime_.context(), hub::pin_change_poll(shared_),
                          boost::asio::detached);
    peer_ = hub_.next_peer(30s);
    ASSERT_TRUE(peer_);
    const json about = next();
    ASSERT_EQ(about.value("type", ""), "about");
    about_pin_ = about.contains("pin");
  }
  // The next message that is neither an apps list nor an about (those are kept aside).
  json next(std::chrono::milliseconds limit = 30s) {
    for (;;) {
      const auto text = peer_->next_text(limit);
      if (!text)
        return json();
      json m = json::parse(*text, nullptr, false);
      const std::string type = m.value("type", "");
      if (type == "apps")
        continue;
      return m;
    }
  }
  // The session's messages as short texts, as they come, until `last` (a type) arrives.
  std::vector<std::string> until(const std::string& last) {
    std::vector<std::string> out;
    for (json m = next(); m.is_object(); m = next()) {
      std::string t = m.value("type", "");
      if (t == "signal")
        t += " " + m["payload"].value("kind", "") + " " +
             std::to_string(m["payload"].value("retry_after_secs", uint64_t{0}));
      if (m.contains("reason"))
        t += ": " + m.value("reason", "");
      out.push_back(t);
      if (m.value("type", "") == last)
        break;
    }
    return out;
  }
  void request(uint8_t n, uint64_t app = apps::app_id("Acme"), std::string viewer = "v1") {
    peer_->send_text(fmt::format(
        R"({{"type":"session_request","session_id":"67e55044-10b1-426f-9247-bb680e5f00{:02x}",)"
        R"("viewer":"{}","app":{},"viewport":{{"width":1,"height":2}},)"
        R"("ice":{{"servers":[],"relay_only":false}}}})",
        n, viewer, app));
  }
  // Moves the manual clock in small steps, so that the timers on it see each one.
  void advance(std::chrono::milliseconds total) {
    for (auto moved = 0ms; moved < total; moved += 250ms) {
      machine_.clock().advance(250ms);
      std::this_thread::sleep_for(2ms);
    }
  }
  std::string audit() const {
    std::ifstream in(direct_ / "audit.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  using V = std::vector<std::string>;
  RecordedLog logs_;
  platform::sim::TestMachine machine_{{.manual_clock = true}};
  const fs::path direct_ = machine_.root() / "direct";
  // Goes after the runtime and before the machine: the PIN poll's last reread may still run.
  hub::testing::BlockingJobsDrain drain_;
  core::Runtime runtime_{2};
  std::shared_ptr<apps::AppsManager> manager_;
  std::shared_ptr<GateOwners> owners_;
  std::shared_ptr<hub::testing::RecordingStatus> status_ =
      std::make_shared<hub::testing::RecordingStatus>();
  std::shared_ptr<hub::HubShared> shared_ = std::make_shared<hub::HubShared>();
  HubDouble hub_{{.cert = hub::testing::certificates().good}};
  std::unique_ptr<hub::testing::LoopRunner> runner_;
  std::shared_ptr<HubDouble::Peer> peer_;
  bool about_pin_ = false;
};

TEST_F(RunModeGateTest, WithAPinWaitsRefusesAtOnceAfterThreeSilentWaitsAndMeetsTheLock) {
  auto state = pin::pin_state_new(direct_);
  (void)pin::set_pin(*state, "582093");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(about_pin_);

  // An unknown app is refused before the PIN is asked for.
  request(1, 12345);
  EXPECT_EQ(until("session_reject"), V({"session_reject: app not found"}));
  // Three waits with no PIN message end after 20 s; a second request meanwhile is refused.
  for (uint8_t n = 2; n <= 4; ++n) {
    request(n);
    EXPECT_EQ(until("session_accept"), V({"session_accept"}));
    request(0x40 + n, apps::app_id("Acme"), "v2");
    EXPECT_EQ(until("session_reject"), V({"session_reject: another device is entering the PIN"}));
    advance(20s);
    EXPECT_EQ(until("end_session"), V({"end_session: pin required"}));
  }
  // Within 60 s of the third: ended at once; 60 s after it: a wait again.
  advance(30s);
  request(5);
  EXPECT_EQ(until("end_session"), V({"session_accept", "end_session: pin required"}));
  EXPECT_TRUE(logs_.contains("refusing at once: its last requests sent no PIN"));
  advance(30s);
  request(6);
  EXPECT_EQ(until("session_accept"), V({"session_accept"}));
  EXPECT_TRUE(
      logs_.contains("waiting for the PIN session_id=67e55044-10b1-426f-9247-bb680e5f0006"));

  // `pin clear` beside the program during the wait: "pin changed" within 3 s, then an about
  // without a PIN on the next connection.
  ASSERT_TRUE(pin::clear_pin(*pin::pin_state_new(direct_)));
  advance(3s);
  EXPECT_EQ(until("end_session"), V({"end_session: pin changed"}));
  json about;
  for (auto moved = 0ms; moved < 30s && !about.is_object(); moved += 250ms) {
    if (const auto again = hub_.next_peer(1ms)) {
      peer_ = again;
      about = next();
    }
    advance(250ms);
  }
  ASSERT_TRUE(about.is_object()) << logs_.all();
  EXPECT_EQ(about.value("type", ""), "about");
  EXPECT_FALSE(about.contains("pin"));
}

TEST_F(RunModeGateTest, ALockInForceAndAnUnreadablePin) {
  auto state = pin::pin_state_new(direct_);
  (void)pin::set_pin(*state, "582093");
  const int64_t now = pin::pin_now();
  std::ofstream(direct_ / "pin_attempts.json")
      << fmt::format(R"({{"failures":5,"locked_until":{}}})", now + 42);
  ASSERT_NO_FATAL_FAILURE(start());
  request(1);
  EXPECT_EQ(until("end_session"),
            V({"session_accept", "signal pin_result 42", "end_session: pin locked"}));
  EXPECT_NE(audit().find("pc_pin_locked_out"), std::string::npos) << audit();
  EXPECT_NE(audit().find("retry_after_secs=42"), std::string::npos) << audit();

  std::ofstream(direct_ / "pin.json") << "{ not json";
  request(2);
  EXPECT_EQ(until("session_reject"),
            V({"session_reject: the PC's PIN cannot be read; set it again at the PC"}));
}

}  // namespace
}  // namespace kestrovan::session
