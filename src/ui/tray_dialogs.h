// What the tray's workers use on their own threads to ask and show: a question page in the setup
// window (a message box when no window can be made), a plain message box, and the shell's picture
// of a file or an app.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/rgba_image.h"
#include "platform/shell.h"
#include "ui/setup_pages.h"

namespace kestrovan::ui {

// MessageBoxW's flags.
namespace mb {
inline constexpr uint32_t kOk = 0x0;
inline constexpr uint32_t kOkCancel = 0x1;
inline constexpr uint32_t kYesNoCancel = 0x3;
inline constexpr uint32_t kYesNo = 0x4;
inline constexpr uint32_t kRetryCancel = 0x5;
inline constexpr uint32_t kIconError = 0x10;
inline constexpr uint32_t kIconQuestion = 0x20;
inline constexpr uint32_t kIconWarning = 0x30;
inline constexpr uint32_t kIconInformation = 0x40;
inline constexpr uint32_t kDefButton2 = 0x100;
inline constexpr uint32_t kDefButton3 = 0x200;
inline constexpr uint32_t kSetForeground = 0x10000;
inline constexpr uint32_t kTopmost = 0x40000;
}  // namespace mb

// The buttons, icon, default button and placement that the flags ask for.
platform::BoxStyle message_box_style(uint32_t flags);
// A message box without an owner, always topmost and brought to the front; blocks until it is
// closed and gives the button pressed.
platform::Answer show_message_box(std::string_view caption, std::string_view text, uint32_t flags);
// Asks the page in the setup window; without a window, in an OK/Cancel box of the page's text
// (Cancel the default). Whether the answer was yes (or OK).
bool confirm_in_setup_window(SetupPage page);
// The shell's picture of the item (a file's path, or "shell:AppsFolder\<aumid>") at the size:
// none when the shell gives none or an empty one. The body of a thread of its own: the shell's
// image factory wants an apartment of the thread.
std::optional<platform::RgbaImage> shell_icon_thread(const std::filesystem::path& path,
                                                     uint32_t size);

}  // namespace kestrovan::ui
