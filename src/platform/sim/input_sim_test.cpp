// The simulated keyboard, the effects of injected input on windows, and the clipboard.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/services.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/input_record.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

KeyInput key(uint16_t vk, bool up = false) {
  return {vk, 0, up ? win::kKeyEventKeyUp : 0u};
}
KeyInput scan(uint16_t code, bool up = false) {
  uint32_t flags = win::kKeyEventScanCode | (up ? win::kKeyEventKeyUp : 0u);
  if ((code >> 8) == 0xE0)
    flags |= win::kKeyEventExtendedKey;
  return {0, static_cast<uint16_t>(code & 0xFF), flags};
}
KeyInput unicode(char16_t unit) {
  return {0, unit, win::kKeyEventUnicode};
}

TEST(SimKeyboard, LayoutsTranslateKeysAndCharacters) {
  TestMachine m;
  auto& in = input();
  struct Case {
    const char* name;
    uint32_t got, want;
  };
  const Case cases[] = {
      {"'A' is Shift and A", in.vk_for_char(u'A', win::kLayoutUs), 0x141},
      {"'a' is A alone", in.vk_for_char(u'a', win::kLayoutUs), 0x41},
      {"'?' is Shift and /", in.vk_for_char(u'?', win::kLayoutUs), 0x1BF},
      {"US has no 'é'", in.vk_for_char(u'é', win::kLayoutUs), 0xFFFF},
      {"A's scan code", in.map_key(0x41, KeyMapping::VkToVsc, win::kLayoutUs), 0x1E},
      {"right Ctrl's scan code without its prefix",
       in.map_key(0xA3, KeyMapping::VkToVsc, win::kLayoutUs), 0x1D},
      {"scan 0x1D is left Ctrl", in.map_key(0x1D, KeyMapping::VscToVkEx, win::kLayoutUs), 0xA2},
      {"scan 0xE01D is right Ctrl", in.map_key(0xE01D, KeyMapping::VscToVkEx, win::kLayoutUs),
       0xA3},
      {"US has no Hangul key", in.map_key(0x72, KeyMapping::VscToVkEx, win::kLayoutUs), 0},
      {"Korean has it", in.map_key(0x72, KeyMapping::VscToVkEx, win::kLayoutKorean), 0x15},
      {"an unknown layout has nothing", in.map_key(0x41, KeyMapping::VkToVsc, 0x04070407), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(in.to_unicode(0x41, 0x1E, false, true, win::kLayoutUs), u"A");
  EXPECT_EQ(in.to_unicode(0x41, 0x1E, true, true, win::kLayoutUs), u"a");
  EXPECT_EQ(in.to_unicode(0x31, 0x02, true, true, win::kLayoutUs), u"!");
  EXPECT_FALSE(in.activate_layout(0x04070407));
  EXPECT_TRUE(in.activate_layout(win::kLayoutKorean));
  EXPECT_EQ(in.layout_of(desktop().current_thread()), win::kLayoutKorean);
}

TEST(SimInput, KeysReachTheForegroundWindowAndPressesActivate) {
  TestMachine m;
  const WindowId back = m.open_window({.frame = {0, 0, 400, 400}});
  const WindowId front = m.open_window({.frame = {500, 0, 900, 400}});
  m.window(front).front();
  const std::vector<InputRecord> typed = {key(win::kVkShift),
                                          key(0x41),
                                          key(0x41, true),
                                          key(win::kVkShift, true),  // A
                                          scan(0x30),
                                          scan(0x30, true),  // b
                                          key(win::kVkCapital),
                                          key(win::kVkCapital, true),
                                          key(0x43),
                                          key(0x43, true),  // C
                                          unicode(u'é'),
                                          unicode(0xD83D),
                                          unicode(0xDE00),  // é 😀
                                          key(win::kVkReturn),
                                          key(win::kVkReturn, true)};
  EXPECT_EQ(input().send(typed), typed.size());
  EXPECT_EQ(m.window(front).received_text(), "AbCé😀\n");
  const auto log = m.input_log();
  EXPECT_EQ(log[1]["char"], "A");
  EXPECT_EQ(log[1]["fg"], fmt::format("0x{:x}", front));

  // A press over the window behind brings it to the front.
  const InputRecord click[] = {MouseInput{10000, 10000, 0, 0xC001}, MouseInput{0, 0, 0, 0x0002},
                               MouseInput{0, 0, 0, 0x0004}};
  EXPECT_EQ(input().send(click), 3u);
  EXPECT_EQ(desktop().foreground(), back);
  ASSERT_EQ(m.window(back).received().size(), 1u);
  EXPECT_EQ(m.window(back).received()[0]["button"], "left");
}

// What an input leaves goes to input.json and received.log; windows.json is written only when
// the input moves the pointer or changes the z-order or the foreground.
TEST(SimInput, OnlyInputThatChangesWindowsRewritesWindowsJson) {
  TestMachine m;
  const WindowId cover = m.open_window({.frame = {0, 0, 100, 100}, .topmost = true});
  const WindowId app = m.open_window({.frame = {200, 0, 600, 400}});
  const WindowId aside = m.open_window({.frame = {700, 0, 900, 400}});
  m.window(app).front();
  const auto windows = m.root() / "desktop" / "windows.json";
  auto written = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(windows.c_str(), &st), 0);
    return std::pair{st.st_ino, st.st_mtim.tv_nsec};
  };
  auto z_order = [&] {
    std::vector<WindowId> ids;
    for (const auto& w : m.desktop_store().state()->windows) {
      if (w.id == cover || w.id == app || w.id == aside)  // the shell's own windows aside
        ids.push_back(w.id);
    }
    return ids;
  };
  const MouseInput down{0, 0, 0, 0x0002}, up{0, 0, 0, 0x0004};
  auto at = [](int32_t x, int32_t y) {  // absolute over the default 1920x1080 screen
    return MouseInput{x * 65536 / 1920 + 1, y * 65536 / 1080 + 1, 0, 0x8001};
  };
  ASSERT_EQ(input().send(std::vector<InputRecord>{at(300, 200)}), 1u);
  ASSERT_EQ(desktop().foreground(), app);
  const auto before = written();
  const auto order = z_order();
  // The app is in front and on top of its band (only topmost windows lie above it).
  ASSERT_EQ(order, (std::vector<WindowId>{cover, app, aside}));
  const std::vector<InputRecord> click = {at(300, 200), down, up, KeyInput{0x41, 0, 0},
                                          KeyInput{0x41, 0, win::kKeyEventKeyUp}};
  ASSERT_EQ(input().send(click), click.size());
  EXPECT_EQ(written(), before);
  EXPECT_EQ(m.window(app).received().size(), 2u);
  EXPECT_EQ(m.window(app).received()[0]["button"], "left");
  EXPECT_EQ(m.window(app).received_text(), "a");
  EXPECT_EQ(m.input_log().back()["seq"], m.input_log().front()["seq"].get<uint64_t>() + 5);
  const auto last = read_input_counters(m.root()).last_input;
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->key);
  EXPECT_EQ(last->by, static_cast<uint32_t>(::getpid()));

  // A window raised over the app without taking the foreground: a press on the app raises it
  // again, and a press elsewhere activates the window there.
  ASSERT_TRUE(m.desktop_store()
                  .modify([&](DesktopEdit& edit) -> Outcome<void> {
                    edit.state.raise(aside);
                    return {};
                  })
                  .ok());
  ASSERT_EQ(desktop().foreground(), app);
  ASSERT_EQ(input().send(std::vector<InputRecord>{down, up}), 2u);
  EXPECT_EQ(z_order(), order);
  ASSERT_EQ(input().send(std::vector<InputRecord>{at(800, 200), down, up}), 3u);
  EXPECT_EQ(desktop().foreground(), aside);
  EXPECT_EQ(m.window(aside).received().size(), 1u);
  EXPECT_EQ(m.window(app).received().size(), 3u);

  // windows.json of an earlier build, with what input left in it, still reads.
  json old = read_json_file(windows).value();
  old["next_input"] = 7;
  old["last_input"] = {{"t", 5}, {"by", 1}, {"kind", "key"}};
  old["windows"][0]["received"] = json::array({{{"seq", 1}, {"text", "x"}}});
  old["windows"][0]["title"] = "of an earlier build";
  m.write_json("desktop/windows.json", old);
  EXPECT_EQ(m.desktop_store().state()->windows.front().title, "of an earlier build");
}

