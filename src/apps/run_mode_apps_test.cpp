// Window choice over the live hub link, against the hub double over TLS on the manual clock: the
// managed settings reach window choice, the phone is asked with `choose_window`, its
// `window_chosen` answer comes back as a signal, and the rule and the vote it leads to reach the
// hub in that order; window messages queued while the link is down go out on the next connection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include <nlohmann/json.hpp>

#include "apps/run_mode_apps.h"
#include "base/testing/recorded_log_test_support.h"
#include "core/program_file.h"
#include "hub/testing/hub_test_fixture.h"
#include "hub/window_messages.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using hub::HubDouble;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kSession[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The run mode's own owners, except that an admitted session's outbox is kept for the test's
// launch (the viewer session that takes it in the program is not built yet).
class AdmittingOwners final : public hub::HubOwners {
 public:
  explicit AdmittingOwners(std::shared_ptr<hub::HubOwners> inner) : inner_(std::move(inner)) {}

  std::optional<hub::OutboxSender> wait_admitted(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return admitted_.has_value(); });
    return admitted_;
  }

  void admit_session_with_pin(hub::OutboxSender outbox,
                              protocol::to_streamer::SessionRequest) override {
    {
      std::lock_guard lock(mutex_);
      admitted_ = std::move(outbox);
    }
    changed_.notify_all();
  }
  void handle_pin_signal(protocol::SignalPayload p, const protocol::Uuid& id) override {
    inner_->handle_pin_signal(std::move(p), id);
  }
  void end_pin_wait_by_server(const protocol::Uuid& id, const std::string& r) override {
    inner_->end_pin_wait_by_server(id, r);
  }
  void end_pin_wait_on_disconnect() override { inner_->end_pin_wait_on_disconnect(); }
  void pin_gate_require_proof(const protocol::Uuid& id) override {
    inner_->pin_gate_require_proof(id);
  }
  bool apply_managed_config(const protocol::ManagedConfig& c) override {
    return inner_->apply_managed_config(c);
  }
  std::optional<std::string> app_icon_png(const protocol::RegisteredApp&) override {
    return std::nullopt;
  }
  void start_update(const std::string&, const std::string&) override {}
  void update_offer_received(const std::optional<protocol::UpdateOffered>&,
                             const std::string&) override {}
  void update_offer_forget() override {}
  void list_installed_apps(uint64_t r, bool f, hub::OutboxSender o) override {
    inner_->list_installed_apps(r, f, std::move(o));
  }
  std::vector<protocol::SessionStats> take_session_stats() override { return {}; }
  std::vector<protocol::AppInfo> list_streamable_apps() override {
    return inner_->list_streamable_apps();
  }
  void end_sessions_on_pin_change() override {}

 private:
  std::shared_ptr<hub::HubOwners> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<hub::OutboxSender> admitted_;  // guarded by mutex_
};

json parsed(const std::optional<std::string>& text) {
  return text ? json::parse(*text, nullptr, false) : json();
}

// The next message of the streamer that is not the streamable-apps list.
json next_message(HubDouble::Peer& peer) {
  for (;;) {
    auto message = parsed(peer.next_text(30s));
    if (!message.is_object() || message.value("type", "") != "apps")
      return message;
  }
}

class RunModeAppsLinkTest : public ::testing::Test {
 protected:
  RunModeAppsLinkTest() {
    (void)hub::testing::certificates();
    hub::goodbye_reset_for_testing();
    (void)hub::take_window_votes();  // what other tests of this program left
    shared_->owners = owners_;
    shared_->status = status_;
    shared_->clock = &machine_.clock();
    shared_->managed_json = machine_.root() / "managed.json";
  }
  ~RunModeAppsLinkTest() override {
    runner_.reset();
    hub::goodbye_reset_for_testing();
    window_choice().set_window_rules_and_hints({}, {}, false);
  }

