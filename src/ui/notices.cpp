#include "ui/notices.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "ui/text_helpers.h"

namespace kestrovan::ui {
namespace {

constexpr std::string_view kTrayTarget = "kestrovan_streamer::platform::windows::tray";
constexpr std::string_view kPinTitle = "Kestrovan · PIN";

constexpr Bilingual kPairingCodeTitle{"Kestrovan · Pairing code", "Kestrovan · 연결 코드"};
constexpr Bilingual kPairingCodeText{"{} — enter it under 'Add PC' in the web console",
                                     "{} — 웹 관리 페이지의 'PC 추가'에 넣으세요"};
constexpr Bilingual kPinLocked{
    "This PC's PIN is locked for {} min: it was entered wrong {} times in a row. If that was not "
    "you, change your account password in the web console.",
    "이 PC의 PIN이 {}분 잠겼습니다. PIN을 {}번 연달아 틀렸습니다. 본인이 아니라면 웹 관리 "
    "페이지에서 계정 비밀번호를 바꾸세요."};
constexpr Bilingual kThirdWrongPin{
    "Someone entered this PC's PIN wrong {} times in a row. If that was not you, change your "
    "account password in the web console.",
    "누군가 이 PC의 PIN을 {}번 틀렸습니다. 본인이 아니라면 웹 관리 페이지에서 계정 비밀번호를 "
    "바꾸세요."};
constexpr Bilingual kSuspendedTitle{"Kestrovan · Account suspended", "Kestrovan · 계정 중지"};
constexpr Bilingual kSuspendedText{
    "This account has been suspended. Please uninstall this program. (Settings → Apps → "
    "Kestrovan)",
    "이 계정은 중지되었습니다. 이 프로그램을 지우세요. (설정 → 앱에서 Kestrovan 제거)"};
constexpr Bilingual kClickForHelp{"Click for help.", "누르면 도움말이 열립니다."};
constexpr Bilingual kPinChanged[] = {
    {"This PC's PIN is set. Phones ask for it before they connect.",
     "이 PC의 PIN을 정했습니다. 폰에서 연결할 때 PIN을 묻습니다."},
    {"This PC's PIN is changed. Phones ask for the new one.",
     "이 PC의 PIN을 바꿨습니다. 폰에서 새 PIN을 묻습니다."},
    {"The remembered phones are forgotten.", "기억된 폰을 지웠습니다."},
    {"This PC's PIN is off. Phones connect with the account password alone.",
     "이 PC의 PIN을 껐습니다. 계정 비밀번호만으로 연결됩니다."},
};
constexpr Bilingual kNoPinTitle{"Kestrovan · This PC has no PIN",
                                "Kestrovan · 이 PC에 PIN이 없습니다"};
constexpr Bilingual kNoPinText{
    "Anyone with your account password can connect to this PC. Set a PIN from this icon's menu: "
    "phones will then ask for it.",
    "계정 비밀번호만 알면 누구나 이 PC에 연결할 수 있습니다. 이 아이콘의 메뉴에서 PIN을 정하면 "
    "폰에서 연결할 때 PIN을 묻습니다."};
constexpr Bilingual kPinOffFailed{"The PIN could not be turned off. Try again.",
                                  "PIN을 끄지 못했습니다. 다시 해 보세요."};
constexpr Bilingual kForgetFailed{"The remembered phones could not be forgotten. Try again.",
                                  "기억된 폰을 지우지 못했습니다. 다시 해 보세요."};
constexpr Bilingual kAccountTitle{"Kestrovan · Account", "Kestrovan · 계정"};
constexpr Bilingual kRestartFailed{
    "This PC was signed out, but Kestrovan could not start again by itself. Start Kestrovan from "
    "the Start menu: it shows a new code.",
    "이 PC는 로그아웃했지만 Kestrovan이 스스로 다시 켜지지 못했습니다. 시작 메뉴에서 Kestrovan을 "
    "켜면 새 코드가 나옵니다."};
constexpr Bilingual kNotForgotten{
    "This PC could not forget its pairing, and stays as it was. Try again, or send diagnostics.",
    "이 PC의 연결을 지우지 못해 그대로 두었습니다. 다시 해 보거나 진단을 보내 주세요."};
constexpr std::string_view kPhonesForgottenEnglish =
    "Forgot {} remembered {}. {} asked for the PIN next time.";
constexpr std::string_view kPhonesForgottenKorean =
    "기억된 폰 {}대를 지웠습니다. 다음 연결부터 PIN을 묻습니다.";
constexpr Bilingual kNotRunningTitle{"Kestrovan is not running", "Kestrovan이 실행되지 않았습니다"};
constexpr Bilingual kTaskMissing{
    "The task that starts it at sign-in is missing; a security program (antivirus) may have "
    "removed it. Allow Kestrovan in it, then click here to set the task up again (Windows asks for "
    "administrator permission once).",
    "로그인할 때 Kestrovan을 켜는 작업이 없습니다. 보안 프로그램(백신)이 지웠을 수 있습니다. 보안 "
    "프로그램에서 Kestrovan을 허용한 뒤, 여기를 눌러 작업을 다시 만드세요(Windows가 관리자 권한을 "
    "한 "
    "번 묻습니다)."};
constexpr Bilingual kTaskBlocked{
    "A security program (antivirus) may have blocked it. Allow {} in it, then start Kestrovan "
    "from the Start menu.",
    "보안 프로그램(백신)이 막았을 수 있습니다. 보안 프로그램에서 {}을(를) 허용한 뒤 시작 메뉴에서 "
    "Kestrovan을 실행하세요."};

constexpr Bilingual kUdpTitle{"Kestrovan: phones outside this network cannot connect",
                              "Kestrovan: 다른 네트워크의 폰이 연결할 수 없습니다"};
constexpr Bilingual kUdpRuleOutbound{
    "Windows Firewall's rule \"{}\" blocks what Kestrovan sends. Click here to turn it off and "
    "allow Kestrovan (asks for administrator approval).",
    "Windows 방화벽의 규칙 '{}'이 Kestrovan이 보내는 것을 막고 있습니다. 여기를 누르면 그 규칙을 "
    "끄고 Kestrovan을 허용합니다(관리자 승인 필요)."};
constexpr Bilingual kUdpRuleMaybe{
    "Windows Firewall's block rule \"{}\" may be the cause. Click here to turn it off and allow "
    "Kestrovan (asks for administrator approval).",
    "Windows 방화벽의 차단 규칙 '{}'이 원인일 수 있습니다. 여기를 누르면 그 규칙을 끄고 "
    "Kestrovan을 "
    "허용합니다(관리자 승인 필요)."};
constexpr Bilingual kUdpRuleMore{"More: tray menu → About this warning.",
                                 "자세한 내용: 트레이 메뉴 → 이 경고 자세히 보기"};
constexpr Bilingual kUdpNetwork{
    "This PC's network blocks UDP to the Kestrovan server, for every program. A phone on the same "
    "Wi-Fi still connects.",
    "이 PC의 네트워크가 Kestrovan 서버로 가는 UDP를 모든 프로그램에 막고 있습니다. 같은 Wi-Fi의 "
    "폰은 연결됩니다."};
constexpr Bilingual kUdpSecurityFound{
    "A security program on this PC ({}) is blocking Kestrovan's network traffic. Allow {} in it "
    "(UDP in and out), or add it as trusted.",
    "PC의 보안 프로그램({})이 Kestrovan의 통신을 막고 있습니다. 그 프로그램에서 {}을 "
    "허용하세요(UDP 들어오고 나가기, 또는 신뢰하는 프로그램으로)."};
constexpr Bilingual kUdpSecurityUnknown{
    "A security program (e.g. Kaspersky) or the firewall on this PC is blocking Kestrovan's UDP "
    "replies. Allow {} in it (UDP in and out).",
    "PC의 보안 프로그램(예: Kaspersky)이나 방화벽이 Kestrovan의 UDP 응답을 막고 있습니다. 그 "
    "프로그램에서 {}을 허용하세요(UDP 들어오고 나가기)."};

constexpr Bilingual kPinNotSaved{"The PIN could not be saved on this PC. Try again.",
                                 "PIN을 이 PC에 저장하지 못했습니다. 다시 해 보세요."};
constexpr Bilingual kPinRuleTexts[] = {
    {"A PIN has 6 to 12 digits.", "PIN은 숫자 6~12자리입니다."},
    {"Use only the digits 0 to 9.", "숫자(0~9)만 쓸 수 있습니다."},
    {"One digit repeated, like 000000, is too easy to guess. Choose another.",
     "000000처럼 한 숫자만 되풀이하면 알아내기 쉽습니다. 다른 PIN을 고르세요."},
    {"A run like 123456 or 654321 is too easy to guess. Choose another.",
     "123456, 654321처럼 이어지는 숫자는 알아내기 쉽습니다. 다른 PIN을 고르세요."},
};

Notice pin_notice(const Bilingual& text, UiLang lang) {
  return Notice{std::string(kPinTitle), text_of(text, lang)};
}

}  // namespace

Notice notice_pairing_code(std::string_view code, UiLang lang) {
  return Notice{text_of(kPairingCodeTitle, lang),
                fmt::format(fmt::runtime(kPairingCodeText.in(lang)), code)};
}

std::optional<Notice> notice_pin_entered_wrong(const pin::WrongPinRecorded& state,
                                               int64_t now,
                                               UiLang lang) {
  if (state.locked) {
    // At least one second, so at least one minute; a difference past the range saturates.
    int64_t left = 0;
    if (__builtin_sub_overflow(state.until, now, &left))
      left = state.until > now ? INT64_MAX : 1;
    left = std::max<int64_t>(left, 1);
    const int64_t minutes = left / 60 + (left % 60 != 0 ? 1 : 0);
    return Notice{std::string(kPinTitle),
                  fmt::format(fmt::runtime(kPinLocked.in(lang)), minutes, state.failures)};
  }
  if (state.failures == 3)
    return Notice{std::string(kPinTitle),
                  fmt::format(fmt::runtime(kThirdWrongPin.in(lang)), state.failures)};
  return std::nullopt;
}

Notice notice_account_suspended(UiLang lang) {
  return Notice{text_of(kSuspendedTitle, lang),
                fmt::format("{} {}", kSuspendedText.in(lang), kClickForHelp.in(lang))};
}

Notice notice_pin_changed(PinAction action, UiLang lang) {
  return pin_notice(kPinChanged[static_cast<size_t>(action) % std::size(kPinChanged)], lang);
}

Notice notice_udp_blocked(const UdpBlockVerdict& verdict, std::string_view program, UiLang lang) {
  std::string cause;
  std::string_view closing = kClickForHelp.in(lang);
  if (!verdict.firewall_block_rules.empty()) {
    const BlockingRule& rule = verdict.firewall_block_rules.front();
    cause = fmt::format(fmt::runtime((rule.outbound ? kUdpRuleOutbound : kUdpRuleMaybe).in(lang)),
                        rule.name);
    closing = kUdpRuleMore.in(lang);
  } else if (!verdict.local_cause) {
    cause = text_of(kUdpNetwork, lang);
  } else if (!verdict.security_programs.empty()) {
    cause = fmt::format(fmt::runtime(kUdpSecurityFound.in(lang)),
                        fmt::join(verdict.security_programs, ", "), program);
  } else {
    cause = fmt::format(fmt::runtime(kUdpSecurityUnknown.in(lang)), program);
  }
  return Notice{text_of(kUdpTitle, lang), fmt::format("{} {}", cause, closing)};
}

Notice notice_no_pin(UiLang lang) {
  return Notice{text_of(kNoPinTitle, lang), text_of(kNoPinText, lang)};
}

Notice notice_pin_off_failed(UiLang lang) {
  return pin_notice(kPinOffFailed, lang);
}

Notice notice_forget_failed(UiLang lang) {
  return pin_notice(kForgetFailed, lang);
}

Notice notice_sign_out_failed(bool restart_failed, UiLang lang) {
  return Notice{text_of(kAccountTitle, lang),
                text_of(restart_failed ? kRestartFailed : kNotForgotten, lang)};
}

Notice notice_phones_forgotten(uint64_t count, UiLang lang) {
  const bool one = count == 1;
  std::string text = lang == UiLang::Korean
                         ? fmt::format(fmt::runtime(kPhonesForgottenKorean), count)
                         : fmt::format(fmt::runtime(kPhonesForgottenEnglish), count,
                                       one ? "phone" : "phones", one ? "It is" : "They are");
  return Notice{std::string(kPinTitle), std::move(text)};
}

Notice logon_task_missing_notice(bool task_missing, std::string_view program, UiLang lang) {
  return Notice{text_of(kNotRunningTitle, lang),
                task_missing ? text_of(kTaskMissing, lang)
                             : fmt::format(fmt::runtime(kTaskBlocked.in(lang)), program)};
}

std::string_view pin_rule_message(pin::PinRuleError rule, UiLang lang) {
  return kPinRuleTexts[static_cast<size_t>(rule) % std::size(kPinRuleTexts)].in(lang);
}

std::string_view pin_rule_message(const pin::PinSetError& error, UiLang lang) {
  if (error.rule())
    return pin_rule_message(*error.rule(), lang);
  return kPinNotSaved.in(lang);
}

std::optional<std::string> set_pin_from_ui(pin::PinState& store,
                                           std::string_view pin,
                                           UiLang lang) {
  try {
    pin::set_pin(store, pin);
    return std::nullopt;
  } catch (const pin::PinSetError& e) {
    if (!e.rule())
      KLOG_WARN(kTrayTarget, fmt::format("could not set the PIN: {}", e.joined()));
    return std::string(pin_rule_message(e, lang));
  } catch (const Error& e) {
    KLOG_WARN(kTrayTarget, fmt::format("could not set the PIN: {}", e.joined()));
    return text_of(kPinNotSaved, lang);
  }
}

}  // namespace kestrovan::ui
