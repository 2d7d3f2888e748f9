// The pieces every setup page shares: title, tagline, footer, the server's host and web console
// address, result rows, the pairing-code panel, the plain-text form and the buttons' control ids.
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/utf8.h"
#include "core/utf8.h"
#include "protocol/program_markers.h"
#include "ui/setup_pages.h"
#include "ui/text_helpers.h"

namespace kestrovan::ui {
namespace {

constexpr Bilingual kSetupTitle{"Kestrovan Setup", "Kestrovan 설치"};
constexpr Bilingual kTagline{"Use this PC's apps on\u00a0your\u00a0phone.",
                             "이 PC의 앱을 내\u00a0폰에서\u00a0씁니다."};
constexpr Bilingual kVersionLabel{"Version", "버전"};
constexpr Bilingual kCancelLabel{"Cancel", "취소"};
constexpr Bilingual kDone{"done", "됨"};
constexpr Bilingual kNotDone{"not done", "되지 않음"};
constexpr Bilingual kCopy{"Copy", "복사"};
constexpr Bilingual kCopied{"Copied", "복사됨"};

constexpr Bilingual kCodeTitle{"Pairing code", "연결 코드"};
constexpr Bilingual kPairedTitle{"Pairing", "연결"};
constexpr Bilingual kWaitingMain{"Getting the pairing code…", "연결 코드를 받는 중…"};
constexpr Bilingual kWaitingHint{"It appears here as soon as Kestrovan gets it from the server.",
                                 "Kestrovan이 서버에서 코드를 받으면 바로 여기에 나옵니다."};
constexpr Bilingual kNoCodeMain{"No pairing code yet", "연결 코드를 아직 받지 못했습니다"};
constexpr Bilingual kNoCodeHint{
    "Check that this PC is on the internet. The code also shows in the menu of the Kestrovan icon "
    "in the notification area, and here once it comes.",
    "이 PC가 인터넷에 연결되어 있는지 확인하세요. 코드는 알림 영역의 Kestrovan 아이콘을 누르면 "
    "나오는 메뉴에서도 볼 수 있고, 받으면 여기에도 나옵니다."};
constexpr Bilingual kCodeHintWithAddress{"Enter it under 'Add PC' in the web console ({}).",
                                         "웹 관리 페이지({})의 'PC 추가'에 넣으세요."};
constexpr Bilingual kCodeHint{"Enter it under 'Add PC' in the web console.",
                              "웹 관리 페이지의 'PC 추가'에 넣으세요."};
constexpr Bilingual kCodeRanOut{"This code has run out; a new one is on its way.",
                                "이 코드는 시간이 지났습니다. 새 코드를 받는 중입니다."};
constexpr Bilingual kCodeValidFor{
    "Valid for {} more (each code lasts 10 minutes); then a new one appears here.",
    "남은 시간 {} (코드마다 10분 동안 유효). 시간이 지나면 새 코드가 여기에 나옵니다."};
constexpr Bilingual kPairedMain{"Connected: {}", "연결되었습니다: {}"};
constexpr Bilingual kPairedHint{
    "This PC is on that account now: use it from the Kestrovan app on your phone.",
    "이 PC는 이제 이 계정에 연결되었습니다. 휴대폰의 Kestrovan 앱에서 쓰세요."};

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

// "9:05": whole minutes, a colon and the seconds as two digits.
std::string minutes_and_seconds(int64_t seconds) {
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

}  // namespace

std::string_view admin_apps_limit_name(AdminAppsLimit limit) {
  switch (limit) {
    case AdminAppsLimit::Asked:
      return "Asked";
    case AdminAppsLimit::StandardUser:
      return "StandardUser";
    case AdminAppsLimit::Declined:
      return "Declined";
  }
  return "Declined";
}

std::string_view setup_title(UiLang lang) {
  return kSetupTitle.in(lang);
}

std::string_view page_tagline(UiLang lang) {
  return kTagline.in(lang);
}

SetupPage page_frame(std::string_view server, int32_t min_height, UiLang lang) {
  SetupPage page;
  page.title = "Kestrovan";
  page.tagline = std::string(page_tagline(lang));
  page.footer = version_line(server, lang);
  page.min_height = min_height;
  return page;
}

std::string version_line(std::string_view server, UiLang lang) {
  std::string line = fmt::format("{} {}", kVersionLabel.in(lang), protocol::program_version());
  const std::string_view host = server_host_text(server);
  if (!host.empty())
    line = fmt::format("{} · {}", line, host);
  return line;
}

std::string_view server_host_text(std::string_view server) {
  std::string_view rest = core::trim_white_space(server);
  if (rest.size() > 7 && rest.starts_with(kHttps))
    rest.remove_prefix(kHttps.size());
  else if (rest.starts_with(kHttp))
    rest.remove_prefix(kHttp.size());
  return rest.substr(0, rest.find('/'));
}

std::optional<std::string> web_console_url(std::string_view server) {
  std::string_view text = core::trim_white_space(server);
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  std::string_view after;
  if (text.starts_with(kHttps))
    after = text.substr(kHttps.size());
  else if (text.starts_with(kHttp))
    after = text.substr(kHttp.size());
  else
    return std::nullopt;
  if (after.substr(0, after.find('/')).empty())
    return std::nullopt;
  // Text that is not UTF-8 is refused with the rest: no address is better than a garbled one.
  for (size_t pos = 0; pos < text.size();) {
    const auto c = decode_utf8(text, pos);
    if (!c || u_isUWhiteSpace(static_cast<UChar32>(c->code)) || is_control_char(c->code))
      return std::nullopt;
    pos += c->length;
  }
  return fmt::format("{}/dashboard", text);
}

CheckItem check_item(std::string_view label,
                     bool ok,
                     const std::optional<std::string>& note,
                     UiLang lang) {
  CheckItem item;
  item.label = std::string(label);
  item.note = note;
  item.ok = ok;
  const std::string_view state = ok ? kDone.in(lang) : kNotDone.in(lang);
  item.line = !ok && note ? fmt::format("{}: {} — {}", label, state, *note)
                          : fmt::format("{}: {}", label, state);
  return item;
}

std::vector<PageButton> cancel_button(UiLang lang, std::string_view label) {
  return {PageButton{std::string(kCancelLabel.in(lang)), Answer{false}, false},
          PageButton{std::string(label), Answer{true}, true}};
}

PageButton copy_button_label(std::string_view code, bool copied, UiLang lang) {
  return PageButton{std::string(copied ? kCopied.in(lang) : kCopy.in(lang)),
                    Copy{std::string(code)}, false};
}

std::string split_pairing_code(std::string_view code) {
  if (code.size() > 3 && (static_cast<unsigned char>(code[3]) & 0xC0) != 0x80)
    return fmt::format("{} {}", code.substr(0, 3), code.substr(3));
  return std::string(code);
}

CodePanel pairing_code_panel(const PairingView& view, std::string_view server, UiLang lang) {
  CodePanel panel;
  panel.title = std::string(kCodeTitle.in(lang));
  if (std::holds_alternative<state::SetupWaiting>(view)) {
    panel.main = std::string(kWaitingMain.in(lang));
    panel.hint = std::string(kWaitingHint.in(lang));
  } else if (std::holds_alternative<state::SetupNoCode>(view)) {
    panel.main = std::string(kNoCodeMain.in(lang));
    panel.hint = std::string(kNoCodeHint.in(lang));
    panel.tone = 1;
  } else if (const auto* code = std::get_if<state::SetupCode>(&view)) {
    panel.main = split_pairing_code(code->code);
    if (web_console_url(server)) {
      const std::string address = fmt::format("{}/dashboard", server_host_text(server));
      panel.hint = fmt::format(fmt::runtime(kCodeHintWithAddress.in(lang)), address);
    } else {
      panel.hint = std::string(kCodeHint.in(lang));
    }
    panel.expiry = code->seconds_left < 1 ? std::string(kCodeRanOut.in(lang))
                                          : fmt::format(fmt::runtime(kCodeValidFor.in(lang)),
                                                        minutes_and_seconds(code->seconds_left));
    panel.big_code = true;
  } else {
    const auto& paired = std::get<state::SetupPaired>(view);
    panel.title = std::string(kPairedTitle.in(lang));
    panel.main = fmt::format(fmt::runtime(kPairedMain.in(lang)), paired.owner);
    panel.hint = std::string(kPairedHint.in(lang));
    panel.tone = 2;
  }
  return panel;
}

std::string page_text(const SetupPage& page) {
  std::string text = page.heading;
  for (const auto* part : {&page.note, &page.info}) {
    if (*part && !(*part)->empty())
      text += "\n\n" + **part;
  }
  return text;
}

int32_t button_control_id(const PageButton& button, size_t index) {
  if (const auto* answer = std::get_if<Answer>(&button.action))
    return answer->yes ? 1 : 2;
  return static_cast<int32_t>(100 + index);
}

std::optional<size_t> find_button_by_control_id(const std::vector<PageButton>& buttons,
                                                int32_t id) {
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (button_control_id(buttons[i], i) == id)
      return i;
  }
  return std::nullopt;
}

}  // namespace kestrovan::ui
