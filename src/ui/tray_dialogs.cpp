#include "ui/tray_dialogs.h"

#include <string>
#include <utility>

#include "platform/services.h"
#include "platform/shell_items.h"
#include "ui/setup_window.h"

namespace kestrovan::ui {

platform::BoxStyle message_box_style(uint32_t flags) {
  using platform::BoxButtons;
  using platform::BoxIcon;
  platform::BoxStyle style;
  switch (flags & 0xf) {
    case mb::kOkCancel:
      style.buttons = BoxButtons::OkCancel;
      break;
    case mb::kYesNoCancel:
      style.buttons = BoxButtons::YesNoCancel;
      break;
    case mb::kYesNo:
      style.buttons = BoxButtons::YesNo;
      break;
    case mb::kRetryCancel:
      style.buttons = BoxButtons::RetryCancel;
      break;
    default:
      style.buttons = BoxButtons::Ok;
  }
  switch (flags & 0xf0) {
    case mb::kIconError:
      style.icon = BoxIcon::Error;
      break;
    case mb::kIconQuestion:
      style.icon = BoxIcon::Question;
      break;
    case mb::kIconWarning:
      style.icon = BoxIcon::Warning;
      break;
    case mb::kIconInformation:
      style.icon = BoxIcon::Information;
      break;
    default:
      style.icon = BoxIcon::None;
  }
  style.default_button = static_cast<int>((flags >> 8) & 0xf);
  style.topmost = (flags & mb::kTopmost) != 0;
  style.set_foreground = (flags & mb::kSetForeground) != 0;
  return style;
}

platform::Answer show_message_box(std::string_view caption, std::string_view text, uint32_t flags) {
  return platform::shell().message_box(
      0, text, caption, message_box_style(flags | mb::kTopmost | mb::kSetForeground));
}

bool confirm_in_setup_window(SetupPage page) {
  const std::string text = page_text(page);
  const SetupAnswer answer = setup_window_ask(std::move(page));
  if (answer != SetupAnswer::NoWindow)
    return answer == SetupAnswer::Yes;
  return show_message_box("Kestrovan", text, mb::kOkCancel | mb::kIconQuestion | mb::kDefButton2) ==
         platform::Answer::Ok;
}

std::optional<platform::RgbaImage> shell_icon_thread(const std::filesystem::path& path,
                                                     uint32_t size) {
  auto picture = platform::shell_items().item_image(path.string(), size);
  if (!picture || !picture->valid())
    return std::nullopt;
  return picture;
}

}  // namespace kestrovan::ui
