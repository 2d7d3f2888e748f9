#include "core/window_helpers.h"

#include <gtest/gtest.h>

#include "platform/sim/testing.h"

namespace kestrovan::core {
namespace {

TEST(WindowHelpers, FrameRectFallsBackToTheOuterRectangle) {
  platform::sim::TestMachine m;
  const WindowId w = m.open_window({.frame = {100, 100, 900, 700}});
  EXPECT_EQ(window_frame_rect(w), (Rect{100, 100, 900, 700}));
  // The window manager cannot say: the outer rectangle, with its invisible borders.
  m.fault({.point = "desktop.frame_bounds", .times = 1});
  EXPECT_EQ(window_frame_rect(w), (Rect{93, 100, 907, 707}));
  EXPECT_EQ(window_frame_rect(w), (Rect{100, 100, 900, 700}));
  m.window(w).close();
  EXPECT_EQ(window_frame_rect(w), std::nullopt);
}

}  // namespace
}  // namespace kestrovan::core
