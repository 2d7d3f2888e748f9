#include "ui/banner.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/check.h"
#include "base/testing/recorded_log_test_support.h"
#include "hub/banner_watch.h"
#include "hub/hub_shared.h"
#include "hub/status_board.h"
#include "platform/services.h"
#include "platform/sim/sim_ui.h"
#include "platform/sim/testing/testing.h"
#include "ui/canvas.h"

namespace kestrovan::ui {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using platform::WindowId;
namespace win = platform::win;

TEST(BannerPlacement, StripAndEndWindowCentredBelowTheWorkAreasTop) {
  const Rect work{0, 0, 1920, 1040};
  // 300 x 20 at 96 DPI: 332 x 34, 6 px down; the end window 6 px right, as high.
  const auto at96 = banner_placement({300, 20}, 120, 96, work);
  const int32_t end_width = 120 + 2 * 14;
  const int32_t left = (1920 - (332 + 6 + end_width)) / 2;
  EXPECT_EQ(at96.strip, (Rect{left, 6, left + 332, 6 + 34}));
  EXPECT_EQ(at96.end, (Rect{left + 338, 6, left + 338 + end_width, 40}));
  // Without an end window the strip is centred by itself.
  EXPECT_EQ(banner_placement({300, 20}, std::nullopt, 96, work).strip, (Rect{794, 6, 1126, 40}));
  // A taskbar at the top: below it.
  EXPECT_EQ(banner_placement({300, 20}, std::nullopt, 96, {0, 40, 1920, 1080}).strip.top, 46);

  EXPECT_EQ(
      banner_metrics(144),
      (BannerMetrics{.dpi = 144, .margin_x = 24, .margin_y = 10, .gap = 9, .end_margin = 21}));
  EXPECT_EQ(banner_font(144, core::UiLang::English).height, -22);
  EXPECT_EQ(banner_font(144, core::UiLang::English).weight, 600);
  EXPECT_EQ(banner_font(96, core::UiLang::Korean).face, "Malgun Gothic");
  // Below 96 counts as 96; truncated, then doubled: at 120, 16 x 120 / 96 = 20, 7 x 120 / 96 = 8.
  EXPECT_EQ(banner_metrics(72), banner_metrics(96));
  const auto at120 = banner_placement({300, 20}, std::nullopt, 120, work);
  EXPECT_EQ(at120.strip.right - at120.strip.left, 340);
  EXPECT_EQ(at120.strip.bottom - at120.strip.top, 36);
}

TEST(BannerTexts, BothLanguages) {
  EXPECT_EQ(banner_strip_line("Ana", core::UiLang::English),
            "Kestrovan: Ana's phone is using this PC");
  EXPECT_EQ(banner_strip_line("Ana", core::UiLang::Korean),
            "Kestrovan: Ana의 휴대폰이 이 PC를 사용하고 있습니다");
  EXPECT_EQ(banner_end_title(core::UiLang::English), "Kestrovan \u2014 End remote session");
  EXPECT_EQ(banner_end_title(core::UiLang::Korean), "Kestrovan \u2014 연결 끊기");
}

// Waits on the real clock (the banner runs on its own thread) for up to 10 s.
template <class F>
bool banner_eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Whether a thread of this process is named "banner".
bool banner_thread_runs() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "banner")
      return true;
  }
  return false;
}

// A window of the test's own thread first, so that the simulated UI's command thread (started
// with the first window, and named as the thread that starts it) is not named "banner".
void first_window_here() {
  auto& ui = platform::ui();
  CHECK(ui.register_class("BannerTestWindow",
                          [](WindowId, uint32_t, uint64_t, int64_t) { return int64_t{0}; }));
  CHECK(ui.create_window({.cls = "BannerTestWindow", .rect = {0, 0, 1, 1}}));
}

// Ends the banner's loop (the thread would otherwise outlive the simulated machine's UI).
void stop_banner_thread() {
  CHECK(platform::ui().post(*banner_strip_window(), win::kWmQuit, 0, 0));
  CHECK(banner_eventually([] { return !banner_thread_runs(); }));
}

platform::sim::SimUi& sim_ui() {
  return dynamic_cast<platform::sim::SimUi&>(platform::ui());
}

protocol::Uuid session_id() {
  protocol::Uuid u;
  u.bytes[15] = 7;
  return u;
}

// The run mode's owners as far as the banner reaches them: ending at the PC ends the session on
// the status board, as the session's end does.
class EndingOwners final : public hub::HubOwners {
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
  bool end_pin_wait_at_pc(std::string_view from) override {
    ended_from = std::string(from);
    hub::status_clear_session(session_id());
    return true;
  }
  std::string ended_from;
};

// The banner is once per process, so each flow runs in a process of its own.
class BannerFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("KESTROVAN_LANG", "en", 1);
  }
};

