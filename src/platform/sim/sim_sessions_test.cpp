#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/capture.h"
#include "platform/sim/compose.h"
#include "platform/sim/sim_capture.h"
#include "platform/sim/state_file.h"
#include "platform/tokens.h"
#include "platform/sim/sim_sessions.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

std::string input_desktop_name() {
  auto desktop = sessions().open_input_desktop(win::kDesktopReadObjects);
  if (!desktop)
    return "error " + std::to_string(desktop.error().code);
  auto units = (*desktop)->name_units();
  if (!units)
    return "no name";
  return std::string(units->begin(), std::find(units->begin(), units->end(), u'\0'));
}

bool process_runs(const std::string& exe) {
  for (const auto& p : processes().list_processes())
    if (p.name == exe)
      return true;
  return false;
}

template <class T>
std::optional<T> ok(const Outcome<T>& r) {
  if (!r)
    return std::nullopt;
  return *r;
}

MouseInput relative(int32_t dx, int32_t dy) {
  return {.dx = dx, .dy = dy, .flags = win::kMouseEventMove};
}

TEST(SimSessions, LockCoverUacAndScreenSaverMoveTheInput) {
  TestMachine m;
  auto& s = sessions();
  EXPECT_EQ(s.console_session(), 1u);
  EXPECT_EQ(ok(s.session_of(processes().self())), std::optional<uint32_t>(1u));
  EXPECT_EQ(ok(s.lock_state(1)), std::optional<bool>(false));
  EXPECT_FALSE(s.lock_state(2));
  EXPECT_EQ(input_desktop_name(), "Default");

  // With the cover, LockApp.exe's window is in front on Default.
  m.lock();
  EXPECT_EQ(ok(s.lock_state(1)), std::optional<bool>(true));
  EXPECT_EQ(input_desktop_name(), "Default");
  const WindowId cover = desktop().foreground();
  ASSERT_NE(cover, 0u);
  const auto facts = desktop().facts(cover);
  ASSERT_TRUE(facts);
  EXPECT_EQ(processes().image_path(facts->pid),
            "C:\\Windows\\SystemApps\\Microsoft.LockApp_cw5n1h2txyewy\\LockApp.exe");
  EXPECT_EQ(ok(s.session_of(facts->pid)), std::optional<uint32_t>(1u));
  m.unlock();
  EXPECT_FALSE(desktop().is_window(cover));
  EXPECT_FALSE(process_runs("LockApp.exe"));

  // Without it the secure desktop has the input: a user's process cannot open it, and no window
  // is in front.
  m.lock(false);
  EXPECT_EQ(input_desktop_name(), "error 5");
  EXPECT_EQ(desktop().foreground(), 0u);
  m.unlock();
  EXPECT_EQ(input_desktop_name(), "Default");

  m.uac(true);
  EXPECT_TRUE(process_runs("consent.exe"));
  EXPECT_EQ(input_desktop_name(), "error 5");
  m.uac(false);
  EXPECT_FALSE(process_runs("consent.exe"));
  m.screensaver(true);
  EXPECT_EQ(input_desktop_name(), "Screen-saver");
  m.screensaver(false);
  EXPECT_EQ(input_desktop_name(), "Default");

  m.fault({.point = "sessions.info", .error = 1, .times = 1});
  EXPECT_FALSE(s.lock_state(1));
  m.fault({.point = "sessions.input_desktop", .times = 1, .more = {{"name_error", true}}});
  EXPECT_EQ(input_desktop_name(), "no name");
}

TEST(SimSessions, InputGoesInOnlyFromTheInputDesktopAndAMoveEndsTheScreenSaver) {
  TestMachine m;
  m.screensaver(true);
  const InputRecord touch[] = {relative(24, 0), relative(-24, 0)};
  // This thread is on Default, the screen saver has the input: logged, not inserted.
  EXPECT_EQ(input().send(touch), 0u);
  EXPECT_EQ(sessions().thread_desktop(), "Default");
  std::thread saver([&] {
    auto desktop = sessions().open_input_desktop(win::kGenericAll | win::kDesktopReadObjects);
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(sessions().set_thread_desktop(**desktop));
    EXPECT_EQ(sessions().thread_desktop(), "Screen-saver");
    EXPECT_EQ(input().send(touch), 2u);
  });
  saver.join();
  EXPECT_EQ(sessions().thread_desktop(), "Default");
  const auto log = m.input_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["desktop"], "Default");
  EXPECT_EQ(log[0]["inserted"], false);
  EXPECT_EQ(log[2]["desktop"], "Screen-saver");
  EXPECT_EQ(log[2]["inserted"], true);
  EXPECT_EQ(log[2]["dx"], 24);
  EXPECT_EQ(log[3]["dx"], -24);
  EXPECT_EQ(log[3]["cursor"], json::array({984, 540}));  // where the first move put it
  EXPECT_EQ(m.read_json("session.json").value("input_desktop", ""), "Default");
  EXPECT_EQ(desktop().cursor()->x, 960);
}

TEST(SimSessions, AbsoluteMovesSpanTheVirtualScreenAndTheShortFaultLeavesRecordsOut) {
  TestMachine m;
  m.set_monitors({{.rect = {0, 0, 1920, 1080}}, {.rect = {1920, 0, 3840, 1080}}});
  const auto absolute = [](int32_t x, int32_t y) {
    return InputRecord{
        MouseInput{.dx = x, .dy = y, .flags = win::kMouseEventMove | win::kMouseEventAbsolute}};
  };
  struct Case {
    int32_t x, y;
    int32_t want_x, want_y;
  };
  for (const Case c : {Case{0, 0, 0, 0}, Case{32768, 32768, 1920, 540},
                       Case{65535, 65535, 3839, 1079}, Case{70000, -5, 3839, 0}}) {
    const InputRecord record[] = {absolute(c.x, c.y)};
    EXPECT_EQ(input().send(record), 1u);
    const auto pos = desktop().cursor();
    EXPECT_EQ(pos->x, c.want_x) << c.x;
    EXPECT_EQ(pos->y, c.want_y) << c.y;
  }
  m.fault({.point = "input.send", .times = 1, .more = {{"short", 1}}});
  const InputRecord two[] = {relative(5, 0), relative(5, 0)};
  EXPECT_EQ(input().send(two), 1u);
  const auto log = m.input_log();
  EXPECT_EQ(log[log.size() - 2]["inserted"], true);
  EXPECT_EQ(log.back()["inserted"], false);
}