TEST(SimInput, WindowsKeepTheirLayoutAndImeState) {
  TestMachine m;
  const WindowId w = m.open_window({});
  const WindowId plain = m.open_window({});
  m.window(w).set_keyboard(win::kLayoutKorean, "composing");
  const auto facts = desktop().facts(w);
  EXPECT_EQ(input().layout_of(facts->thread), win::kLayoutKorean);
  const auto composing = input().ime_status(w, std::chrono::milliseconds(100));
  EXPECT_TRUE(composing.has_ime_window);
  EXPECT_EQ(composing.open_status, 1u);
  EXPECT_EQ(composing.conversion_mode, win::kImeCmodeNative);
  EXPECT_FALSE(input().ime_status(plain, std::chrono::milliseconds(100)).has_ime_window);
  m.window(w).set_keyboard(win::kLayoutKorean, "hung");
  const auto hung = input().ime_status(w, std::chrono::milliseconds(1));
  EXPECT_TRUE(hung.has_ime_window);
  EXPECT_FALSE(hung.open_status);
}

TEST(SimClipboard, HolderSequenceAndText) {
  TestMachine m;
  auto& c = clipboard();
  EXPECT_FALSE(c.has_text());
  m.set_clipboard("a\r\nb");
  const uint32_t seq = c.sequence();
  EXPECT_TRUE(c.has_text());
  {
    auto s = c.open();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->text(), std::u16string(u"a\r\nb\0", 5));
    // Another thread of this process cannot open it meanwhile.
    std::thread([&] { EXPECT_FALSE(clipboard().open().ok()); }).join();
    ASSERT_TRUE((*s)->empty().ok());
    ASSERT_TRUE((*s)->set_text(std::u16string(u"x\xD800", 2)).ok());  // unterminated, unpaired
  }
  EXPECT_EQ(c.sequence(), seq + 2);
  EXPECT_EQ(m.clipboard()["raw"], "0078d800");
  EXPECT_FALSE(m.clipboard().contains("holder"));
  m.hold_clipboard(4242, std::chrono::milliseconds(60'000));
  EXPECT_FALSE(c.open().ok());
  m.hold_clipboard(4242, std::chrono::milliseconds(0));
  EXPECT_TRUE(c.open().ok());
}

}  // namespace
}  // namespace kestrovan::platform::sim