  std::shared_ptr<HubDouble::Peer> start(HubDouble& hub) {
    const state::StreamerConfig config{hub.base_url(), protocol::Uuid::parse(kSession).value(),
                                       "token", "desk"};
    state::save_streamer_config(config, config_path_);
    runner_ = std::make_unique<hub::testing::LoopRunner>(config, config_path_, shared_);
    return connected(hub);
  }
  // The next connection, its about message read (a loaded machine takes its time).
  std::shared_ptr<HubDouble::Peer> connected(HubDouble& hub) {
    auto peer = hub.next_peer(kLimit);
    EXPECT_TRUE(peer);
    if (peer) {
      EXPECT_EQ(parsed(peer->next_text(kLimit)).value("type", ""), "about");
    }
    return peer;
  }
  // Closes the connection and moves the clock until the loop connects again.
  std::shared_ptr<HubDouble::Peer> reconnect(HubDouble& hub, HubDouble::Peer& peer) {
    const auto attempts = [&] {
      const auto lines = logs_.texts();
      return std::count_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("connecting to "); });
    };
    const auto before = attempts();
    peer.close(1000, "bye");
    // The link is down once the connection has ended (closed, or lost while it still wrote).
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (!link_down() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(link_down()) << logs_.all();
    on_link_down();
    for (auto moved = 0ms; attempts() == before && moved < 20s; moved += 250ms) {
      machine_.clock().advance(250ms);
      std::this_thread::sleep_for(3ms);
    }
    // The link reads the clock for its back-off when its thread gets there, which on a loaded
    // machine may be late in the steps above: the clock goes on, slowly, until it tries again.
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    while (attempts() == before && std::chrono::steady_clock::now() < give_up) {
      machine_.clock().advance(250ms);
      std::this_thread::sleep_for(50ms);
    }
    return connected(hub);
  }
  virtual void on_link_down() {}
  bool link_down() const {
    std::lock_guard lock(status_->mutex_);
    return status_->link_up == false;
  }

  static constexpr auto kLimit = 30s;

  RecordedLog logs_;
  platform::sim::TestMachine machine_{{.manual_clock = true}};
  std::shared_ptr<AdmittingOwners> owners_ = std::make_shared<AdmittingOwners>(
      hub::run_mode_owners({}, run_mode_apps(apps_manager_new({}))));
  std::shared_ptr<hub::testing::RecordingStatus> status_ =
      std::make_shared<hub::testing::RecordingStatus>();
  std::shared_ptr<hub::HubShared> shared_ = std::make_shared<hub::HubShared>();
  fs::path config_path_ = machine_.root() / "streamer.json";
  std::unique_ptr<hub::testing::LoopRunner> runner_;
};

