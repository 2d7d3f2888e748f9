#include "ui/setup_accessible.h"

#include <gtest/gtest.h>

#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::ui {
namespace {

namespace win = platform::win;

TEST(SetupAccessible, RegistryReplacesForgetsAndAnswersOnlyTheUiaRootId) {
  platform::sim::TestMachine m;
  auto& ui = platform::ui();
  (void)ui.register_class(
      "KvAccessible", [](platform::WindowId, uint32_t, uint64_t, int64_t) { return int64_t{0}; });
  const platform::WindowId w = ui.create_window({.cls = "KvAccessible"}).value();
  const platform::WindowId b =
      ui.create_control(w, {.kind = platform::ControlKind::Button, .id = 101}).value();

  accessible_provider_new(b, ElementKind::Button, "Copy", 101, w);
  const ProviderRef first = uia_provider_for_window(b);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name().value(), "Copy");
  EXPECT_EQ(first->role().value(), platform::AccessibleRole::Button);
  EXPECT_EQ(first->keyboard_focusable().value(), std::nullopt);
  // A new name makes a new provider; the old one keeps its name for a client that holds it.
  accessible_provider_new(b, ElementKind::Button, "Copied", 101, w);
  EXPECT_EQ(uia_provider_for_window(b)->name().value(), "Copied");
  EXPECT_EQ(first->name().value(), "Copy");

  EXPECT_EQ(answer_get_object(b, -4), std::nullopt);
  EXPECT_EQ(answer_get_object(b, win::kUiaRootObjectId), 1);
  EXPECT_EQ(answer_get_object(w, win::kUiaRootObjectId), std::nullopt);  // no provider

  // Invoking posts exactly what a click sends.
  ASSERT_TRUE(uia_provider_for_window(b)->invoke().ok());
  platform::UiMessage msg;
  ASSERT_TRUE(ui.peek_message(msg));
  EXPECT_EQ(msg.window, w);
  EXPECT_EQ(msg.message, win::kWmCommand);
  EXPECT_EQ(msg.wparam, 101u);
  EXPECT_EQ(msg.lparam, static_cast<int64_t>(b));

  const ProviderRef held = uia_provider_for_window(b);
  accessible_provider_disconnect(b);
  EXPECT_EQ(uia_provider_for_window(b), nullptr);
  EXPECT_EQ(uia_provider_forget(b), nullptr);
  ASSERT_TRUE(ui.destroy(w).ok());
  for (const auto& result : {held->name().ok(), held->role().ok(), held->invoke().ok()})
    EXPECT_FALSE(result);
  EXPECT_EQ(held->name().error().code, win::kUiaElementNotAvailable);
}

}  // namespace
}  // namespace kestrovan::ui
