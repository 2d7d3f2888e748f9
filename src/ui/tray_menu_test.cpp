// The tray's menu in its order, its workers (the pairing code window, diagnostics, forgetting the
// remembered phones), the questions and message boxes the workers use, and the wrong-PIN notice
// from the gate.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/check.h"
#include "base/testing/recorded_log_test_support.h"
#include "hub/hub_shared.h"
#include "hub/status_board.h"
#include "pin/pin_state.h"
#include "pin/remembered_phones.h"
#include "platform/services.h"
#include "platform/sim/sim_ui.h"
#include "platform/sim/testing/testing.h"
#include "platform/text.h"
#include "ui/setup_window.h"
#include "ui/tray.h"
#include "ui/tray_dialogs.h"

namespace kestrovan::ui {
namespace {

using namespace std::chrono_literals;
using platform::Answer;
using platform::BoxButtons;
using platform::BoxIcon;
using platform::WindowId;
namespace win = platform::win;

// Text that has no fonts: no page can be laid out, so the setup window cannot be made.
class TmNoFonts final : public platform::Text {
 public:
  platform::Outcome<platform::LineMetrics> metrics(const platform::FontChoice&) override {
    return platform::sys_error(2, "no fonts");
  }
  platform::Outcome<platform::LineExtent> measure_line(const platform::FontChoice&,
                                                       std::string_view) override {
    return platform::sys_error(2, "no fonts");
  }
  platform::Outcome<platform::LineMask> draw_line(const platform::FontChoice&,
                                                  std::string_view) override {
    return platform::sys_error(2, "no fonts");
  }
};

TEST(TrayDialogs, MessageBoxFlags) {
  const struct {
    uint32_t flags;
    BoxButtons buttons;
    BoxIcon icon;
    int default_button;
    bool topmost;
  } cases[] = {
      {mb::kOk, BoxButtons::Ok, BoxIcon::None, 0, false},
      {mb::kOkCancel | mb::kIconQuestion | mb::kDefButton2, BoxButtons::OkCancel, BoxIcon::Question,
       1, false},
      {mb::kYesNo | mb::kIconWarning | mb::kTopmost, BoxButtons::YesNo, BoxIcon::Warning, 0, true},
      {mb::kYesNoCancel | mb::kIconError | mb::kDefButton3, BoxButtons::YesNoCancel, BoxIcon::Error,
       2, false},
      {mb::kRetryCancel | mb::kIconInformation, BoxButtons::RetryCancel, BoxIcon::Information, 0,
       false},
  };
  for (const auto& c : cases) {
    const platform::BoxStyle style = message_box_style(c.flags);
    EXPECT_EQ(style.buttons, c.buttons) << c.flags;
    EXPECT_EQ(style.icon, c.icon) << c.flags;
    EXPECT_EQ(style.default_button, c.default_button) << c.flags;
    EXPECT_EQ(style.topmost, c.topmost) << c.flags;
  }

  // Without an owner, always topmost and in front; the button pressed comes back.
  platform::sim::TestMachine m;
  m.answer_boxes({.contains = "newer", .answer = Answer::Yes});
  EXPECT_EQ(show_message_box("Kestrovan update", "A newer version is there.",
                             mb::kYesNo | mb::kIconQuestion | mb::kDefButton2),
            Answer::Yes);
  EXPECT_EQ(show_message_box("Kestrovan", "Something else.", mb::kYesNo | mb::kDefButton2),
            Answer::No);
  const auto boxes = m.boxes_shown();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]["owner"], 0);
  EXPECT_EQ(boxes[0]["title"], "Kestrovan update");
  EXPECT_EQ(boxes[0]["buttons"], "yes_no");
  EXPECT_EQ(boxes[0]["topmost"], true);
  EXPECT_EQ(boxes[0]["foreground"], true);
}

