#include "ui/notices.h"

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"
#include "pin/testing/pin_state_test_support.h"
#include "ui/testing/languages_test_support.h"

namespace kestrovan::ui {
namespace {

TEST(WrongPinNotice, LockMinutesAndThirdWrongPin) {
  constexpr int64_t kNow = 1'700'000'000;
  struct Case {
    pin::WrongPinRecorded state;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{true, kNow + 61, 6},
       "This PC's PIN is locked for 2 min: it was entered wrong 6 times in a row. If that was "
       "not you, change your account password in the web console."},
      {{true, kNow + 60, 5},
       "This PC's PIN is locked for 1 min: it was entered wrong 5 times in "
       "a row. If that was not you, change your account password in the web "
       "console."},
      {{true, kNow - 30, 5},
       "This PC's PIN is locked for 1 min: it was entered wrong 5 times in "
       "a row. If that was not you, change your account password in the web "
       "console."},
      {{false, kNow, 3},
       "Someone entered this PC's PIN wrong 3 times in a row. If that was not you, change your "
       "account password in the web console."},
      {{false, kNow, 2}, std::nullopt},
      {{false, kNow, 4}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto notice = notice_pin_entered_wrong(c.state, kNow, kEn);
    EXPECT_EQ(notice ? std::optional<std::string>(notice->text) : std::nullopt, c.text)
        << c.state.until - kNow << " " << c.state.failures;
    if (notice)
      EXPECT_EQ(notice->title, "Kestrovan · PIN");
  }
  // Far ends saturate instead of overflowing.
  const auto far = notice_pin_entered_wrong({true, INT64_MAX, 9}, INT64_MIN, kKo);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->text,
            "이 PC의 PIN이 153722867280912931분 잠겼습니다. PIN을 9번 연달아 "
            "틀렸습니다. 본인이 아니라면 웹 관리 페이지에서 계정 비밀번호를 바꾸세요.");
}

TEST(Notices, CountsAndChoices) {
  EXPECT_EQ(notice_phones_forgotten(1, kEn).text,
            "Forgot 1 remembered phone. It is asked for the PIN next time.");
  EXPECT_EQ(notice_phones_forgotten(2, kEn).text,
            "Forgot 2 remembered phones. They are asked for the PIN next time.");
  EXPECT_EQ(notice_phones_forgotten(2, kKo).text,
            "기억된 폰 2대를 지웠습니다. 다음 연결부터 PIN을 묻습니다.");
  EXPECT_EQ(notice_pairing_code("123 456", kKo),
            (Notice{"Kestrovan · 연결 코드", "123 456 — 웹 관리 페이지의 'PC 추가'에 넣으세요"}));
  EXPECT_EQ(notice_account_suspended(kEn).text,
            "This account has been suspended. Please uninstall this program. (Settings → Apps → "
            "Kestrovan) Click for help.");
  EXPECT_EQ(notice_pin_changed(PinAction::Off, kEn).text,
            "This PC's PIN is off. Phones connect with the account password alone.");
  EXPECT_EQ(notice_pin_changed(PinAction::Forget, kKo).title, "Kestrovan · PIN");
  EXPECT_EQ(notice_sign_out_failed(false, kKo).title, "Kestrovan · 계정");
  EXPECT_TRUE(notice_sign_out_failed(true, kEn).text.starts_with("This PC was signed out, but"));
  EXPECT_EQ(logon_task_missing_notice(false, "C:\\K\\KestrovanAgent.exe", kEn).text,
            "A security program (antivirus) may have blocked it. Allow C:\\K\\KestrovanAgent.exe "
            "in it, then start Kestrovan from the Start menu.");
  EXPECT_TRUE(logon_task_missing_notice(true, "", kKo).text.starts_with("로그인할 때 Kestrovan을"));
}

TEST(Notices, UdpBlockedRowsInOrder) {
  struct Case {
    UdpBlockVerdict verdict;
    UiLang lang;
    std::string text;
  };
  const Case cases[] = {
      {{{{"Block K", true}, {"Other", false}}, {"Avast"}, false},
       kEn,
       "Windows Firewall's rule \"Block K\" blocks what Kestrovan sends. Click here to turn it off "
       "and allow Kestrovan (asks for administrator approval). More: tray menu → About this "
       "warning."},
      {{{{"Block K", false}}, {}, true},
       kKo,
       "Windows 방화벽의 차단 규칙 'Block K'이 원인일 수 있습니다. 여기를 누르면 그 규칙을 끄고 "
       "Kestrovan을 허용합니다(관리자 승인 필요). 자세한 내용: 트레이 메뉴 → 이 경고 자세히 보기"},
      {{{}, {"Avast"}, false},
       kEn,
       "This PC's network blocks UDP to the Kestrovan server, for every program. A phone on the "
       "same Wi-Fi still connects. Click for help."},
      {{{}, {"Kaspersky", "McAfee"}, true},
       kEn,
       "A security program on this PC (Kaspersky, McAfee) is blocking Kestrovan's network "
       "traffic. Allow C:\\K.exe in it (UDP in and out), or add it as trusted. Click for help."},
      {{{}, {}, true},
       kKo,
       "PC의 보안 프로그램(예: Kaspersky)이나 방화벽이 Kestrovan의 UDP 응답을 막고 있습니다. 그 "
       "프로그램에서 C:\\K.exe을 허용하세요(UDP 들어오고 나가기). 누르면 도움말이 열립니다."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notice_udp_blocked(c.verdict, "C:\\K.exe", c.lang).text, c.text);
  EXPECT_EQ(notice_udp_blocked({}, "", kEn).title,
            "Kestrovan: phones outside this network cannot connect");
}

TEST(PinRuleMessage, RulesAndStorage) {
  EXPECT_EQ(pin_rule_message(pin::PinRuleError::Length, kEn), "A PIN has 6 to 12 digits.");
  EXPECT_EQ(pin_rule_message(pin::PinRuleError::Digits, kKo), "숫자(0~9)만 쓸 수 있습니다.");
  EXPECT_EQ(pin_rule_message(pin::PinSetError(pin::PinRuleError::Sequence), kEn),
            "A run like 123456 or 654321 is too easy to guess. Choose another.");
  EXPECT_EQ(pin_rule_message(pin::PinSetError(Error("disk"), false), kKo),
            "PIN을 이 PC에 저장하지 못했습니다. 다시 해 보세요.");
}

class SetPinFromUi : public pin::testing::PinFolderTest {};

TEST_F(SetPinFromUi, RuleFailureStorageFailureAndSuccess) {
  RecordedLog log;
  EXPECT_EQ(set_pin_from_ui(*state_, "111111", kKo),
            "000000처럼 한 숫자만 되풀이하면 알아내기 쉽습니다. 다른 PIN을 고르세요.");
  EXPECT_EQ(set_pin_from_ui(*state_, "12a456", kEn), "Use only the digits 0 to 9.");
  EXPECT_TRUE(log.with_message("could not set the PIN: x").empty());

  files_->refused_writes = {"pin.json"};
  EXPECT_EQ(set_pin_from_ui(*state_, "402917", kEn),
            "The PIN could not be saved on this PC. Try again.");
  bool warned = false;
  for (const auto& line : log.lines()) {
    if (line.message.starts_with("could not set the PIN: ")) {
      warned = true;
      EXPECT_EQ(line.level, log::Level::Warn);
      EXPECT_EQ(line.target, "kestrovan_streamer::platform::windows::tray");
      EXPECT_EQ(line.message.find("402917"), std::string::npos);
    }
  }
  EXPECT_TRUE(warned);

  files_->refused_writes.clear();
  EXPECT_EQ(set_pin_from_ui(*state_, "402917", kEn), std::nullopt);
  EXPECT_TRUE(pin::pin_status(*state_, kStart).set);
}

}  // namespace
}  // namespace kestrovan::ui
