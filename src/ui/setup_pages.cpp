// The install and pairing pages: install confirmation, failure and result, the after-install and
// pairing pages with their code panel, and the connect question.
#include "ui/setup_pages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ui/text_helpers.h"

namespace kestrovan::ui {
namespace {

constexpr Bilingual kClose{"Close", "닫기"};
constexpr Bilingual kOpenConsole{"Open web console", "웹 관리 페이지 열기"};

constexpr Bilingual kInstallHeading{"Install Kestrovan on this PC?",
                                    "Kestrovan을 이 PC에 설치할까요?"};
constexpr Bilingual kInstall{"Install", "설치"};
constexpr Bilingual kInstallInfoPerUser{
    "It starts quietly in the notification area each time you sign in. Windows may ask once to "
    "allow it through the firewall, so phones can connect directly.",
    "로그온할 때마다 알림 영역에서 조용히 켜집니다. 폰에서 직접 연결할 수 있도록 Windows가 방화벽 "
    "허용을 한 번 물을 수 있습니다."};
constexpr Bilingual kInstallInfoWholePc{
    "It starts quietly in the notification area each time you sign in. Windows asks once for "
    "administrator permission: Kestrovan is installed for the whole PC, so it can also control "
    "apps run as administrator, and phones can connect directly through the firewall.",
    "로그온할 때마다 알림 영역에서 조용히 켜집니다. Windows가 관리자 권한을 한 번 묻습니다: PC "
    "전체에 설치해 관리자 권한으로 실행된 앱도 조작할 수 있고, 폰에서 방화벽을 지나 바로 연결할 "
    "수 있습니다."};
constexpr Bilingual kAlreadyPaired{"This PC is already connected to {} and stays connected.",
                                   "이 PC는 이미 {} 에 연결되어 있고, 그대로 이어서 씁니다."};
constexpr Bilingual kServerLine{"Server: {}", "연결할 서버: {}"};

constexpr Bilingual kFailedHeading{"Kestrovan could not be installed", "설치하지 못했습니다"};

constexpr Bilingual kInstalledHeading{"Kestrovan is installed", "설치를 마쳤습니다"};
constexpr Bilingual kRowAutostart{"Starting at sign-in", "로그온 때 켜기"};
constexpr Bilingual kRowListing{"Listing in Settings → Apps", "설정 → 앱 등록"};
constexpr Bilingual kRowFirewall{"Direct connections from phones (firewall)",
                                 "폰에서 바로 연결(방화벽 허용)"};
constexpr Bilingual kRowAdminApps{"Controlling apps run as administrator",
                                  "관리자 권한으로 실행된 앱 조작"};
constexpr Bilingual kFirewallNote{
    "The firewall was not opened, so phones cannot connect to this PC directly yet. Connecting "
    "through the server works. Installing again asks again.",
    "방화벽을 허용하지 않아 폰에서 이 PC로 바로 연결하는 기능은 기다리는 중입니다. 서버를 거친 "
    "연결은 됩니다. 다시 설치하면 다시 물어봅니다."};
constexpr Bilingual kLimitNotes[] = {
    {"Installed for this user only (--per-user): apps run as administrator cannot be controlled.",
     "이 사용자에게만 설치했습니다(--per-user). 관리자 권한으로 실행된 앱은 조작할 수 없습니다."},
    {"This account is not an administrator, so apps run as administrator cannot be controlled. An "
     "administrator's account can install it for the whole PC.",
     "이 계정은 관리자가 아니어서 관리자 권한으로 실행된 앱은 조작할 수 없습니다. 관리자 계정으로 "
     "설치하면 PC 전체에 설치됩니다."},
    {"Apps run as administrator cannot be controlled. Installing again can change that.",
     "관리자 권한으로 실행된 앱은 조작할 수 없습니다. 나중에 다시 설치하면 바꿀 수 있습니다."},
};

constexpr Bilingual kNotStarted{"It could not be started now; it starts the next time you sign in.",
                                "지금은 켜지 못했습니다. 다음 로그인 때 켜집니다."};
constexpr Bilingual kOnceItRuns{
    " Once it runs, its icon in the notification area shows a six-digit pairing code. Enter it "
    "under 'Add PC' in the web console.",
    " 켜지면 알림 영역의 Kestrovan 아이콘에 여섯 자리 연결 코드가 나옵니다. 웹 관리 페이지의 'PC "
    "추가'에 그 코드를 넣으세요."};
constexpr Bilingual kIconShows{
    "The Kestrovan icon in the notification area shows that this PC is on.",
    "알림 영역의 Kestrovan 아이콘이 이 PC가 켜져 있음을 알려 줍니다."};
constexpr Bilingual kInAMoment{
    "In a moment the Kestrovan icon in the notification area shows a six-digit pairing code. "
    "Enter it under 'Add PC' in the web console.",
    "잠시 뒤 알림 영역의 Kestrovan 아이콘에 여섯 자리 연결 코드가 나옵니다. 웹 관리 페이지의 'PC "
    "추가'에 그 코드를 넣으세요."};
constexpr Bilingual kRanElevated{
    "Setup ran with administrator rights and Kestrovan runs as you, so it was not started now. It "
    "starts the next time you sign in; to use it now, click Kestrovan in the Start menu.",
    "설치를 관리자 권한으로 실행해서 지금은 켜지 않았습니다(Kestrovan은 로그인한 사용자로 "
    "실행합니다). 다음 로그인 때 켜집니다. 지금 쓰려면 시작 메뉴의 Kestrovan을 누르세요."};
constexpr Bilingual kSummaryStart{"Kestrovan is installed.\n\n", "Kestrovan을 설치했습니다.\n\n"};
constexpr Bilingual kSummaryFailed{"\n\nBut these did not work:\n",
                                   "\n\n다만 다음은 되지 않았습니다:\n"};

constexpr Bilingual kPairingHeading{"Connect this PC to your account", "이 PC를 계정에 연결하기"};

constexpr Bilingual kConnectHeading{"Connect this PC to account {}?",
                                    "이 PC를 계정 {}에 연결할까요?"};
constexpr Bilingual kConnectNote{
    "This account will be able to control this PC remotely at any time. If someone you don't "
    "know asked you to do this, press Cancel.",
    "이 계정은 언제든 이 PC를 원격으로 제어할 수 있습니다. 모르는 사람이 시킨 것이라면 [취소]를 "
    "누르세요."};
constexpr Bilingual kConnect{"Connect", "연결"};
constexpr Bilingual kCancel{"Cancel", "취소"};

std::string_view limit_note(AdminAppsLimit limit, UiLang lang) {
  return kLimitNotes[static_cast<size_t>(limit) % std::size(kLimitNotes)].in(lang);
}

// "Close" (primary only without a web console), then the console button when there is one.
std::vector<PageButton> close_and_console(const std::optional<std::string>& url, UiLang lang) {
  std::vector<PageButton> buttons;
  buttons.push_back(PageButton{text_of(kClose, lang), Close{}, !url});
  if (url)
    buttons.push_back(PageButton{text_of(kOpenConsole, lang), OpenUrl{*url}, true});
  return buttons;
}

}  // namespace

SetupPage install_confirm_page(const std::optional<std::string>& existing_server,
                               std::string_view server,
                               bool whole_pc,
                               UiLang lang) {
  SetupPage page = page_frame(existing_server ? *existing_server : server, 280, lang);
  page.title = std::string(setup_title(lang));
  page.heading = text_of(kInstallHeading, lang);
  page.info = text_of(whole_pc ? kInstallInfoWholePc : kInstallInfoPerUser, lang);
  page.note = existing_server ? fmt::format(fmt::runtime(kAlreadyPaired.in(lang)), *existing_server)
                              : fmt::format(fmt::runtime(kServerLine.in(lang)), server);
  page.buttons = cancel_button(lang, kInstall.in(lang));
  return page;
}

SetupPage setup_failed_page(std::string_view message, UiLang lang) {
  SetupPage page = page_frame({}, 280, lang);
  page.title = std::string(setup_title(lang));
  page.heading = text_of(kFailedHeading, lang);
  page.note = std::string(message);
  page.buttons.push_back(PageButton{text_of(kClose, lang), Close{}, true});
  return page;
}

std::string after_install_text(const InstallReport& report, UiLang lang) {
  const std::string_view once = report.paired ? "" : kOnceItRuns.in(lang);
  if (!report.admin_apps_limit && !report.started)
    return fmt::format("{}{}", kNotStarted.in(lang), once);
  if (report.started)
    return text_of(report.paired ? kIconShows : kInAMoment, lang);
  return fmt::format("{}{}", kRanElevated.in(lang), once);
}

SetupPage installed_page(const InstallReport& report, UiLang lang) {
  SetupPage page = page_frame(report.server, 386, lang);
  page.title = std::string(setup_title(lang));
  page.heading = text_of(kInstalledHeading, lang);
  page.info = after_install_text(report, lang);
  page.checks.push_back(check_item(kRowAutostart.in(lang), !report.autostart_failure,
                                   report.autostart_failure, lang));
  page.checks.push_back(
      check_item(kRowListing.in(lang), !report.listing_failure, report.listing_failure, lang));
  page.checks.push_back(check_item(kRowFirewall.in(lang), report.firewall_opened,
                                   text_of(kFirewallNote, lang), lang));
  std::optional<std::string> limit;
  if (report.admin_apps_limit)
    limit = std::string(limit_note(*report.admin_apps_limit, lang));
  page.checks.push_back(check_item(kRowAdminApps.in(lang), !report.admin_apps_limit, limit, lang));
  page.buttons = close_and_console(web_console_url(report.server), lang);
  return page;
}

std::vector<std::string> failed_step_lines(const InstallReport& report, UiLang lang) {
  std::vector<std::string> lines;
  if (report.autostart_failure)
    lines.push_back(fmt::format("{}: {}", kRowAutostart.in(lang), *report.autostart_failure));
  if (report.listing_failure)
    lines.push_back(fmt::format("{}: {}", kRowListing.in(lang), *report.listing_failure));
  return lines;
}

std::string installed_summary_text(const InstallReport& report, UiLang lang) {
  std::string text = fmt::format("{}{}", kSummaryStart.in(lang), after_install_text(report, lang));
  if (report.admin_apps_limit)
    text += fmt::format("\n\n{}", limit_note(*report.admin_apps_limit, lang));
  if (!report.firewall_opened)
    text += fmt::format("\n\n{}", kFirewallNote.in(lang));
  const auto failed = failed_step_lines(report, lang);
  if (!failed.empty())
    text += fmt::format("{}{}", kSummaryFailed.in(lang), fmt::join(failed, "\n"));
  return text;
}

SetupPage after_install_page(const InstallReport& report,
                             const PairingView& view,
                             bool copied,
                             UiLang lang) {
  SetupPage page = installed_page(report, lang);
  page.info.reset();
  page.code_panel = pairing_code_panel(view, report.server, lang);
  if (const auto* code = std::get_if<state::SetupCode>(&view))
    page.buttons.insert(page.buttons.begin() + 1, copy_button_label(code->code, copied, lang));
  return page;
}

SetupPage pairing_page(const PairingView& view, std::string_view server, bool copied, UiLang lang) {
  SetupPage page = page_frame(server, 300, lang);
  page.heading = text_of(kPairingHeading, lang);
  page.code_panel = pairing_code_panel(view, server, lang);
  const auto url = web_console_url(server);
  page.buttons.push_back(PageButton{text_of(kClose, lang), Close{}, !url});
  if (const auto* code = std::get_if<state::SetupCode>(&view))
    page.buttons.push_back(copy_button_label(code->code, copied, lang));
  if (url)
    page.buttons.push_back(PageButton{text_of(kOpenConsole, lang), OpenUrl{*url}, true});
  return page;
}

SetupPage connect_confirm_page(std::string_view account, std::string_view server, UiLang lang) {
  SetupPage page = page_frame(server, 280, lang);
  page.heading = fmt::format(fmt::runtime(kConnectHeading.in(lang)), account);
  page.note = text_of(kConnectNote, lang);
  // Cancel is the default, so that Enter declines.
  page.buttons.push_back(PageButton{text_of(kConnect, lang), Answer{true}, false});
  page.buttons.push_back(PageButton{text_of(kCancel, lang), Answer{false}, true});
  return page;
}

std::string connect_confirm_text(std::string_view account, std::string_view server, UiLang lang) {
  return page_text(connect_confirm_page(account, server, lang));
}

}  // namespace kestrovan::ui