TEST(TrayDialogs, ConfirmWithoutAWindowAsksInABox) {
  platform::sim::TestMachine m;
  m.services().text = std::make_unique<TmNoFonts>();
  const SetupPage page = turn_off_pin_page(UiLang::English);
  // Nobody answers: Cancel, the default, is no.
  EXPECT_FALSE(confirm_in_setup_window(page));
  m.answer_boxes({.contains = "", .answer = Answer::Ok});
  EXPECT_TRUE(confirm_in_setup_window(page));
  const auto boxes = m.boxes_shown();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]["title"], "Kestrovan");
  EXPECT_EQ(boxes[0]["text"], page_text(page));
  EXPECT_EQ(boxes[0]["buttons"], "ok_cancel");
  EXPECT_EQ(boxes[0]["icon"], "question");
  EXPECT_EQ(boxes[0]["default"], 1);
  EXPECT_EQ(boxes[0]["answer"], "cancel");
  EXPECT_EQ(boxes[1]["answer"], "ok");
}

TEST(TrayDialogs, ShellIconOfAFileOrAnApp) {
  platform::sim::TestMachine m;
  const auto app = m.sim_app("Program Files/Acme/Acme.exe", nlohmann::json::object());
  const auto icon = shell_icon_thread(app.windows_path, 48);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 48u);
  EXPECT_EQ(icon->height, 48u);
  EXPECT_TRUE(icon->valid());
  EXPECT_FALSE(shell_icon_thread("C:\\Program Files\\Acme\\Gone.exe", 48));
  EXPECT_FALSE(shell_icon_thread(app.windows_path, 0));
  EXPECT_FALSE(shell_icon_thread("shell:AppsFolder\\Nobody.App_1!App", 48));
}

TEST(TrayNotices, UpdateNoticedFileKeepsItsVersion) {
  EXPECT_FALSE(update_notice_due(std::string("0.6.0\n"), "0.6.0"));
  EXPECT_FALSE(update_notice_due(std::string(" 0.6.0\r\n"), "0.6.0"));
  EXPECT_TRUE(update_notice_due(std::string("0.6.0\n"), "0.6.1"));
  EXPECT_TRUE(update_notice_due(std::nullopt, "0.6.0"));
  EXPECT_TRUE(update_notice_due(std::string(""), "0.6.0"));
}

template <class F>
bool tm_eventually(F done, std::chrono::seconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The owners of the hub link as far as the tray reaches them: the gate's wrong-PIN callback.
class TmOwners final : public hub::HubOwners {
 public:
  void admit_session_with_pin(hub::OutboxSender, protocol::to_streamer::SessionRequest) override {}
  void handle_pin_signal(protocol::SignalPayload, const protocol::Uuid&) override {}
  void end_pin_wait_by_server(const protocol::Uuid&, const std::string&) override {}
  void end_pin_wait_on_disconnect() override {}
  void pin_gate_require_proof(const protocol::Uuid&) override {}
  bool apply_managed_config(const protocol::ManagedConfig&) override { return false; }
  std::optional<std::string> app_icon_png(const protocol::RegisteredApp&) override { return {}; }
  void start_update(const std::string&, const std::string&) override {}
  void update_offer_received(const std::optional<protocol::UpdateOffered>&,
                             const std::string&) override {}
  void update_offer_forget() override {}
  void list_installed_apps(uint64_t, bool, hub::OutboxSender) override {}
  std::vector<protocol::SessionStats> take_session_stats() override { return {}; }
  std::vector<protocol::AppInfo> list_streamable_apps() override { return {}; }
  void end_sessions_on_pin_change() override {}
  void shared_state_set_callback(std::function<void(const hub::PinFailure&)> callback) override {
    wrong_pin = std::move(callback);
  }
  std::function<void(const hub::PinFailure&)> wrong_pin;
};

// The tray is once per process, so each flow runs in a process of its own.
class TrayMenuFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("KESTROVAN_LANG", "en", 1);
  }
};

