#include "install/elevated_run.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/services.h"
#include "platform/shell.h"
#include "ui/tray_dialogs.h"

namespace kestrovan::install {
namespace {

// Without a setup window: no kept window, a plain wait.
class NoSetupWindow final : public SetupWindowLink {
 public:
  platform::WindowId kept_window() override { return 0; }
  bool pump_messages_while_waiting(platform::Child& child, uint32_t ms) override {
    auto ended = child.wait(std::chrono::milliseconds(ms));
    return ended && ended->has_value();
  }
  void close_setup_window() override {}
};

std::mutex& link_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<SetupWindowLink>& link_slot() {
  static std::shared_ptr<SetupWindowLink> link = std::make_shared<NoSetupWindow>();
  return link;
}

std::shared_ptr<SetupWindowLink> setup_window() {
  std::lock_guard lock(link_mutex());
  return link_slot();
}

// MB_SETFOREGROUND always: a box of the install steps comes in front of the setup window.
platform::BoxStyle box_style(uint32_t flags) {
  return ui::message_box_style(flags | ui::mb::kSetForeground);
}

}  // namespace

std::shared_ptr<SetupWindowLink> install_setup_window_link(std::shared_ptr<SetupWindowLink> link) {
  if (!link)
    link = std::make_shared<NoSetupWindow>();
  std::lock_guard lock(link_mutex());
  std::swap(link_slot(), link);
  if (dynamic_cast<NoSetupWindow*>(link.get()))
    return nullptr;
  return link;
}

bool wait_pumping_messages(platform::Child& child, uint32_t ms) {
  return setup_window()->pump_messages_while_waiting(child, ms);
}

Result<uint32_t, Error> run_elevated_and_wait(const std::filesystem::path& program,
                                              std::string_view parameters,
                                              uint32_t limit_ms) {
  const auto window = setup_window();
  auto child = platform::shell().run_elevated(program, parameters, std::nullopt);
  if (!child) {
    return Err{Error(fmt::format("{} (os error {})", child.error().text, child.error().code))
                   .with_context("Windows did not run it as an administrator")};
  }
  if (!*child)
    return Err{Error("no process to wait for")};
  platform::Child& process = **child;
  if (!window->pump_messages_while_waiting(process, limit_ms))
    return kStillActive;
  auto code = process.wait(std::chrono::milliseconds(0));
  if (!code || !code->has_value())
    return uint32_t{0};
  return static_cast<uint32_t>(**code);
}

Result<uint32_t, Error> run_elevated_and_wait_60s(const std::filesystem::path& program,
                                                  std::string_view parameters) {
  return run_elevated_and_wait(program, parameters, 60'000);
}

int32_t setup_message_box(std::string_view text, uint32_t flags) {
  const auto window = setup_window();
  const auto answer =
      platform::shell().message_box(window->kept_window(), text, "Kestrovan", box_style(flags));
  window->close_setup_window();
  return static_cast<int32_t>(answer);
}

bool ask_or_message_box(PageQuestion page) {
  const SetupAnswer answer = page.ask ? page.ask() : SetupAnswer::NoWindow;
  if (answer != SetupAnswer::NoWindow)
    return answer == SetupAnswer::Yes;
  constexpr uint32_t kOkCancelQuestion = 33;  // MB_OKCANCEL | MB_ICONQUESTION
  return setup_message_box(page.text, kOkCancelQuestion) == 1;
}

}  // namespace kestrovan::install
