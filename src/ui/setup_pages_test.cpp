#include "ui/setup_pages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "protocol/program_markers.h"
#include "ui/testing/languages_test_support.h"

namespace kestrovan::ui {
namespace {

const PageButton* primary_of(const SetupPage& page) {
  const PageButton* found = nullptr;
  for (const auto& button : page.buttons) {
    if (button.primary) {
      EXPECT_EQ(found, nullptr) << "two primary buttons on " << page.heading;
      found = &button;
    }
  }
  return found;
}

std::vector<std::string> labels(const SetupPage& page) {
  std::vector<std::string> out;
  for (const auto& b : page.buttons)
    out.push_back(b.label);
  return out;
}

TEST(ServerText, HostAndConsoleAddressTable) {
  struct Case {
    std::string server;
    std::string host;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"https://kestrovan.example/", "kestrovan.example", "https://kestrovan.example/dashboard"},
      {"  http://hub.example:8443/base//  ", "hub.example:8443",
       "http://hub.example:8443/base/dashboard"},
      {"kestrovan.example", "kestrovan.example", std::nullopt},
      {"kestrovan.example/path", "kestrovan.example", std::nullopt},
      {"https://kes trovan.example", "kes trovan.example", std::nullopt},
      {"https://", "", std::nullopt},
      {"http:///dashboard", "", std::nullopt},
      {"https://host\u00a0name", "host\u00a0name", std::nullopt},  // White_Space inside
      {"https://ho\u0090st", "ho\u0090st", std::nullopt},          // a C1 control
      {"https://host\x7f", "host\x7f", std::nullopt},
      {"HTTPS://host", "HTTPS:", std::nullopt},  // the scheme is matched in lower case only
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_host_text(c.server), c.host) << c.server;
    EXPECT_EQ(web_console_url(c.server), c.url) << c.server;
  }
}

TEST(SharedPieces, FooterTaglineAndTitles) {
  const std::string version(protocol::program_version());
  EXPECT_EQ(version_line("", kEn), "Version " + version);
  EXPECT_EQ(version_line("https://hub.example/x", kEn),
            "Version " + version + " \u00b7 hub.example");
  EXPECT_EQ(version_line("https://hub.example", kKo), "버전 " + version + " \u00b7 hub.example");
  EXPECT_EQ(version_line("https://", kEn), "Version " + version);

  const auto page = remove_confirm_page(kEn);
  EXPECT_EQ(page.tagline, "Use this PC's apps on\xc2\xa0your\xc2\xa0phone.");
  EXPECT_EQ(remove_confirm_page(kKo).tagline, "이 PC의 앱을 내\xc2\xa0폰에서\xc2\xa0씁니다.");

  const InstallReport report{.server = "https://hub.example"};
  struct Titled {
    SetupPage page;
    std::string title;
  };
  const Titled titled[] = {
      {install_confirm_page(std::nullopt, "https://hub.example", false, kKo), "Kestrovan 설치"},
      {setup_failed_page("x", kEn), "Kestrovan Setup"},
      {installed_page(report, kEn), "Kestrovan Setup"},
      {after_install_page(report, state::SetupWaiting{}, false, kEn), "Kestrovan Setup"},
      {pin_entry_page(0, kEn), "Kestrovan Setup"},
      {pin_entry_page(1, kKo), "Kestrovan"},
      {pin_entry_page(2, kEn), "Kestrovan"},
      {pairing_page(state::SetupNoCode{}, "", false, kKo), "Kestrovan"},
      {connect_confirm_page("alice", "", kEn), "Kestrovan"},
      {sign_out_page(std::nullopt, "", kEn), "Kestrovan"},
      {removed_page({}, kKo), "Kestrovan"},
  };
  for (const auto& t : titled) {
    EXPECT_EQ(t.page.title, t.title) << t.page.heading;
    EXPECT_EQ(t.page.message, PageMessage{}) << t.page.heading;
  }
}

TEST(SharedPieces, CheckItemLines) {
  EXPECT_EQ(check_item("Starting at sign-in", true, std::nullopt, kEn).line,
            "Starting at sign-in: done");
  EXPECT_EQ(check_item("Starting at sign-in", true, "ignored", kEn).line,
            "Starting at sign-in: done");
  EXPECT_EQ(check_item("Starting at sign-in", false, std::nullopt, kEn).line,
            "Starting at sign-in: not done");
  const auto item = check_item("로그온 때 켜기", false, "이유", kKo);
  EXPECT_EQ(item.line, "로그온 때 켜기: 되지 않음 — 이유");
  EXPECT_EQ(item.note, "이유");
  EXPECT_FALSE(item.ok);
}

