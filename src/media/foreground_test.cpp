#include "media/foreground.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/check.h"
#include "media/testing/audio_test_support.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using platform::WindowId;

// Windows of two other programs (phantom processes) and one of this process.
constexpr uint32_t kEditor = 0x40000101;
constexpr uint32_t kBrowser = 0x40000102;

std::vector<WindowId> windows_of(const std::vector<ForegroundEntry>& entries) {
  std::vector<WindowId> out;
  for (const auto& e : entries)
    out.push_back(e.window);
  return out;
}

// Waits (at most 10 s) until the history holds `n` entries.
bool history_reaches(size_t n) {
  for (int i = 0; i < 2000 && foreground_history().size() < n; ++i)
    std::this_thread::sleep_for(5ms);
  return foreground_history().size() >= n;
}

// The history and its watch are once per process, so each test runs in a process of its own.
class ForegroundWatch : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void switching_between_other_programs() {
  {
    platform::sim::TestMachine m({.manual_clock = true});
    const WindowId editor = m.open_window({.pid = kEditor});
    const WindowId browser = m.open_window({.pid = kBrowser});
    const WindowId own = m.open_window({});
    const WindowId dialog = m.open_window({.pid = kEditor, .owner = editor});
    m.window(editor).front();

    // The first reading holds the window in front when the watch began, an hour back.
    const auto first = note_foreground_change();
    CHECK(windows_of(first) == std::vector<WindowId>{editor});
    CHECK(first[0].at == platform::clock().steady_now() - kBeforeTheWatch);
    CHECK(windows_of(note_foreground_change()) == std::vector<WindowId>{editor});  // no change

    // Two other programs: two entries. The streamer's own window is not seen by the hook; the
    // browser after it shows that its event was passed over, not delayed.
    m.window(browser).front();
    m.window(own).front();
    m.window(dialog).front();
    CHECK(history_reaches(3));
    CHECK((windows_of(foreground_history()) == std::vector<WindowId>{editor, browser, dialog}));
    // A reading records the own window once it is in front.
    m.window(own).front();
    CHECK((windows_of(note_foreground_change()) ==
           std::vector<WindowId>{editor, browser, dialog, own}));
  }
  std::exit(0);
}

TEST_F(ForegroundWatch, OtherProgramsAreSeenAndOwnWindowsAreNot) {
  EXPECT_EXIT(switching_between_other_programs(), ::testing::ExitedWithCode(0), "");
}

void refused_hook() {
  {
    RecordedLog log;
    platform::sim::TestMachine m;
    m.fault({.point = "windowevents.subscribe", .error = 5});
    const WindowId editor = m.open_window({.pid = kEditor});
    m.window(editor).front();
    CHECK(windows_of(note_foreground_change()) == std::vector<WindowId>{editor});
    const char* warning =
        "cannot watch which window comes to the front; starts are told by their windows alone";
    // Without the hook only readers record.
    m.window(m.open_window({.pid = kBrowser})).front();
    CHECK(foreground_history().size() == 1);
    CHECK(note_foreground_change().size() == 2);
    size_t warnings = 0;
    for (size_t at = 0; (at = log.all().find(warning, at)) != std::string::npos; ++at)
      ++warnings;
    CHECK(warnings == 1);
  }
  std::exit(0);
}

TEST_F(ForegroundWatch, ARefusedHookWarnsOnceAndReadersStillRecord) {
  EXPECT_EXIT(refused_hook(), ::testing::ExitedWithCode(0), "");
}

void nothing_in_front_then_a_full_history() {
  {
    platform::sim::TestMachine m({.manual_clock = true});
    CHECK(note_foreground_change().empty());  // nothing in front: nothing recorded
    // The watch runs all the same: another program coming to the front is recorded.
    const WindowId editor = m.open_window({.pid = kEditor});
    m.window(editor).front();
    CHECK(history_reaches(1));
    const auto t0 = platform::clock().steady_now();
    for (WindowId w = 2; w <= 2 * 128; w += 2)
      record_foreground_window(w, t0);
    record_foreground_window(0, t0);  // ignored
    const auto all = foreground_history();
    CHECK(all.size() == kForegroundHistoryLimit);
    CHECK(all.front().window == 2 && all.back().window == 256);  // the editor went first
  }
  std::exit(0);
}

TEST_F(ForegroundWatch, NothingInFrontRecordsNothingAndTheNewest128AreKept) {
  EXPECT_EXIT(nothing_in_front_then_a_full_history(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrovan::media
