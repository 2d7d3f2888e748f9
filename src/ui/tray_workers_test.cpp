#include "ui/tray_workers.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/check.h"
#include "base/testing/recorded_log_test_support.h"
#include "hub/status_board.h"
#include "hub/update_offer.h"
#include "platform/services.h"
#include "platform/sim/sim_ui.h"
#include "platform/sim/testing/testing.h"
#include "protocol/uuid.h"
#include "state/streamer_config.h"
#include "ui/setup_window.h"
#include "ui/tray.h"
#include "ui/tray_state.h"

namespace kestrovan::ui {
namespace {

using namespace std::chrono_literals;
using platform::WindowId;
namespace fs = std::filesystem;
namespace win = platform::win;

// The new program of a restart: one that keeps running, or one that ends at once.
class TwtChild : public platform::Child {
 public:
  explicit TwtChild(bool ends) : ends_(ends) {}
  uint32_t pid() const override { return 4242; }
  platform::Outcome<std::optional<int32_t>> wait(std::chrono::milliseconds) override {
    return ends_ ? std::optional<int32_t>(1) : std::optional<int32_t>();
  }
  platform::Outcome<> terminate(int32_t) override { return Ok{}; }

 private:
  bool ends_;
};

template <class F>
bool twt_eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

platform::sim::SimUi& twt_ui() {
  return dynamic_cast<platform::sim::SimUi&>(platform::ui());
}

// The setup window's page that is up now and is not `other` (the kept one of the last answer).
WindowId twt_page(WindowId other = 0) {
  auto& ui = twt_ui();
  WindowId page = 0;
  CHECK(twt_eventually([&] {
    for (const WindowId w : ui.windows_of_class(kSetupWindowClass)) {
      auto yes = ui.control(w, 1);
      if (w != other && ui.is_visible(w) && yes && ui.is_enabled(*yes))
        page = w;
    }
    return page != 0;
  }));
  return page;
}

void twt_yes(WindowId page) {
  CHECK(twt_ui().click(*twt_ui().control(page, 1)));
}
void twt_no(WindowId page) {
  CHECK(twt_ui().key(page, win::kVkEscape));
}

std::vector<uint32_t> twt_menu_ids(WindowId window) {
  std::vector<uint32_t> ids;
  for (const auto& item : tray_menu_items(window))
    ids.push_back(item.id);
  return ids;
}
bool twt_has(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string twt_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TrayWorkerFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("KESTROVAN_LANG", "en", 1);
  }
};

// Sign-out and pairing again, each question answered both ways; the restart with its arguments;
// a new program that ends at once.
void sign_out_and_pair_again() {
  {
    RecordedLog log;
    platform::sim::TestMachine m;
    auto& ui = twt_ui();
    // A window of this thread first, so that the command thread is not named "tray".
    CHECK(ui.register_class("TrayWorkerTestWindow",
                            [](WindowId, uint32_t, uint64_t, int64_t) { return int64_t{0}; }));
    CHECK(ui.create_window({.cls = "TrayWorkerTestWindow", .rect = {0, 0, 1, 1}}));
    const fs::path folder = m.root() / "direct";
    const fs::path pairing = m.root() / "streamer.json";
    // Nothing listens on the discard port: the server cannot be asked to forget the PC.
    const state::StreamerConfig paired{
        "https://127.0.0.1:9",
        protocol::Uuid::parse("0b5ad7c1-8e2f-4a6b-9c3d-00000000aa01").value(), "secret-token",
        "desk"};
    state::save_streamer_config(paired, pairing);

    std::mutex mutex;
    std::vector<std::vector<std::string>> starts;  // guarded by mutex
    std::atomic<bool> ends_at_once{false};
    set_tray_program_starts(
        {.start_again = [&](const std::vector<std::string>& args,
                            const fs::path& in) -> Result<std::unique_ptr<platform::Child>, Error> {
          CHECK(!in.empty());
          std::lock_guard lock(mutex);
          starts.push_back(args);
          return std::unique_ptr<platform::Child>(new TwtChild(ends_at_once));
        }});
    const auto started_count = [&] {
      std::lock_guard lock(mutex);
      return starts.size();
    };
    const auto start_args = [&](size_t i) {
      std::lock_guard lock(mutex);
      return starts.at(i);
    };
    std::atomic<int> quits{0};
    auto started = start_tray_thread(
        {.quit = [&] { ++quits; },
         .restart_options = std::vector<std::string>{"--codec", "vp9"},
         .server_base_url = "https://hub.example/dashboard",
         .pin = TrayPinContext{folder, false, pairing},
         .diagnostics = TrayDiagnosticsContext{pairing, std::nullopt, std::nullopt}});
    CHECK(started);
    const WindowId window = started.value();
    CHECK(twt_eventually([&] { return ui.tray_icons().size() == 1; }));

    // Paired and not refused: sign-out, not pairing again.
    auto ids = twt_menu_ids(window);
    CHECK(twt_has(ids, kTraySignOut) && !twt_has(ids, kTrayPairAgain));
    CHECK(ids.back() == kTrayQuit);

    // The question answered no: nothing changes.
    CHECK(ui.post(window, win::kWmCommand, kTraySignOut, 0));
    WindowId page = twt_page();
    twt_no(page);
    CHECK(twt_eventually([] { return !tray_sign_out_running(); }));
    CHECK(fs::exists(pairing) && quits == 0 && started_count() == 0);

    // Yes, but the server cannot be reached: asked whether to sign out here only; no keeps it all.
    CHECK(ui.post(window, win::kWmCommand, kTraySignOut, 0));
    page = twt_page();
    twt_yes(page);
    const WindowId here = twt_page(page);
    CHECK(log.count("ending the session at the PC: no hub yet", log::Level::Warn) == 1);
    twt_no(here);
    CHECK(twt_eventually([] { return !tray_sign_out_running(); }));
    CHECK(fs::exists(pairing) && quits == 0 && started_count() == 0);

    // Yes to both: the pairing goes, the program starts again for the pairing's server, one quit.
    CHECK(ui.post(window, win::kWmCommand, kTraySignOut, 0));
    page = twt_page();
    twt_yes(page);
    twt_yes(twt_page(page));
    CHECK(twt_eventually([&] { return quits == 1; }));
    CHECK(twt_eventually([] { return !tray_sign_out_running(); }));
    CHECK(!fs::exists(pairing));
    CHECK(started_count() == 1);
    CHECK((start_args(0) ==
           std::vector<std::string>{"--server", "https://127.0.0.1:9", "--codec", "vp9"}));
    CHECK(log.count("started again to pair anew: this one ends", log::Level::Info) == 1);

    // A refused PC pairs again instead; without a pairing the restart goes to the console's
    // server, and a new program that ends at once leaves a warning box: this one still quits.
    hub::status_set_refused(hub::ServerProblem::Refused);
    ids = twt_menu_ids(window);
    CHECK(twt_has(ids, kTrayPairAgain) && !twt_has(ids, kTraySignOut));
    ends_at_once = true;
    CHECK(ui.post(window, win::kWmCommand, kTrayPairAgain, 0));
    twt_yes(twt_page());
    CHECK(twt_eventually([&] { return quits == 2; }));
    CHECK(started_count() == 2);
    CHECK((start_args(1) ==
           std::vector<std::string>{"--server", "https://hub.example", "--codec", "vp9"}));
    CHECK(log.count("could not start again after signing out: the new program ended as soon as "
                    "it started",
                    log::Level::Warn) == 1);
    const std::string boxes = twt_text(m.root() / "shell" / "boxes.log");
    CHECK(boxes.find("\"icon\":\"warning\"") != std::string::npos);
    CHECK(boxes.find("\"topmost\":true") != std::string::npos);

    CHECK(ui.post(window, win::kWmClose, 0, 0));
    CHECK(twt_eventually([&] { return ui.tray_icons().empty(); }));
  }
  std::exit(0);
}

TEST_F(TrayWorkerFlow, SignOutAndPairAgain) {
  EXPECT_EXIT(sign_out_and_pair_again(), ::testing::ExitedWithCode(0), "");
}

// The firewall-fix balloon runs "fix-firewall" as an administrator; the update item asks first;
// the connect question answers as it was answered.
void firewall_update_and_connect() {
  {
    RecordedLog log;
    platform::sim::TestMachine m;
    auto& ui = twt_ui();
    CHECK(ui.register_class("TrayWorkerTestWindow",
                            [](WindowId, uint32_t, uint64_t, int64_t) { return int64_t{0}; }));
    CHECK(ui.create_window({.cls = "TrayWorkerTestWindow", .rect = {0, 0, 1, 1}}));
    std::mutex mutex;
    std::vector<std::pair<std::string, uint32_t>> elevated;  // guarded by mutex
    set_tray_program_starts({.run_elevated = [&](const fs::path&, std::string_view parameters,
                                                 uint32_t limit_ms) -> Result<uint32_t, Error> {
      std::lock_guard lock(mutex);
      elevated.emplace_back(std::string(parameters), limit_ms);
      return uint32_t{3};
    }});
    auto started = start_tray_thread({.server_base_url = "https://hub.example"});
    CHECK(started);
    const WindowId window = started.value();
    CHECK(twt_eventually([&] { return ui.tray_icons().size() == 1; }));

    set_last_notice_kind({NoticeKind::Kind::FirewallFix, {}});
    CHECK(ui.tray_click("balloon"));
    CHECK(twt_eventually([&] { return log.count("fix-firewall ended", log::Level::Info) == 1; }));
    CHECK(log.with_message("fix-firewall ended")[0].field("code") == "3");
    {
      std::lock_guard lock(mutex);
      CHECK(elevated.size() == 1 && elevated[0].first == "fix-firewall" &&
            elevated[0].second == 60'000);
    }
    CHECK(last_notice_kind() == NoticeKind{});

    // The update question: no by default (its default button), so nothing is installed.
    hub::update_offer_received(protocol::UpdateOffered{"0.7.0", std::string(64, 'a')},
                               "https://hub.example");
    set_last_notice_kind({NoticeKind::Kind::Update, {}});
    CHECK(ui.tray_click("balloon"));
    const fs::path boxes = m.root() / "shell" / "boxes.log";
    CHECK(twt_eventually(
        [&] { return twt_text(boxes).find("Install Kestrovan 0.7.0?") != std::string::npos; }));
    CHECK(twt_eventually([] { return !tray_update_question_open(); }));
    const std::string asked = twt_text(boxes);
    CHECK(asked.find("\"title\":\"Kestrovan \u00b7 Update\"") != std::string::npos);
    CHECK(asked.find("\"default\":1") != std::string::npos);
    CHECK(asked.find("\"answer\":\"no\"") != std::string::npos);
    CHECK(log.count("the person at the PC asked for the update", log::Level::Info) == 0);
    // Without an offer there is nothing to ask.
    hub::update_offer_forget();
    CHECK(ui.post(window, win::kWmCommand, kTrayInstallUpdate, 0));
    CHECK(twt_eventually([] { return !tray_update_question_open(); }));
    std::this_thread::sleep_for(50ms);
    CHECK(twt_text(boxes) == asked);

    // The connect question: yes, no, and nobody answering in time.
    std::atomic<int> answer{-1};
    std::thread asker([&] { answer = tray_ask_connect("Ada", 1h) ? 1 : 0; });
    twt_yes(twt_page());
    asker.join();
    CHECK(answer == 1);
    answer = -1;
    std::thread decliner([&] { answer = tray_ask_connect("Ada", 1h) ? 1 : 0; });
    twt_no(twt_page());
    decliner.join();
    CHECK(answer == 0);
    CHECK(!tray_ask_connect("Ada", 0s));

    CHECK(ui.post(window, win::kWmClose, 0, 0));
    CHECK(twt_eventually([&] { return ui.tray_icons().empty(); }));
  }
  std::exit(0);
}

TEST_F(TrayWorkerFlow, FirewallFixUpdateQuestionAndConnectQuestion) {
  EXPECT_EXIT(firewall_update_and_connect(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrovan::ui
