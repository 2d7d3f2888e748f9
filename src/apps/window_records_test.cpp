// Putting windows back at the end of a session, on the simulated desktop with kestrovan-sim-app
// processes: the app's main window, a dialog it owns in another process, a helper process whose
// window shows late, another program's larger window, a window maximised before the session.
#include "apps/window_records.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include "apps/window_fit.h"
#include "base/testing/eventually_test_support.h"
#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "platform/window_queries.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Placement;
using platform::WindowId;
using platform::sim::TestMachine;

constexpr char kResizable[] = "0x14cf0000";
constexpr uint32_t kResizableStyle = 0x14cf0000;
constexpr uint32_t kPicker = 0x40000101;  // a file picker's process
constexpr uint32_t kOther = 0x40000201;   // another program
const Rect kWork{0, 0, 1920, 1032};

std::string hex(WindowId w) {
  return fmt::format("0x{:x}", w);
}

std::string quoted(const std::filesystem::path& p) {
  return "\"" + p.string() + "\"";
}

WindowId window_of_class(const std::string& cls, std::chrono::milliseconds limit = 15s) {
  WindowId found = 0;
  eventually(
      [&] {
        for (const auto& w : platform::desktop().top_level_windows().windows) {
          const auto f = platform::desktop().facts(w);
          if (f && f->cls == cls && f->visible)
            return (found = w) != 0;
        }
        return false;
      },
      limit);
  return found;
}

Rect frame_of(WindowId w) {
  return platform::window_frame_rect(w).value_or(Rect{});
}

protocol::Viewport portrait() {
  return {.width = 1080, .height = 2400, .scale_pct = 100, .span = false};
}

json window_spec(const char* cls, Rect frame, const char* placement = "normal") {
  return {{"class", cls},         {"title", cls},
          {"frame", {frame.left, frame.top, frame.right, frame.bottom}},
          {"style", kResizable},  {"border", {7, 0, 7, 7}},
          {"placement", placement}};
}

class WindowRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { m_.set_monitors({{.rect = {0, 0, 1920, 1080}}}); }
  void TearDown() override { EXPECT_TRUE(wait_for_later_layouts(10s)); }
  TestMachine m_;
};

