#include "media/typing.h"

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"
#include "media/input_verdict.h"
#include "media/testing/encoder_test_support.h"
#include "media/testing/input_test_support.h"

namespace kestrovan::media {
namespace {

using testing_support::InputMachine;
namespace w = platform::win;

TEST(TypeText, LineBreaksAndPairsMakeTheirUnits) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"CR LF",
       "a\r\nb",
       {"key 0x0 0x61 0x4", "key 0x0 0x61 0x6", "key 0xd 0x1c 0x8", "key 0xd 0x1c 0xa",
        "key 0x0 0x62 0x4", "key 0x0 0x62 0x6"}},
      {"a lone CR",
       "a\rb",
       {"key 0x0 0x61 0x4", "key 0x0 0x61 0x6", "key 0xd 0x1c 0x8", "key 0xd 0x1c 0xa",
        "key 0x0 0x62 0x4", "key 0x0 0x62 0x6"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    InputMachine f;
    const uint64_t seq = f.next_seq();
    const auto r = type_text(f.state, c.text);
    EXPECT_EQ(r.end, TypingResult::End::AllTyped) << c.name;
    EXPECT_EQ(f.records_since(seq), c.want) << c.name;
  }
  InputMachine f;
  // An emoji at units 10 and 11 travels in the first piece, which has 11 units.
  const auto r = type_text(f.state, "123456789😀ab");
  EXPECT_EQ(typing_steps_text(r.steps), "in_front,not_console,send_keys0_unicode11");
  EXPECT_EQ(r.units, 13u);
  EXPECT_EQ(f.m.window(f.app).received_text(), "123456789😀ab");
}

TEST(TypeText, PacedAtOneHundredUnitsASecondAfterABurst) {
  InputMachine f;
  const auto start = platform::clock().steady_now();
  const uint64_t seq = f.next_seq();
  const auto r = type_text(f.state, std::string(300, 'x'));
  EXPECT_EQ(r.end, TypingResult::End::AllTyped);
  // One call per piece of 10: the records of a call share their time.
  std::vector<int64_t> call_ms;
  int64_t prev = -1;
  const int64_t t0 =
      std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  int n = 0;
  for (const auto& l : f.m.input_since(seq)) {
    if (n++ % 20 == 0) {
      const int64_t t = l["t"].get<int64_t>() - t0;
      call_ms.push_back(t);
      EXPECT_GE(t, prev);
      prev = t;
    }
  }
  ASSERT_EQ(call_ms.size(), 30u);
  for (size_t i = 0; i < 25; ++i)
    EXPECT_EQ(call_ms[i], 0) << i;
  EXPECT_EQ(call_ms[25], 40);
  for (size_t i = 26; i < 30; ++i)
    EXPECT_EQ(call_ms[i] - call_ms[i - 1], 100) << i;
  // The budget carries over: the next text waits at once.
  const auto next = type_text(f.state, "y");
  EXPECT_EQ(typing_step_label(next.steps.front()), "pause");
}

TEST(TypeText, ConsolesGetRealKeysWhereTheLayoutHasThem) {
  InputMachine f;
  const auto console =
      f.m.open_window({.cls = "ConsoleWindowClass", .frame = {100, 100, 900, 700}});
  f.m.window(console).front();
  f.state.app = make_app_window_test(console);
  uint64_t seq = f.next_seq();
  auto r = type_text(f.state, "Aé");
  EXPECT_EQ(
      f.records_since(seq),
      (std::vector<std::string>{"key 0x10 0x2a 0x0", "key 0x41 0x1e 0x0", "key 0x41 0x1e 0x2",
                                "key 0x10 0x2a 0x2", "key 0x0 0xe9 0x4", "key 0x0 0xe9 0x6"}));
  EXPECT_EQ(typing_steps_text(r.steps),
            "in_front,console,ime_none,layout_caps_lock_attach_detach,send_keys1_unicode1");
  EXPECT_EQ(f.m.window(console).received_text(), "Aé");

  // With Caps Lock on, 'a' needs Shift.
  f.m.set_caps_lock(true);
  seq = f.next_seq();
  (void)type_text(f.state, "a");
  EXPECT_EQ(f.records_since(seq).front(), "key 0x10 0x2a 0x0");
  EXPECT_EQ(f.m.window(console).received_text(), "Aéa");

  // An IME composing Hangul gets Unicode, as every window that is not a classic console does.
  f.m.window(console).set_keyboard(w::kLayoutKorean, "composing");
  seq = f.next_seq();
  r = type_text(f.state, "a");
  EXPECT_EQ(f.records_since(seq).front(), "key 0x0 0x61 0x4");
  EXPECT_EQ(typing_steps_text(r.steps), "in_front,console,ime_composing,send_keys0_unicode1");
}

TEST(TypeText, StopsWhenTheAppLeavesOrTheSessionEnds) {
  InputMachine f;
  RecordedLog log;
  const auto other = f.other({1000, 0, 1200, 200});
  f.m.set_foreground_lock("refuse");
  f.m.window(other).front();
  auto r = type_text(f.state, std::string(15, 'x'));
  EXPECT_EQ(r.end, TypingResult::End::Refused);
  EXPECT_EQ(r.verdict.verdict, InputVerdict::refuse(InputRefusal::NotInFront));
  EXPECT_EQ(log.count_containing(log::Level::Warn, "the app left the front"),
            0u);  // nothing typed yet

  InputMachine g;
  g.state.stop->store(true);
  g.state.typing.tokens = 0;
  r = type_text(g.state, "abc");
  EXPECT_EQ(r.end, TypingResult::End::Stopped);
  EXPECT_EQ(
      log.count_containing(log::Level::Warn, "the session ended before the text was all typed"),
      1u);
}

TEST(InjectKey, RoutesByScanCodeOrVirtualKey) {
  struct Step {
    uint16_t vk;
    bool down;
    std::optional<uint16_t> scan;
    std::vector<std::string> want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a scan code the layout knows",
       {{0x41, true, 0x1E, {"key 0x0 0x1e 0x8"}}, {0x41, false, 0x1E, {"key 0x0 0x1e 0xa"}}}},
      {"an extended scan code", {{0xA3, true, 0xE01D, {"key 0x0 0x1d 0x9"}}}},
      {"a virtual key alone takes its scan code",
       {{0x25, true, std::nullopt, {"key 0x25 0x4b 0x9"}}}},
      {"a scan code the layout lacks goes by virtual key",
       {{0x15, true, 0x72, {"key 0x15 0x0 0x0"}}}},
      {"0x0150 is ignored", {{0x41, true, 0x0150, {"key 0x41 0x0 0x0"}}}},
      {"a low byte of 0 is ignored", {{0x41, true, 0xE000, {"key 0x41 0x0 0x0"}}}},
      {"nothing to send", {{0, true, 0x0150, {}}}},
      {"an up by scan code for a key pressed by virtual key",
       {{0x15, true, 0x72, {"key 0x15 0x0 0x0"}}, {0x15, false, 0x72, {"key 0x15 0x0 0x2"}}}},
  };
  for (const auto& c : cases) {
    InputMachine f;
    for (const auto& s : c.steps) {
      const uint64_t seq = f.next_seq();
      const auto out = inject_key(f.state, s.vk, s.down, s.scan);
      EXPECT_EQ(out.injected, !s.want.empty()) << c.name;
      EXPECT_EQ(f.records_since(seq), s.want) << c.name;
    }
    join_ime_watches_for_testing();
  }
}