void session_shows_the_banner_and_its_button_ends_it() {
  {
    RecordedLog log;
    platform::sim::TestMachine m;
    auto& ui = sim_ui();
    first_window_here();
    install_in_session_banner();
    // A session that starts before the banner thread exists shows at once.
    hub::status_set_session(session_id(), "Ana");
    CHECK(banner_eventually([&] {
      auto strip = banner_strip_window();
      return strip && banner_end_window() && ui.is_visible(*strip) &&
             ui.is_visible(*banner_end_window());
    }));
    const WindowId strip = *banner_strip_window();
    const WindowId end = *banner_end_window();
    CHECK(banner_is_allowed());
    const auto desc = ui.desc_of(strip).value();
    CHECK(desc.popup && desc.topmost && desc.alpha == kBannerAlpha);
    const uint32_t want_ex = 0x08000000 | win::kWsExLayered | win::kWsExToolWindow |
                             win::kWsExTransparent | win::kWsExTopmost;
    CHECK(desc.ex_style == want_ex);
    CHECK(ui.display_affinity(strip).value() == win::kWdaExcludeFromCapture);
    CHECK(ui.display_affinity(end).value() == win::kWdaExcludeFromCapture);
    CHECK(ui.title(end) == "Kestrovan \u2014 End remote session");

    // Its size follows the measured line; the end window stands 6 px right of it, as high.
    const std::string line = "Kestrovan: Ana's phone is using this PC";
    const TextSize text = banner_measure_text(line, 96, core::UiLang::English);
    const Rect s = ui.rect_of(strip).value();
    const Rect e = ui.rect_of(end).value();
    CHECK(s.right - s.left == text.width + 32 && s.bottom - s.top == text.height + 14);
    CHECK(e.left == s.right + 6 && e.top == s.top && e.bottom == s.bottom);
    const Rect work = platform::desktop().monitors().front().work;
    CHECK(s.top == work.top + 6);
    CHECK((s.left - work.left) - (work.right - e.right) <= 1);  // the group is centred
    // Logged at the end of each layout (the first one, and one more when the post found the strip).
    CHECK(banner_eventually(
        [&] { return log.count("in-session banner shown: " + line, log::Level::Info) >= 1; }));
    CHECK(log.with_message("in-session banner shown: " + line).front().field("end_button") ==
          "true");

    // The strip paints red with white text, and never takes a click or the activation.
    const auto picture = ui.last_picture(strip).value();
    CHECK(picture.rgba[0] == 196 && picture.rgba[1] == 43 && picture.rgba[2] == 36);
    bool white = false;
    for (size_t i = 0; i + 3 < picture.rgba.size(); i += 4)
      white = white ||
              (picture.rgba[i] == 255 && picture.rgba[i + 1] == 255 && picture.rgba[i + 2] == 255);
    CHECK(white);
    // PIL reads the same picture back: the strip's size and its red corner.
    const auto png = m.root() / "banner.png";
    CHECK(ui.write_picture(strip, png).ok());
    const std::string script = fmt::format(
        "/usr/bin/python3 -c \"from PIL import Image; i = Image.open('{}'); "
        "print(i.size[0], i.size[1], i.convert('RGB').getpixel((0, 0)))\"",
        png.string());
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(script.c_str(), "r"), &pclose);
    CHECK(pipe);
    char read[128] = {};
    CHECK(fgets(read, sizeof read, pipe.get()));
    CHECK(std::string(read) ==
          fmt::format("{} {} (196, 43, 36)\n", s.right - s.left, s.bottom - s.top));
    CHECK(ui.send(strip, 0x0084, 0, 0) == -1);
    CHECK(ui.send(strip, 0x0021, 0, 0) == 3);

    // Alt+F4 does nothing; the button before the hub is there only warns.
    CHECK(ui.post(end, win::kWmClose, 0, 0));
    const WindowId button = ui.control(end, kBannerEndButtonId).value();
    CHECK(ui.text(button) == "End remote session");
    CHECK(ui.click(button));
    CHECK(banner_eventually(
        [&] { return log.count("ending the session at the PC: no hub yet", log::Level::Warn); }));
    CHECK(ui.is_window(end) && ui.is_visible(end));

    // With the run mode's state: the button ends the session, the board clears it, both hide.
    auto owners = std::make_shared<EndingOwners>();
    auto shared = std::make_shared<hub::HubShared>();
    shared->owners = owners;
    hub::banner_set_watcher(shared);
    hub::banner_set_watcher(std::make_shared<hub::HubShared>());  // the first one stays
    CHECK(ui.focus(button));
    CHECK(ui.key(end, win::kVkReturn));  // Enter on the focused button presses it
    CHECK(banner_eventually([&] { return !ui.is_visible(strip) && !ui.is_visible(end); }));
    CHECK(owners->ended_from == "the in-session banner's button");
    CHECK(!hub::status_viewer());
    stop_banner_thread();
  }
  std::exit(0);
}

TEST_F(BannerFlow, ASessionShowsTheBannerAndItsButtonEndsIt) {
  EXPECT_EXIT(session_shows_the_banner_and_its_button_ends_it(), ::testing::ExitedWithCode(0), "");
}

void refused_exclusion() {
  {
    RecordedLog log;
    platform::sim::TestMachine m;
    m.fault({.point = "ui.affinity", .more = {{"value", 0}}});
    auto& ui = sim_ui();
    first_window_here();
    // A first call that clears still starts the thread, and nothing shows.
    CHECK(banner_show_viewer(std::nullopt));
    CHECK(banner_eventually([] { return banner_strip_window().has_value(); }));
    CHECK(banner_show_viewer("Ana"));
    CHECK(banner_show_viewer("Bo"));
    std::this_thread::sleep_for(100ms);
    CHECK(!ui.is_visible(*banner_strip_window()));
    if (auto end = banner_end_window())
      CHECK(!ui.is_visible(*end));
    CHECK(!banner_is_allowed());
    const char* warning = "Windows cannot keep the in-session banner out of the picture: not shown";
    CHECK(log.count(warning, log::Level::Warn) == 1);
    CHECK(log.with_message(warning).front().field("affinity") == "0x0");
    stop_banner_thread();
  }
  std::exit(0);
}

TEST_F(BannerFlow, WithoutCaptureExclusionNothingShowsAndOneWarning) {
  EXPECT_EXIT(refused_exclusion(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrovan::ui