TEST_F(WindowRecordsTest, TheAppsOtherWindowsAreContainedAndEveryWindowIsPutBack) {
  const Rect helper_at{1300, 600, 1700, 900};
  const auto helper = m_.sim_app("Program Files/Acme/Helper.exe",
                                 {{"steps",
                                   {{{"after", 3000}},
                                    {{"window", window_spec("AcmeHelper", helper_at)}}}}});
  const auto app = m_.sim_app("Program Files/Acme/App.exe",
                              {{"steps",
                                {{{"window", window_spec("AcmeMain", {100, 100, 900, 700})}},
                                 {{"spawn", quoted(helper.path)}}}}});
  auto child = m_.spawn({app.path.string()});
  // The helper is the app's child, not the test's: end it with the test, or it keeps ctest's
  // output pipe open.
  uint32_t helper_pid = 0;
  struct EndHelper {
    uint32_t& pid;
    ~EndHelper() {
      if (pid != 0)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  } end_helper{helper_pid};
  const WindowId main = window_of_class("AcmeMain");
  ASSERT_NE(main, 0u);
  const Rect big_at{20, 20, 1820, 1000};
  const WindowId big =
      m_.open_window({.pid = kOther, .frame = big_at, .style = kResizableStyle});

  // A picker of another process, owned by the main window.
  const Rect picker_at{1400, 100, 1800, 400};
  json picker_spec = window_spec("Picker", picker_at);
  picker_spec["owner"] = hex(main);
  const auto picker_app =
      m_.sim_app("Windows/System32/Picker.exe", {{"steps", {{{"window", picker_spec}}}}});
  auto picker_process = m_.spawn({picker_app.path.string()});
  const WindowId picker = window_of_class("Picker");
  ASSERT_NE(picker, 0u);
  RecordedLog log;
  {
    auto control = spawn_window_control_thread(main, portrait(), {}, nullptr);
    ASSERT_TRUE(control.ok()) << control.error().error.joined();
    const Rect fitted = frame_of(main);
    EXPECT_EQ(fitted, (Rect{728, 0, 1192, 1032}));
    EXPECT_TRUE(changed_window_known(main));

    // The picker is moved the shortest way into the main window.
    ASSERT_TRUE(eventually([&] { return frame_of(picker) == Rect{792, 100, 1192, 400}; }))
        << fmt::format("{}", frame_of(picker));

    // The helper's window shows 3 s after the start: its process is watched and it is moved.
    const WindowId late = window_of_class("AcmeHelper", 20s);
    ASSERT_NE(late, 0u);
    ASSERT_TRUE(eventually([&] { return frame_of(late) == Rect{792, 600, 1192, 900}; }))
        << fmt::format("{}", frame_of(late));
    helper_pid = platform::window_process_id(late);
    EXPECT_EQ(log.count(fmt::format("watching windows of process {}", helper_pid),
                        log::Level::Debug),
              1u);
    EXPECT_EQ(log.count(fmt::format("containing window {}: {} -> {}", hex(late), helper_at,
                                    Rect{792, 600, 1192, 900}),
                        log::Level::Debug),
              1u);
    EXPECT_EQ(frame_of(big), big_at);
  }  // the session ends

  EXPECT_EQ(frame_of(main), (Rect{100, 100, 900, 700}));
  EXPECT_EQ(platform::desktop().placement(main)->placement, Placement::Normal);
  EXPECT_EQ(frame_of(window_of_class("AcmeHelper")), helper_at);
  EXPECT_EQ(frame_of(big), big_at);
  EXPECT_EQ(log.count(fmt::format("put window {} back: 800x600 at 100,100", hex(main)),
                      log::Level::Info),
            1u);
  EXPECT_FALSE(changed_window_known(main));
  EXPECT_EQ(frame_of(picker), picker_at);
  size_t put_back = 0;
  for (const auto& l : log.lines())
    put_back += l.message.starts_with("put window ") ? 1 : 0;
  EXPECT_EQ(put_back, 3u);  // the main window, the picker, the helper's window

  auto layout_lines = [&](std::string_view label) {
    size_t n = 0;
    for (const auto& l : log.lines())
      n += l.message.starts_with(fmt::format("window layout {}: monitors [m0* 1920x1080@0,0] "
                                             "windows [",
                                             label))
               ? 1
               : 0;
    return n;
  };
  EXPECT_EQ(layout_lines("at the start of the session, window set up"), 1u);
  EXPECT_EQ(layout_lines("at the end of the session, windows put back"), 1u);
  ASSERT_TRUE(wait_for_later_layouts(10s));
  EXPECT_EQ(layout_lines("2 s after the end of the session"), 1u);
}

TEST_F(WindowRecordsTest, AWindowMaximisedBeforeTheSessionGetsItsPlacementBack) {
  const auto app = m_.sim_app(
      "Program Files/Acme/App.exe",
      {{"steps", {{{"window", window_spec("AcmeMain", {100, 100, 900, 700}, "maximized")}}}}});
  auto child = m_.spawn({app.path.string()});
  const WindowId main = window_of_class("AcmeMain");
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(eventually([&] { return frame_of(main) == kWork; }));
  const auto before = *platform::desktop().placement(main);
  RecordedLog log;
  {
    auto control = spawn_window_control_thread(main, portrait(), {}, nullptr);
    ASSERT_TRUE(control.ok()) << control.error().error.joined();
    EXPECT_EQ(platform::desktop().placement(main)->placement, Placement::Normal);
    EXPECT_EQ(control->main_records()[0].shown_at, std::nullopt);
  }
  EXPECT_EQ(platform::desktop().placement(main), before);
  EXPECT_EQ(frame_of(main), kWork);
  EXPECT_EQ(log.count(fmt::format("put window {} back: 1920x1032 at 0,0", hex(main)),
                      log::Level::Info),
            1u);
  EXPECT_TRUE(wait_for_later_layouts(10s));
}

TEST_F(WindowRecordsTest, ARecordLeftByASessionThatNeverPutItBackIsRestoredByTheNext) {
  const WindowId main =
      m_.open_window({.pid = kPicker, .frame = {100, 100, 900, 700}, .style = kResizableStyle});
  RecordedLog log;
  auto first = spawn_window_control_thread(main, portrait(), {}, nullptr);
  ASSERT_TRUE(first.ok());
  // The first session is stuck (its handle is never released while the next one runs).
  stop_window_control_thread(*first);
  EXPECT_EQ(frame_of(main), (Rect{728, 0, 1192, 1032}));
  {
    auto second = spawn_window_control_thread(main, portrait(), {}, nullptr);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(log.count(fmt::format("window {} was left changed by an earlier session that never "
                                    "put it back: its placement from before that session is the "
                                    "one to put back",
                                    hex(main)),
                        log::Level::Info),
              1u);
    ASSERT_EQ(second->main_records().size(), 1u);
    EXPECT_EQ(second->main_records()[0].shown_at, (Rect{100, 100, 900, 700}));
  }
  EXPECT_EQ(frame_of(main), (Rect{100, 100, 900, 700}));
  EXPECT_FALSE(changed_window_known(main));
  EXPECT_TRUE(wait_for_later_layouts(10s));
}

TEST_F(WindowRecordsTest, GoneAndUnchangedWindowsAreSkippedAndFailuresLogged) {
  const WindowId kept =
      m_.open_window({.pid = kPicker, .frame = {100, 100, 900, 700}, .style = kResizableStyle});
  const WindowId failing =
      m_.open_window({.pid = kPicker, .frame = {200, 200, 600, 500}, .style = kResizableStyle});
  const auto placement = *platform::desktop().placement(kept);
  const auto failing_placement = *platform::desktop().placement(failing);
  std::vector<WindowRecord> records{
      {std::make_shared<std::atomic<bool>>(false), kept, Rect{0, 0, 10, 10}, placement},
      {std::make_shared<std::atomic<bool>>(true), 0x99998, Rect{0, 0, 10, 10}, placement},
      {std::make_shared<std::atomic<bool>>(true), failing, Rect{200, 200, 600, 500},
       failing_placement},
  };
  for (const auto& r : records)
    changed_window_add(r);
  m_.fault({.point = "desktop.set_placement", .error = 5});
  (void)platform::desktop().set_pos(failing, platform::win::kHwndTop, {0, 0, 300, 300}, 0);
  RecordedLog log;
  restore_window_records(records);
  EXPECT_EQ(frame_of(kept), (Rect{100, 100, 900, 700}));  // never changed: left alone
  EXPECT_FALSE(changed_window_known(kept));
  EXPECT_EQ(log.count(fmt::format("putting window {} back failed: SetWindowPlacement failed",
                                  hex(failing)),
                      log::Level::Warn),
            1u);
  // The placement failed, but the window still gets its visible position back.
  EXPECT_EQ(frame_of(failing), (Rect{200, 200, 600, 500}));
  size_t put_back = 0;
  for (const auto& l : log.lines())
    put_back += l.message.starts_with("put window ") ? 1 : 0;
  EXPECT_EQ(put_back, 1u);
}

TEST_F(WindowRecordsTest, ARecordOffEveryMonitorComesBackOnTheNearestOne) {
  const WindowId w =
      m_.open_window({.pid = kPicker, .frame = {100, 100, 900, 700}, .style = kResizableStyle});
  // It was on a monitor to the right that is gone now.
  std::vector<WindowRecord> records{{std::make_shared<std::atomic<bool>>(true), w,
                                     Rect{2500, 100, 3300, 700},
                                     platform::WindowPlacement{Placement::Normal,
                                                               {2493, 100, 3307, 707}}}};
  restore_window_records(records);
  EXPECT_EQ(frame_of(w), (Rect{1120, 100, 1920, 700}));
}

TEST_F(WindowRecordsTest, TheLayoutLineListsAtMostFortyWindows) {
  for (int i = 0; i < 41; ++i)
    m_.open_window({.pid = kPicker, .frame = {10 * i, 10, 10 * i + 300, 210}});
  m_.open_window({.pid = kPicker, .frame = {0, 0, 100, 100}, .visible = false});
  RecordedLog log;
  snapshot_window_layout("now");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& text = lines[0].message;
  ASSERT_TRUE(text.starts_with("window layout now: monitors [m0* 1920x1080@0,0] windows [")) << text;
  const std::string windows = text.substr(text.find("windows ["));
  size_t entries = 1;
  for (size_t at = windows.find(" | "); at != std::string::npos; at = windows.find(" | ", at + 1))
    ++entries;
  EXPECT_EQ(entries, 40u) << text;
  EXPECT_NE(windows.find("norm m0 314x207@"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrovan::apps