TEST(InjectKey, NotesOnKeys) {
  InputMachine f;
  RecordedLog log;
  f.m.window(f.app).set_keyboard(w::kLayoutKorean, "composing");
  (void)inject_key(f.state, 0x15, true, 0x72);
  (void)inject_key(f.state, 0x15, false, 0x72);
  (void)inject_key(f.state, 0xFF, true, 0x0059);  // no US key has 0x59
  join_ime_watches_for_testing();
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_message;
  for (const auto& l : log.lines())
    by_message[l.message] = l.fields;
  const std::vector<std::pair<std::string, std::string>> hangul = {
      {"vk", "0x15"},         {"scan", "0x0072"},       {"down", "false"},
      {"route", "scan code"}, {"held", "by scan code"}, {"layout", "0x4120412"}};
  EXPECT_EQ(by_message["한/영 or 한자 key from the viewer"], hangul);
  EXPECT_EQ(by_message["a key a US keyboard does not have"],
            (std::vector<std::pair<std::string, std::string>>{{"scan", "0x0059"},
                                                              {"by", "virtual key"}}));
  EXPECT_EQ(log.count_containing(log::Level::Debug, "a physical keyboard's keys go by scan code"),
            1u);
  EXPECT_EQ(log.count_containing(
                log::Level::Info,
                "IME after a 한/영 or 한자 key: +0ms kestrovan_media_tests open=0x1 mode=0x1 | "
                "+20ms"),
      1u);
}

TEST(KeyHoldNote, HeldCharacterKeys) {
  KeyHoldTable table;
  const platform::SteadyTime t0{std::chrono::hours(1)};
  using std::chrono::milliseconds;
  EXPECT_FALSE(key_hold_note(table, 0x41, true, t0));
  EXPECT_FALSE(key_hold_note(table, 0x41, true, t0 + milliseconds(100)));  // a repeat
  const auto note = key_hold_note(table, 0x41, false, t0 + milliseconds(260));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->ms, 260u);
  EXPECT_EQ(note->downs, 2u);
  EXPECT_EQ(note->key_class, "letter");
  EXPECT_FALSE(key_hold_note(table, 0x20, true, t0));
  EXPECT_FALSE(key_hold_note(table, 0x20, false, t0 + milliseconds(200)));
  EXPECT_FALSE(key_hold_note(table, 0x10, true, t0));  // Shift has no class
  EXPECT_TRUE(table.empty());
  for (uint16_t vk = 0; vk < 256 && table.size() < 64; ++vk)
    (void)key_hold_note(table, vk, true, t0);
  ASSERT_EQ(table.size(), 64u);
  (void)key_hold_note(table, 0xE2, true, t0);  // the 65th
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace kestrovan::media
