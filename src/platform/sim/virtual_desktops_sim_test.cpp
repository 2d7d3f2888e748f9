// The simulated virtual desktops: Ctrl+Win+arrow and activation switch the desktop on screen,
// Explorer's registry values mirror the order, and a move queued for a hung app never waits.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/desktop.h"
#include "platform/input.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "platform/virtual_desktops.h"

namespace kestrovan::platform::sim {
namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VirtualDesktops";

Guid desktop_id(uint8_t n) {
  Guid g;
  g.bytes[0] = n;
  g.bytes[15] = 0xAA;
  return g;
}

std::vector<std::byte> id_bytes(std::initializer_list<Guid> ids) {
  std::vector<std::byte> out;
  for (const Guid& g : ids) {
    for (uint8_t b : g.bytes)
      out.push_back(static_cast<std::byte>(b));
  }
  return out;
}

void press(uint16_t arrow, bool ctrl = true, bool logo = true) {
  std::vector<InputRecord> keys;
  if (ctrl)
    keys.push_back(KeyInput{0xA2, 0, 0});
  if (logo)
    keys.push_back(KeyInput{0x5B, 0, win::kKeyEventExtendedKey});
  keys.push_back(KeyInput{arrow, 0, win::kKeyEventExtendedKey});
  keys.push_back(KeyInput{arrow, 0, win::kKeyEventExtendedKey | win::kKeyEventKeyUp});
  if (logo)
    keys.push_back(KeyInput{0x5B, 0, win::kKeyEventExtendedKey | win::kKeyEventKeyUp});
  if (ctrl)
    keys.push_back(KeyInput{0xA2, 0, win::kKeyEventKeyUp});
  ASSERT_EQ(input().send(keys), keys.size());
}

Guid current(const TestMachine&) {
  auto key = registry().open(RegHive::CurrentUser, kKey, RegAccess::Read);
  EXPECT_TRUE(key.ok());
  auto value = (*key)->value("CurrentVirtualDesktop");
  EXPECT_TRUE(value.ok());
  const auto* data = reinterpret_cast<const uint8_t*>(value->bytes.data());
  return Guid::from_bytes(std::span(data, value->bytes.size())).value_or(Guid{});
}

TEST(SimVirtualDesktops, KeysActivationAndTheRegistryMirror) {
  TestMachine m;
  const Guid a = desktop_id(1), b = desktop_id(2), c = desktop_id(3);
  m.set_virtual_desktops({a, b, c}, a);
  auto key = registry().open(RegHive::CurrentUser, kKey, RegAccess::Read);
  ASSERT_TRUE(key.ok());
  auto order = (*key)->value("VirtualDesktopIDs");
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(order->type, RegType::Binary);
  EXPECT_EQ(order->bytes, id_bytes({a, b, c}));
  EXPECT_EQ(current(m), a);

  // Ctrl+Win+Right twice, then once past the end: the last desktop stays.
  press(0x27);
  EXPECT_EQ(current(m), b);
  press(0x27);
  press(0x27);
  EXPECT_EQ(current(m), c);
  // The arrow without both modifiers does nothing.
  press(0x25, true, false);
  press(0x25, false, true);
  EXPECT_EQ(current(m), c);
  press(0x25);
  EXPECT_EQ(current(m), b);

  // Activating a window on another desktop shows its desktop.
  const WindowId w = m.open_window({.title = "away", .more = {{"desktop", a.text()}}});
  auto manager = virtual_desktops().manager();
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ((*manager)->is_on_current(w).value(), false);
  EXPECT_TRUE(desktop().set_foreground(w));
  EXPECT_EQ(current(m), a);
  EXPECT_EQ((*manager)->is_on_current(w).value(), true);

  // A value the test stores itself wins over the mirror.
  m.set_registry_value(RegHive::CurrentUser, kKey, "VirtualDesktopIDs",
                       RegValue{RegType::Binary, std::vector<std::byte>(20, std::byte{1})});
  EXPECT_EQ((*key)->value("VirtualDesktopIDs")->bytes.size(), 20u);
}

TEST(SimVirtualDesktops, AQueuedMoveDoesNotWaitForAHungApp) {
  TestMachine m;
  // Another process's window that answers 6 s late.
  auto child = m.spawn({"/bin/sleep", "30"});
  const WindowId w = m.open_window(
      {.pid = child.pid(), .frame = {100, 100, 900, 700}, .more = {{"behaviour", {{"hang_ms", 6000}}}}});
  const auto outer = desktop().window_rect(w).value();
  const Rect wanted{outer.left + 10, outer.top, outer.right + 10, outer.bottom};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(desktop()
                  .set_pos(w, win::kHwndTop, wanted,
                           win::kSwpNoZOrder | win::kSwpNoActivate | win::kSwpAsyncWindowPos)
                  .ok());
  // Well before the app would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(desktop().frame_bounds(w)->left, 110);
  // Without the flag the caller waits for the app.
  const auto again = std::chrono::steady_clock::now();
  ASSERT_TRUE(desktop().set_pos(w, win::kHwndTop, outer, win::kSwpNoZOrder).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - again, 5900ms);
}

}  // namespace
}  // namespace kestrovan::platform::sim
