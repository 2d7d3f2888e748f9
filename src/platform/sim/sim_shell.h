// The shell family on the simulated machine. Message boxes are answered by the first rule of
// shell/answers.json whose `contains` text occurs in the box's title or text
// ([{"contains": "Uninstall", "answer": "yes", "wait": 0}], wait in milliseconds on the clock),
// else by the default button at once; every box shown is appended to shell/boxes.log.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/shell.h"

namespace kestrovan::platform::sim {

class SimShell final : public Shell {
 public:
  explicit SimShell(std::filesystem::path root) : root_(std::move(root)) {}
  Answer message_box(uint64_t owner,
                     std::string_view text,
                     std::string_view title,
                     const BoxStyle& style) override;

 private:
  std::filesystem::path root_;
};

// Names used in answers.json and boxes.log: "ok", "cancel", "abort", "retry", "ignore", "yes",
// "no".
std::string_view answer_name(Answer answer);
std::optional<Answer> answer_from_name(std::string_view name);

}  // namespace kestrovan::platform::sim