TEST(SharedPieces, PageTextHasNoTrailingLineFeeds) {
  SetupPage page;
  page.heading = "Heading";
  EXPECT_EQ(page_text(page), "Heading");
  page.info = "Info";
  EXPECT_EQ(page_text(page), "Heading\n\nInfo");
  page.note = "Note";
  EXPECT_EQ(page_text(page), "Heading\n\nNote\n\nInfo");
  EXPECT_EQ(connect_confirm_text("alice", "", kKo),
            "이 PC를 계정 alice에 연결할까요?\n\n이 계정은 언제든 이 PC를 원격으로 제어할 수 "
            "있습니다. 모르는 사람이 시킨 것이라면 [취소]를 누르세요.");
}

TEST(SharedPieces, ControlIdsAndLookup) {
  const std::vector<PageButton> buttons = {
      {"Close", Close{}, false},          {"Copy", Copy{"1"}, false},
      {"No", Answer{false}, false},       {"Yes", Answer{true}, true},
      {"Yes again", Answer{true}, false}, {"Open", OpenUrl{"u"}, false},
  };
  EXPECT_EQ(find_button_by_control_id(buttons, 100), 0u);
  EXPECT_EQ(find_button_by_control_id(buttons, 101), 1u);
  EXPECT_EQ(find_button_by_control_id(buttons, 1), 3u);  // the first match wins
  EXPECT_EQ(find_button_by_control_id(buttons, 2), 2u);
  EXPECT_EQ(find_button_by_control_id(buttons, 105), 5u);
  EXPECT_EQ(find_button_by_control_id(buttons, 102), std::nullopt);  // that index is an answer
  EXPECT_EQ(find_button_by_control_id(buttons, 7), std::nullopt);
}

TEST(CodePanel, CodesExpiryAndHint) {
  struct Case {
    std::string code;
    std::string main;
  };
  const Case codes[] = {{"", ""},
                        {"12", "12"},
                        {"123", "123"},
                        {"123456", "123 456"},
                        {"1234567890", "123 4567890"},
                        {"12\u00e9", "12\u00e9"}};  // byte 3 continues a character
  for (const auto& c : codes) {
    const auto panel = pairing_code_panel(state::SetupCode{c.code, 300}, "", kEn);
    EXPECT_EQ(panel.main, c.main) << c.code;
    EXPECT_TRUE(panel.big_code);
    EXPECT_EQ(panel.tone, 0);
  }
  struct Expiry {
    int64_t seconds;
    UiLang lang;
    std::string line;
  };
  const Expiry expiries[] = {
      {65, kEn, "Valid for 1:05 more (each code lasts 10 minutes); then a new one appears here."},
      {545, kKo,
       "남은 시간 9:05 (코드마다 10분 동안 유효). 시간이 지나면 새 코드가 여기에 나옵니다."},
      {0, kEn, "This code has run out; a new one is on its way."},
      {0, kKo, "이 코드는 시간이 지났습니다. 새 코드를 받는 중입니다."},
  };
  for (const auto& e : expiries)
    EXPECT_EQ(pairing_code_panel(state::SetupCode{"123456", e.seconds}, "", e.lang).expiry, e.line);

  EXPECT_EQ(pairing_code_panel(state::SetupCode{"1", 5}, "https://hub.example/base/", kEn).hint,
            "Enter it under 'Add PC' in the web console (hub.example/dashboard).");
  EXPECT_EQ(pairing_code_panel(state::SetupCode{"1", 5}, "https://hub.example", kKo).hint,
            "웹 관리 페이지(hub.example/dashboard)의 'PC 추가'에 넣으세요.");
  EXPECT_EQ(pairing_code_panel(state::SetupCode{"1", 5}, "hub.example", kEn).hint,
            "Enter it under 'Add PC' in the web console.");
}

