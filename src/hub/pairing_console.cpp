#include "hub/pairing_console.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "core/texts.h"
#include "core/ui_lang.h"
#include "hub/pairing_helpers.h"
#include "hub/pairing_status.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "platform/standard_input.h"

namespace kestrovan::hub {
namespace {

using core::texts::Bilingual;

constexpr Bilingual kCodeAdvice{
    "  To connect this PC to your Kestrovan account, enter this code under 'Add PC' in the web "
    "console:",
    "  이 PC를 Kestrovan 계정에 연결하려면, 웹 관리 페이지의 'PC 추가'에 이 코드를 넣으세요:"};
constexpr Bilingual kCodeLifetime{"  It works for 10 minutes. After that a new code appears.",
                                  "  10분 동안 쓸 수 있습니다. 시간이 지나면 새 코드가 나옵니다."};
constexpr Bilingual kNobodyToAnswer{
    "  Nobody can answer here: not connected. (Run with --yes to connect without asking.)",
    "  여기서는 답할 수 없어 연결하지 않습니다. (묻지 않고 연결하려면 --yes를 붙이세요.)"};
constexpr Bilingual kConnectPrompt{"  Connect? [y/N]: ", "  연결할까요? [y/N]: "};
constexpr Bilingual kCodeLabel{"Pairing code {} — enter it in the web console",
                               "연결 코드 {} — 웹 관리 페이지에 넣으세요"};

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string pairing_code_display(std::string_view code) {
  const bool splits =
      code.size() == 3 || (code.size() > 3 && (static_cast<unsigned char>(code[3]) & 0xC0) != 0x80);
  if (!splits)
    return std::string(code);
  return fmt::format("{} {}", code.substr(0, 3), code.substr(3));
}

void console_pairing_code(const protocol::PairingStarted& started) {
  const auto lang = core::ui_lang();
  const std::string display = pairing_code_display(started.code);
  print(fmt::format("{}\n\n      {}\n\n{}\n\n", kCodeAdvice.in(lang), display,
                    kCodeLifetime.in(lang)));
  KLOG_INFO("kestrovan_streamer", "pairing code", {"code", display});
  const std::string label = fmt::format(fmt::runtime(kCodeLabel.in(lang)), display);
  pairing_status().show_pairing_code(display, started.expires_at, label, display);
}

bool is_yes_answer(std::string_view line) {
  const std::string answer = ascii_lower(trim_ascii_space(line));
  return answer == "y" || answer == "yes" || answer == "예" || answer == "네";
}

bool console_pair_confirm(std::string_view question, std::chrono::nanoseconds limit) {
  const auto lang = core::ui_lang();
  print(fmt::format("\n{}\n", question));
  auto& input = platform::standard_input();
  if (!input.is_terminal()) {
    print(fmt::format("{}\n", kNobodyToAnswer.in(lang)));
    return false;
  }
  print(kConnectPrompt.in(lang));
  auto& clock = platform::clock();
  const auto asked = clock.steady_now();
  auto line = input.read_line();
  if (!line || !*line)
    return false;
  if (clock.steady_now() - asked >= limit)
    return false;  // a late answer is no
  return is_yes_answer(**line);
}

}  // namespace kestrovan::hub