TEST_F(RunModeAppsLinkTest, ThePhonesPickReachesTheHubAsARuleThenAVote) {
  HubDouble hub({.cert = hub::testing::certificates().good});
  auto peer = start(hub);
  ASSERT_TRUE(peer);
  // The server allows votes and keeps a rule of another app.
  peer->send_text(R"({"type":"managed","config":{"apps":[],"policy":{},"window_votes":true,)"
                  R"("window_rules":[{"app":"other.exe","exe":"x.exe","class":"X",)"
                  R"("relation":"child"}]}})");
  for (int i = 0; i < 6000 && window_choice().rules().empty(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(window_choice().rules().size(), 1u);
  peer->send_text(fmt::format(
      R"({{"type":"session_request","session_id":"{}","viewer":"v","app":1,)"
      R"("viewport":{{"width":1,"height":2}},"ice":{{"servers":[],"relay_only":false}}}})",
      kSession));
  const auto outbox = owners_->wait_admitted(kLimit);
  ASSERT_TRUE(outbox);

  // The launch's window choice: one new window of a process the start's root started.
  const fs::path program = machine_.drive_folder("Program Files/Game") / "game.exe";
  std::ofstream(program, std::ios::binary) << "game program";
  protocol::AppInfo window;
  window.id = 0x10;
  window.title = "Game window";
  window.exe = "game.exe";
  SystemFacts facts;
  facts.window_process_id = [](WindowId) { return std::optional<uint32_t>(101); };
  facts.window_class_name = [](WindowId) { return std::optional<std::string>("GameFrame"); };
  facts.process_image_path = [&](uint32_t pid) -> std::optional<std::string> {
    if (pid == 101)
      return program.string();
    return std::nullopt;
  };
  facts.program_signer = [](const std::string&) { return std::optional<std::string>(); };
  facts.program_file_version = [](const std::string&) { return std::optional<std::string>("2.1"); };
  facts.program_icon = [](const std::string&) { return std::optional<std::string>(); };
  facts.resolve_program_path = [](const std::string&) { return std::optional<std::string>(); };
  state::AppSpec app;
  app.name = "Game";
  app.command = R"(C:\Games\launcher.exe)";
  std::optional<protocol::AppInfo> picked;
  std::thread launch([&] {
    WindowChoiceContext context;
    context.session = protocol::Uuid::parse(kSession).value();
    context.outbox = *outbox;
    install_window_choice_context(std::move(context));
    picked = window_choice().choose_app_window(
        app, LaunchRoot{100, 1, std::nullopt}, [&] { return std::vector{window}; },
        [] {
          return std::vector<core::ProcessEntry>{{"launcher.exe", 1, 100, 4},
                                                 {"game.exe", 11, 101, 100}};
        },
        4, facts);
    clear_window_choice_context();
  });

  const auto ask = next_message(*peer);
  EXPECT_EQ(ask.value("type", ""), "signal");
  EXPECT_EQ(ask.value("session_id", ""), kSession);
  const json payload = ask.value("payload", json::object());
  EXPECT_EQ(payload.value("kind", ""), "choose_window");
  EXPECT_EQ(payload.value("app", ""), "Game");
  std::string id;
  if (payload.contains("candidates") && payload["candidates"].size() == 1)
    id = payload["candidates"][0].value("id", "");
  EXPECT_EQ(id.size(), 16u) << ask.dump();

  // The link drops while the phone decides; the answer comes on the next connection.
  peer = reconnect(hub, *peer);
  ASSERT_TRUE(peer);
  peer->send_text(fmt::format(
      R"({{"type":"signal","session_id":"{}","payload":{{"kind":"window_chosen","id":"{}"}}}})",
      kSession, id));
  launch.join();
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->id, 0x10u);

  const auto rule = next_message(*peer);
  EXPECT_EQ(rule, json::parse(R"({"type":"window_rule","rule":{"app":"launcher.exe",)"
                              R"("exe":"game.exe","class":"GameFrame","relation":"child"}})"));
  const auto vote = next_message(*peer);
  EXPECT_EQ(vote.value("type", ""), "window_vote") << vote.dump();
  const json v = vote.value("vote", json::object());
  EXPECT_EQ(v.value("app", ""), "launcher.exe");
  EXPECT_EQ(v.value("exe", ""), "game.exe");
  EXPECT_EQ(v.value("exe_path", ""), "game\\game.exe");
  EXPECT_EQ(v.value("exe_sha256", ""), core::sha256_hex("game program"));
  EXPECT_EQ(v.value("file_version", ""), "2.1");
  EXPECT_EQ(v.value("relation", ""), "child");
  EXPECT_EQ(v.value("source", ""), "user");
  EXPECT_EQ(v.value("candidates", 0), 1);
  EXPECT_FALSE(v.contains("app_path"));  // the start's program is not on this machine
  // Kept beside the server's rule for the other app.
  EXPECT_EQ(window_choice().rules().size(), 2u);
  // An answer nobody waits for any more changes nothing.
  peer->send_text(fmt::format(
      R"({{"type":"signal","session_id":"{}","payload":{{"kind":"window_chosen","id":"{}"}}}})",
      kSession, id));
  EXPECT_TRUE(logs_.contains("a window choice nobody asked for", kLimit));
  EXPECT_EQ(window_choice().rules().size(), 2u);
}

class QueuedWhileDownTest : public RunModeAppsLinkTest {
 protected:
  void on_link_down() override {
    for (int i = 0; i < 60; ++i) {
      protocol::WindowRule rule;
      rule.app = "app-" + std::to_string(i);
      hub::queue_window_vote(protocol::to_server::WindowRule{rule});
    }
  }
};

TEST_F(QueuedWhileDownTest, TheNewestFiftyGoOutOldestFirstOnTheNextConnection) {
  HubDouble hub({.cert = hub::testing::certificates().good});
  auto peer = start(hub);
  ASSERT_TRUE(peer);
  peer = reconnect(hub, *peer);
  ASSERT_TRUE(peer);
  for (int i = 10; i < 60; ++i) {
    const auto message = next_message(*peer);
    ASSERT_EQ(message.value("type", ""), "window_rule") << message.dump();
    EXPECT_EQ(message["rule"].value("app", ""), "app-" + std::to_string(i));
  }
}

}  // namespace
}  // namespace kestrovan::apps