TEST(CodePanel, OtherViews) {
  const auto waiting = pairing_code_panel(state::SetupWaiting{}, "", kEn);
  EXPECT_EQ(waiting.main, "Getting the pairing code…");
  EXPECT_EQ(waiting.tone, 0);
  EXPECT_FALSE(waiting.big_code);
  const auto none = pairing_code_panel(state::SetupNoCode{}, "", kKo);
  EXPECT_EQ(none.main, "연결 코드를 아직 받지 못했습니다");
  EXPECT_EQ(none.tone, 1);
  EXPECT_EQ(none.expiry, "");
  const auto paired = pairing_code_panel(state::SetupPaired{"alice"}, "", kEn);
  EXPECT_EQ(paired.title, "Pairing");
  EXPECT_EQ(paired.main, "Connected: alice");
  EXPECT_EQ(paired.tone, 2);
}

TEST(InstallPages, ConfirmPage) {
  const auto fresh = install_confirm_page(std::nullopt, "https://new.example", true, kEn);
  EXPECT_EQ(fresh.note, "Server: https://new.example");
  EXPECT_TRUE(fresh.footer.ends_with(" \u00b7 new.example"));
  EXPECT_TRUE(fresh.info->find("Windows asks once for administrator permission") !=
              std::string::npos);
  EXPECT_EQ(fresh.min_height, 280);
  EXPECT_EQ(labels(fresh), (std::vector<std::string>{"Cancel", "Install"}));
  const auto again = install_confirm_page("https://old.example", "https://new.example", false, kKo);
  EXPECT_EQ(again.note, "이 PC는 이미 https://old.example 에 연결되어 있고, 그대로 이어서 씁니다.");
  EXPECT_TRUE(again.footer.ends_with(" \u00b7 old.example"));
  EXPECT_EQ(labels(again), (std::vector<std::string>{"취소", "설치"}));
}

TEST(InstallPages, InstalledPageRowsAndButtons) {
  InstallReport report;
  report.server = "https://hub.example/";
  report.listing_failure = "Windows refused access.";
  report.admin_apps_limit = AdminAppsLimit::StandardUser;
  report.started = true;
  const auto page = installed_page(report, kEn);
  EXPECT_EQ(page.min_height, 386);
  EXPECT_EQ(page.heading, "Kestrovan is installed");
  ASSERT_EQ(page.checks.size(), 4u);
  EXPECT_EQ(page.checks[0].line, "Starting at sign-in: done");
  EXPECT_EQ(page.checks[1].line, "Listing in Settings → Apps: not done — Windows refused access.");
  EXPECT_TRUE(page.checks[2].line.starts_with(
      "Direct connections from phones (firewall): not done — The firewall was not opened"));
  EXPECT_EQ(page.checks[3].note,
            "This account is not an administrator, so apps run as administrator cannot be "
            "controlled. An administrator's account can install it for the whole PC.");
  EXPECT_FALSE(page.note);
  ASSERT_EQ(page.buttons.size(), 2u);
  EXPECT_EQ(page.buttons[1].action, ButtonAction(OpenUrl{"https://hub.example/dashboard"}));
  EXPECT_EQ(primary_of(page)->label, "Open web console");

  report.server = "hub.example";  // no scheme: no console button, Close is primary
  const auto plain = installed_page(report, kKo);
  EXPECT_EQ(labels(plain), (std::vector<std::string>{"닫기"}));
  EXPECT_TRUE(plain.buttons[0].primary);
  EXPECT_TRUE(plain.footer.ends_with(" \u00b7 hub.example"));
}

TEST(InstallPages, AfterInstallTextTable) {
  struct Case {
    bool started;
    bool paired;
    std::optional<AdminAppsLimit> limit;
    std::string text;
  };
  const std::string once =
      " Once it runs, its icon in the notification area shows a six-digit pairing code. Enter it "
      "under 'Add PC' in the web console.";
  const std::string elevated =
      "Setup ran with administrator rights and Kestrovan runs as you, so it was not started now. "
      "It starts the next time you sign in; to use it now, click Kestrovan in the Start menu.";
  const Case cases[] = {
      {false, false, std::nullopt,
       "It could not be started now; it starts the next time you sign in." + once},
      {false, true, std::nullopt,
       "It could not be started now; it starts the next time you sign in."},
      {true, true, AdminAppsLimit::Asked,
       "The Kestrovan icon in the notification area shows that this PC is on."},
      {true, false, std::nullopt,
       "In a moment the Kestrovan icon in the notification area shows a six-digit pairing code. "
       "Enter it under 'Add PC' in the web console."},
      {false, true, AdminAppsLimit::Declined, elevated},
      {false, false, AdminAppsLimit::Declined, elevated + once},
  };
  for (const auto& c : cases) {
    InstallReport report;
    report.started = c.started;
    report.paired = c.paired;
    report.admin_apps_limit = c.limit;
    EXPECT_EQ(after_install_text(report, kEn), c.text) << c.started << c.paired;
  }
}

