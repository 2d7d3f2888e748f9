// The shell family. Message boxes so far; the notification area and the rest come with the UI.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrovan::platform {

enum class BoxButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };
enum class BoxIcon { None, Information, Warning, Error, Question };

// The button pressed, with the Windows numbers (IDOK 1 ... IDNO 7).
enum class Answer : int32_t {
  Ok = 1,
  Cancel = 2,
  Abort = 3,
  Retry = 4,
  Ignore = 5,
  Yes = 6,
  No = 7
};

struct BoxStyle {
  BoxButtons buttons = BoxButtons::Ok;
  BoxIcon icon = BoxIcon::None;
  int default_button = 0;  // 0-based index among the buttons
  bool topmost = false;
  bool set_foreground = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Shows a modal message box and blocks the calling thread until it is closed. `owner` is a
  // window handle, 0 for none.
  virtual Answer message_box(uint64_t owner,
                             std::string_view text,
                             std::string_view title,
                             const BoxStyle& style) = 0;
};

}  // namespace kestrovan::platform