// A continuous state is the thread's until it sets another and is recorded for the process; a
// one-off request changes nothing; a failing call answers 0.
TEST(SimSessions, ExecutionStatesAreRecordedByProcess) {
  TestMachine m;
  const uint32_t self = processes().self();
  EXPECT_EQ(recorded_execution_state(m.root(), self), std::nullopt);
  std::thread([&] {
    auto& s = sessions();
    const uint32_t held = win::kEsContinuous | win::kEsDisplayRequired;
    EXPECT_EQ(s.set_execution_state(held), win::kEsContinuous);
    EXPECT_EQ(recorded_execution_state(m.root(), self), std::optional<uint32_t>(held));
    EXPECT_EQ(s.set_execution_state(win::kEsSystemRequired), held);
    EXPECT_EQ(recorded_execution_state(m.root(), self), std::optional<uint32_t>(held));
    m.fault({.point = "sessions.execution_state", .times = 1});
    EXPECT_EQ(s.set_execution_state(win::kEsContinuous), 0u);
    EXPECT_EQ(s.set_execution_state(win::kEsContinuous), held);
    EXPECT_EQ(recorded_execution_state(m.root(), self),
              std::optional<uint32_t>(win::kEsContinuous));
  }).join();
}

// A thread on the secure desktop captures that desktop, by duplication and by screen copy, and
// its typing goes to the desktop's field; a thread elsewhere gets neither.
TEST(SimSessions, TheSecureDesktopIsWhatAThreadOnWinlogonSeesAndTypesInto) {
  TestMachine m;
  m.set_monitors({{.rect = {0, 0, 640, 360}}});
  m.update_machine([](json& j) {
    j["identity"] = {{"local_system", true}, {"session", 1}, {"ui_access", true}};
  });
  EXPECT_TRUE(tokens().self_facts()->ui_access);
  m.lock(false);
  const InputRecord a[] = {KeyInput{0, u'a', win::kKeyEventUnicode}};
  EXPECT_EQ(input().send(a), 0u);
  EXPECT_EQ(input().last_send_error(), win::kAccessDenied);
  std::thread([&] {
    auto desktop = sessions().open_input_desktop(win::kGenericAll);
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(sessions().set_thread_desktop(**desktop));
    auto device = capture().open_device(0);
    ASSERT_TRUE(device);
    auto duplication = (*device)->duplicate_output(0);
    ASSERT_TRUE(duplication) << duplication.error().text;
    // The picture is painted at some moment of the acquire: its frame number is the one of a
    // moment between the two readings of the clock around it.
    const uint32_t first = secure_look(m.read_json("session.json"), machine_now_ms()).frame;
    auto frame = (*duplication)->acquire_next_frame(std::chrono::milliseconds(0));
    ASSERT_TRUE(frame);
    const Image& picture = static_cast<SimTexture&>(*frame->resource).image();
    const uint32_t last = secure_look(m.read_json("session.json"), machine_now_ms()).frame;
    EXPECT_GE(read_frame_number(picture), first);
    EXPECT_LE(read_frame_number(picture), last);
    EXPECT_NE(picture.pixel(600, 20)[0], kWallpaperGrey);  // not the user's desktop
    ASSERT_TRUE((*duplication)->release_frame());

    // Typing fills the field (one dot a character) and Enter empties it; a new picture shows it.
    EXPECT_EQ(input().send(a), 1u);
    EXPECT_EQ(input().last_send_error(), 0);
    EXPECT_EQ(m.read_json("session.json")["secure_field"], 1);
    EXPECT_TRUE((*duplication)->acquire_next_frame(std::chrono::milliseconds(0)));
    ASSERT_TRUE((*duplication)->release_frame());
    const InputRecord enter[] = {KeyInput{win::kVkReturn, 0, 0}};
    EXPECT_EQ(input().send(enter), 1u);
    EXPECT_EQ(m.read_json("session.json")["secure_field"], 0);

    // The screen copy reads the same desktop, in one colour when the machine says so.
    auto copy = capture().copy_screen();
    ASSERT_TRUE(copy && copy->has_screen_dc() && copy->has_memory_dc());
    auto bits = copy->create_dib(640, 360);
    ASSERT_TRUE(bits && *bits);
    ASSERT_TRUE(copy->select_dib());
    auto session = m.read_json("session.json");
    session["secure_uniform"] = "102030";
    m.write_json("session.json", session);
    ASSERT_TRUE(copy->blit(640, 360));
    const uint8_t* p = *bits;
    EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16, 0x102030);
    EXPECT_EQ(p[(359 * 640 + 639) * 4 + 2], 0x10);
    std::fill(*bits, *bits + 640 * 360 * 4, uint8_t{0});
    copy.reset();
    EXPECT_EQ(screen_bitmap_counts().live, 0);
  }).join();
  const auto log = m.input_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["desktop"], "Default");
  EXPECT_EQ(log[1]["desktop"], "Winlogon");
  EXPECT_EQ(log[1]["inserted"], true);
}

}  // namespace
}  // namespace kestrovan::platform::sim