TEST(InstallPages, SummaryText) {
  InstallReport report;
  report.started = true;
  report.paired = true;
  report.firewall_opened = true;
  EXPECT_EQ(installed_summary_text(report, kEn),
            "Kestrovan is installed.\n\nThe Kestrovan icon in the notification area shows that "
            "this PC is on.");
  report.firewall_opened = false;
  report.admin_apps_limit = AdminAppsLimit::Asked;
  report.autostart_failure = "A";
  report.listing_failure = "B";
  EXPECT_EQ(failed_step_lines(report, kKo),
            (std::vector<std::string>{"로그온 때 켜기: A", "설정 → 앱 등록: B"}));
  EXPECT_EQ(
      installed_summary_text(report, kKo),
      "Kestrovan을 설치했습니다.\n\n알림 영역의 Kestrovan 아이콘이 이 PC가 켜져 있음을 알려 "
      "줍니다.\n\n이 사용자에게만 설치했습니다(--per-user). 관리자 권한으로 실행된 앱은 조작할 "
      "수 없습니다.\n\n방화벽을 허용하지 않아 폰에서 이 PC로 바로 연결하는 기능은 기다리는 "
      "중입니다. 서버를 거친 연결은 됩니다. 다시 설치하면 다시 물어봅니다.\n\n다만 다음은 "
      "되지 않았습니다:\n로그온 때 켜기: A\n설정 → 앱 등록: B");
}

TEST(InstallPages, AfterInstallAndPairingPagesPlaceTheCopyButton) {
  InstallReport report;
  report.server = "https://hub.example";
  report.started = true;
  const state::SetupCode code{"123456", 100};
  const auto after = after_install_page(report, code, false, kEn);
  EXPECT_FALSE(after.info);
  EXPECT_EQ(labels(after), (std::vector<std::string>{"Close", "Copy", "Open web console"}));
  EXPECT_EQ(after.buttons[1].action, ButtonAction(Copy{"123456"}));
  EXPECT_EQ(after.code_panel->main, "123 456");
  EXPECT_EQ(labels(after_install_page(report, code, true, kKo)),
            (std::vector<std::string>{"닫기", "복사됨", "웹 관리 페이지 열기"}));
  EXPECT_EQ(labels(after_install_page(report, state::SetupNoCode{}, false, kEn)),
            (std::vector<std::string>{"Close", "Open web console"}));

  const auto pairing = pairing_page(code, "hub.example", false, kEn);
  EXPECT_EQ(pairing.min_height, 300);
  EXPECT_EQ(pairing.heading, "Connect this PC to your account");
  EXPECT_EQ(labels(pairing), (std::vector<std::string>{"Close", "Copy"}));
  EXPECT_EQ(primary_of(pairing)->label, "Close");
  EXPECT_EQ(labels(pairing_page(state::SetupWaiting{}, "http://hub.example", false, kEn)),
            (std::vector<std::string>{"Close", "Open web console"}));
}

TEST(QuestionPages, EnterAnswersNoOnlyWhereItShould) {
  struct Case {
    SetupPage page;
    bool enter_answers_yes;
    int32_t min_height;
  };
  const Case cases[] = {
      {connect_confirm_page("alice", "https://hub.example", kEn), false, 280},
      {sign_out_page("alice", "https://hub.example", kEn), false, 340},
      {sign_out_here_page("https://hub.example", kKo), false, 300},
      {pair_again_page("", kEn), true, 320},
      {remove_confirm_page(kKo), true, 280},
      {turn_off_pin_page(kEn), true, 280},
      {forget_phones_page(2, kEn), true, 260},
      {pin_entry_page(2, kKo), true, 280},
      {install_confirm_page(std::nullopt, "", false, kEn), true, 280},
  };
  for (const auto& c : cases) {
    const PageButton* primary = primary_of(c.page);
    ASSERT_NE(primary, nullptr) << c.page.heading;
    EXPECT_EQ(primary->action, ButtonAction(Answer{c.enter_answers_yes})) << c.page.heading;
    EXPECT_EQ(c.page.min_height, c.min_height) << c.page.heading;
    ASSERT_EQ(c.page.buttons.size(), 2u);
  }
  EXPECT_EQ(labels(connect_confirm_page("a", "", kKo)), (std::vector<std::string>{"연결", "취소"}));
  EXPECT_EQ(labels(sign_out_page(std::nullopt, "", kKo)),
            (std::vector<std::string>{"취소", "로그아웃"}));
}

