#include "platform/sim/sim_shell.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/services.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {
namespace {

std::vector<Answer> buttons_of(BoxButtons buttons) {
  switch (buttons) {
    case BoxButtons::Ok:
      return {Answer::Ok};
    case BoxButtons::OkCancel:
      return {Answer::Ok, Answer::Cancel};
    case BoxButtons::YesNo:
      return {Answer::Yes, Answer::No};
    case BoxButtons::YesNoCancel:
      return {Answer::Yes, Answer::No, Answer::Cancel};
    case BoxButtons::RetryCancel:
      return {Answer::Retry, Answer::Cancel};
  }
  return {Answer::Ok};
}

std::string_view buttons_name(BoxButtons buttons) {
  switch (buttons) {
    case BoxButtons::Ok:
      return "ok";
    case BoxButtons::OkCancel:
      return "ok_cancel";
    case BoxButtons::YesNo:
      return "yes_no";
    case BoxButtons::YesNoCancel:
      return "yes_no_cancel";
    case BoxButtons::RetryCancel:
      return "retry_cancel";
  }
  return "ok";
}

std::string_view icon_name(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::None:
      return "none";
    case BoxIcon::Information:
      return "information";
    case BoxIcon::Warning:
      return "warning";
    case BoxIcon::Error:
      return "error";
    case BoxIcon::Question:
      return "question";
  }
  return "none";
}

}  // namespace

std::string_view answer_name(Answer answer) {
  switch (answer) {
    case Answer::Ok:
      return "ok";
    case Answer::Cancel:
      return "cancel";
    case Answer::Abort:
      return "abort";
    case Answer::Retry:
      return "retry";
    case Answer::Ignore:
      return "ignore";
    case Answer::Yes:
      return "yes";
    case Answer::No:
      return "no";
  }
  return "ok";
}

std::optional<Answer> answer_from_name(std::string_view name) {
  for (Answer a : {Answer::Ok, Answer::Cancel, Answer::Abort, Answer::Retry, Answer::Ignore,
                   Answer::Yes, Answer::No}) {
    if (answer_name(a) == name)
      return a;
  }
  return std::nullopt;
}

Answer SimShell::message_box(uint64_t owner,
                             std::string_view text,
                             std::string_view title,
                             const BoxStyle& style) {
  const auto buttons = buttons_of(style.buttons);
  Answer answer = buttons[static_cast<size_t>(style.default_button) < buttons.size()
                              ? static_cast<size_t>(style.default_button)
                              : 0];
  int64_t wait_ms = 0;
  if (auto rules = read_json_file(root_ / "shell" / "answers.json"); rules && rules->is_array()) {
    for (const auto& rule : *rules) {
      if (!rule.is_object())
        continue;
      const std::string contains = rule.value("contains", "");
      if (text.find(contains) == std::string_view::npos &&
          title.find(contains) == std::string_view::npos) {
        continue;
      }
      if (auto a = answer_from_name(rule.value("answer", "")))
        answer = *a;
      wait_ms = rule.value("wait", int64_t{0});
      break;
    }
  }
  {
    RootLock lock(root_);
    append_json_line(root_ / "shell" / "boxes.log", {{"pid", getpid()},
                                                     {"owner", owner},
                                                     {"title", std::string(title)},
                                                     {"text", std::string(text)},
                                                     {"buttons", buttons_name(style.buttons)},
                                                     {"icon", icon_name(style.icon)},
                                                     {"default", style.default_button},
                                                     {"topmost", style.topmost},
                                                     {"foreground", style.set_foreground},
                                                     {"answer", answer_name(answer)}});
  }
  if (wait_ms > 0)
    clock().sleep_for(std::chrono::milliseconds(wait_ms));
  return answer;
}

}  // namespace kestrovan::platform::sim