std::vector<uint32_t> tm_ids_after_separator(const std::vector<platform::MenuItem>& menu) {
  std::vector<uint32_t> ids;
  bool after = false;
  for (const auto& item : menu) {
    if (item.separator)
      after = true;
    else if (after)
      ids.push_back(item.id);
  }
  return ids;
}

std::optional<platform::MenuItem> tm_item(const std::vector<platform::MenuItem>& menu,
                                          uint32_t id) {
  for (const auto& item : menu)
    if (item.id == id)
      return item;
  return std::nullopt;
}

void menu_workers_flow() {
  {
    RecordedLog log;
    platform::sim::TestMachine m;
    auto& ui = dynamic_cast<platform::sim::SimUi&>(platform::ui());
    // A window of this thread first, so that the command thread is not named "tray".
    CHECK(ui.register_class("TrayMenuTestWindow",
                            [](WindowId, uint32_t, uint64_t, int64_t) { return int64_t{0}; }));
    CHECK(ui.create_window({.cls = "TrayMenuTestWindow", .rect = {0, 0, 1, 1}}));
    const auto folder = m.root() / "direct";
    const auto pairing = m.root() / "streamer.json";
    std::ofstream(pairing) << "{}";
    // A PIN and one remembered phone: Change, Forget and Off.
    {
      auto store = pin::pin_state_new(folder);
      (void)pin::set_pin(*store, "582093");
      (void)pin::remember_phone(store->phones, "ana@example.com", "Ana's phone", "salt",
                                hub::now_unix_secs());
    }
    auto started = start_tray_thread(
        {.quit = [] {},
         .server_base_url = "https://hub.example/dashboard",
         .pin = TrayPinContext{folder, false, pairing},
         .diagnostics = TrayDiagnosticsContext{pairing, std::nullopt, std::nullopt},
         .fixed_port_line = [](bool korean) -> std::optional<std::string> {
           return korean ? "직접 연결용 고정 포트: UDP 40003"
                         : "Fixed port for direct connections: UDP 40003";
         }});
    CHECK(started);
    CHECK(tm_eventually([&] { return ui.tray_icons().size() == 1; }));

    // The gate's wrong-PIN changes reach the tray as notices.
    auto shared = std::make_shared<hub::HubShared>();
    auto owners = std::make_shared<TmOwners>();
    shared->owners = owners;
    tray_watch_shared_state(shared);
    CHECK(owners->wrong_pin);
    CHECK(owners->wrong_pin.target<void (*)(const hub::PinFailure&)>() != nullptr);
    const size_t before_wrong = ui.balloons().size();
    owners->wrong_pin(hub::PinFailure{3, std::nullopt});
    CHECK(tm_eventually([&] { return ui.balloons().size() == before_wrong + 1; }));

    // A code and a viewer on the board: the menu in its order.
    hub::status_show_pairing_code("123456", hub::now_unix_secs() + 300, "Pairing code 123 456",
                                  "123 456");
    hub::status_set_session(protocol::Uuid::parse("67e55044-10b1-426f-9247-bb680e5f0001").value(),
                            "Ana");
    CHECK(ui.tray_click("right"));
    CHECK(tm_eventually([&] { return ui.last_menu().has_value(); }));
    auto menu = *ui.last_menu();
    CHECK((tm_ids_after_separator(menu) ==
           std::vector<uint32_t>{0, kTrayShowPairingCode, kTrayEndSession, kTrayOpenConsole,
                                 kTrayChangePin, kTrayForgetPhones, kTrayPinOff,
                                 kTraySendDiagnostics, kTrayQuit}));
    size_t separator = 0;
    while (!menu[separator].separator)
      ++separator;
    CHECK(separator > 0 &&
          menu[separator - 1].text == "Fixed port for direct connections: UDP 40003");
    CHECK(menu[separator - 1].grey && menu[separator - 1].id == 0);
    CHECK(tm_item(menu, kTrayShowPairingCode)->text == "Show pairing code…");
    CHECK(tm_item(menu, kTraySendDiagnostics)->text == "Send diagnostics…");
    CHECK(tm_item(menu, kTrayForgetPhones)->text == "Forget remembered phones…");

    // "Show pairing code…" opens the window on its own thread.
    CHECK(ui.answer_menu(kTrayShowPairingCode));
    CHECK(tm_eventually([&] { return !ui.windows_of_class(kSetupWindowClass).empty(); }));
    const WindowId code_window = ui.windows_of_class(kSetupWindowClass).front();
    CHECK(tm_eventually([&] { return ui.is_visible(code_window); }));
    CHECK(log.count("showing the pairing code in a window", log::Level::Info) == 1);
    CHECK(ui.post(code_window, win::kWmClose, 0, 0));
    CHECK(tm_eventually([&] { return ui.windows_of_class(kSetupWindowClass).empty(); }));

    // A plain balloon's click while the code is current opens it too.
    tray_post_message("Plain", "a plain notice");
    CHECK(tm_eventually([&] { return ui.balloons().back().title == "Plain"; }));
    CHECK(ui.tray_click("balloon"));
    CHECK(tm_eventually(
        [&] { return log.count("showing the pairing code in a window", log::Level::Info) == 2; }));
    CHECK(tm_eventually([&] { return !ui.windows_of_class(kSetupWindowClass).empty(); }));
    CHECK(ui.post(ui.windows_of_class(kSetupWindowClass).front(), win::kWmClose, 0, 0));
    CHECK(tm_eventually([&] { return ui.windows_of_class(kSetupWindowClass).empty(); }));

    // Forgetting the remembered phones asks first; yes forgets them, with a notice.
    CHECK(ui.answer_menu(kTrayForgetPhones));
    CHECK(ui.tray_click("right"));
    std::optional<WindowId> confirm;
    CHECK(tm_eventually([&] {
      for (const WindowId w : ui.windows_of_class(kSetupWindowClass))
        if (ui.is_visible(w) && ui.control(w, 1))
          confirm = ui.control(w, 1);
      return confirm.has_value();
    }));
    CHECK(ui.click(*confirm));
    CHECK(tm_eventually([&] {
      return log.count("the remembered phones were forgotten at the tray", log::Level::Info) == 1;
    }));
    CHECK(!std::filesystem::exists(folder / "pin_phones.json"));
    CHECK(tm_eventually([&] { return ui.windows_of_class(kSetupWindowClass).empty(); }));
    CHECK(ui.tray_click("right"));
    CHECK(tm_eventually([&] { return !tm_item(*ui.last_menu(), kTrayForgetPhones); }));

    // Sending diagnostics: the item is grey while the consent box is up, a second command
    // starts nothing, and the item comes back when the flow ends.
    m.answer_boxes({.contains = "", .answer = Answer::No, .wait = 1500ms});
    CHECK(ui.post(tray_window(), win::kWmCommand, kTraySendDiagnostics, 0));
    CHECK(tm_eventually([&] { return m.boxes_shown().size() == 1; }));
    CHECK(ui.post(tray_window(), win::kWmCommand, kTraySendDiagnostics, 0));
    CHECK(ui.tray_click("right"));
    CHECK(tm_eventually([&] {
      const auto item = tm_item(*ui.last_menu(), kTraySendDiagnostics);
      return item && item->text == "Sending diagnostics…" && item->grey;
    }));
    CHECK(tm_eventually([&] {
      CHECK(ui.tray_click("right"));
      std::this_thread::sleep_for(50ms);
      const auto item = tm_item(*ui.last_menu(), kTraySendDiagnostics);
      return item && item->text == "Send diagnostics…" && !item->grey;
    }));
    CHECK(m.boxes_shown().size() == 1);

    CHECK(ui.post(tray_window(), win::kWmClose, 0, 0));
    CHECK(tm_eventually([&] { return ui.tray_icons().empty(); }));
  }
  std::exit(0);
}

TEST_F(TrayMenuFlow, MenuInItsOrderAndItsWorkers) {
  EXPECT_EXIT(menu_workers_flow(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrovan::ui