TEST(QuestionPages, PinAndPhonesTexts) {
  const auto set = pin_entry_page(1, kKo);
  EXPECT_EQ(set.entry_labels, (std::vector<std::string>{"PIN (숫자 6~12자리)", "PIN 한 번 더"}));
  EXPECT_EQ(set.heading, "이 PC의 PIN을 정하세요");
  EXPECT_TRUE(set.info);
  const auto change = pin_entry_page(2, kEn);
  EXPECT_EQ(change.heading, "Change this PC's PIN");
  EXPECT_EQ(labels(change), (std::vector<std::string>{"Cancel", "Change"}));
  EXPECT_FALSE(change.info);

  EXPECT_TRUE(forget_phones_page(1, kEn).note->starts_with("1 phone this PC remembers"));
  EXPECT_TRUE(forget_phones_page(2, kEn).note->starts_with("2 phones this PC remembers"));
  EXPECT_TRUE(forget_phones_page(1, kKo).note->starts_with("이 PC가 기억하는 폰 1대가"));
}

TEST(QuestionPages, SignOutOwnerForms) {
  const auto blank = sign_out_page(std::string("   "), "", kEn);
  EXPECT_EQ(blank.heading, "Sign this PC out of its account?");
  EXPECT_TRUE(blank.note->starts_with("This PC is removed from its account's list of PCs."));
  const auto named = sign_out_page(std::string("  alice  "), "", kEn);
  EXPECT_EQ(named.heading, "Sign this PC out of account alice?");
  EXPECT_TRUE(named.note->starts_with("This PC is removed from account alice's list of PCs."));
  EXPECT_NE(named.note->find("with \"Change PIN…\" in the tray.\n\nAfter signing out"),
            std::string::npos);
  EXPECT_EQ(sign_out_page(std::string("bob"), "", kKo).heading,
            "이 PC를 계정 bob에서 로그아웃할까요?");
}

TEST(RemovalPages, HeadingsNotesAndSummary) {
  const auto none = removed_page({}, kEn);
  EXPECT_EQ(none.heading, "Kestrovan was removed");
  EXPECT_FALSE(none.note);
  EXPECT_EQ(removed_page({}, kKo).heading, "Kestrovan을 지웠습니다");
  EXPECT_EQ(removed_summary_text({}, kEn), "Kestrovan was removed.");

  const auto firewall = removed_page({Leftover::FirewallRule}, kEn);
  EXPECT_EQ(firewall.heading, "Kestrovan was removed, except");
  EXPECT_EQ(firewall.note,
            "Its firewall rule (\"Kestrovan direct access\") stays: removing it needs an "
            "administrator.");

  const std::vector<Leftover> two = {Leftover::Program, Leftover::LogonTask};
  const auto page = removed_page(two, kEn);
  EXPECT_EQ(page.heading, "Kestrovan was not removed");
  EXPECT_EQ(page.note, std::string(leftover_text(Leftover::Program, kEn)) + "\n" +
                           std::string(leftover_text(Leftover::LogonTask, kEn)));
  EXPECT_EQ(labels(page), (std::vector<std::string>{"Close"}));
  EXPECT_EQ(leftover_name(Leftover::ElevatedState), "state");
  EXPECT_EQ(removed_summary_text(two, kKo),
            "Kestrovan을 지우지 않았습니다:\n- PC 전체에 설치한 프로그램(Program "
            "Files\\Kestrovan)이 남았습니다. 지우려면 관리자 권한이 필요합니다. 설정 → 앱에서 "
            "다시 지우고 허용하세요.\n- 최고 권한으로 켜던 로그온 작업(작업 스케줄러의 "
            "\"Kestrovan\")이 남았습니다. 지우려면 관리자 권한이 필요합니다.");
}

}  // namespace
}  // namespace kestrovan::ui
