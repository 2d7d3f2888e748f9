#include "ui/tray_lines.h"
#include "ui/testing/languages_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace kestrovan::ui {
namespace {

TEST(TrayLines, AccountLines) {
  const auto plain = tray_account_lines("", {}, std::nullopt, std::nullopt, kEn);
  EXPECT_EQ(plain, (TrayStatus{"Kestrovan", {"Kestrovan"}, false}));

  const hub::AccountStatus owned{std::string("alice"), false};
  const auto paired =
      tray_account_lines("Ready", owned, std::string("https://hub.example/"), "bob", kEn);
  EXPECT_EQ(paired.menu_lines,
            (std::vector<std::string>{"Kestrovan — Ready", "Paired to: alice (hub.example)"}));
  EXPECT_EQ(paired.tooltip,
            "Kestrovan — Ready\nPaired to: alice\nKestrovan: bob's phone is using this PC");
  EXPECT_TRUE(paired.in_session);
  EXPECT_EQ(tray_account_lines("", owned, std::string("https://"), std::nullopt, kKo).menu_lines[1],
            "연결된 계정: alice");

  const hub::AccountStatus suspended{std::nullopt, true};
  const auto off = tray_account_lines("Ready", suspended, std::nullopt, std::nullopt, kKo);
  EXPECT_EQ(
      off.menu_lines,
      (std::vector<std::string>{
          "Kestrovan — Ready",
          "이 계정은 중지되었습니다. 이 프로그램을 지우세요. (설정 → 앱에서 Kestrovan 제거)"}));
  EXPECT_EQ(off.tooltip, "Kestrovan\n계정 중지됨");
}

TEST(TrayLines, ConnectionLineTable) {
  struct Case {
    hub::LinkFlags link;
    hub::ServerProblem refused;
    bool suspended;
    UiLang lang;
    std::optional<std::string> line;
  };
  using hub::LinkState;
  using hub::ServerProblem;
  const Case cases[] = {
      {{false, LinkState::NeverConnected, 0}, ServerProblem::None, false, kEn, std::nullopt},
      {{false, LinkState::Up, 0}, ServerProblem::None, true, kEn, std::nullopt},
      {{false, LinkState::Down, std::nullopt},
       ServerProblem::Refused,
       false,
       kEn,
       "The server refused this PC"},
      {{false, LinkState::Up, std::nullopt},
       ServerProblem::Refused,
       false,
       kEn,
       "Connected to the server"},
      {{true, LinkState::Up, 2},
       ServerProblem::None,
       false,
       kEn,
       "Connected to the server · Through the server (TCP fallback) · UDP blocked — check "
       "security software/firewall"},
      {{false, LinkState::Up, 0},
       ServerProblem::None,
       false,
       kKo,
       "서버에 연결됨 · 직접 연결 (UDP)"},
      {{false, LinkState::Up, 7}, ServerProblem::None, false, kEn, "Connected to the server"},
      {{true, LinkState::Down, 1},
       ServerProblem::Certificate,
       false,
       kKo,
       "서버 연결 끊김 — 다시 연결 중 · UDP 막힘 — 보안 프로그램/방화벽 확인"},
  };
  for (const auto& c : cases) {
    TrayStatus status{"Kestrovan", {"Kestrovan"}, false};
    connection_state_line(status, c.link, c.refused, {std::nullopt, c.suspended}, c.lang);
    if (!c.line) {
      EXPECT_EQ(status, (TrayStatus{"Kestrovan", {"Kestrovan"}, false}));
      continue;
    }
    EXPECT_EQ(status.menu_lines, (std::vector<std::string>{*c.line, "Kestrovan"}));
    EXPECT_EQ(status.tooltip, *c.line + "\nKestrovan");
  }
}

TEST(TrayLines, FitTooltipAtTheLimit) {
  const std::string a127(127, 'a');
  EXPECT_EQ(fit_tooltip(a127), a127);
  const std::string cut = fit_tooltip(a127 + "b");
  EXPECT_EQ(cut, std::string(126, 'a') + "…");
  // A character outside the BMP counts two units and is not split.
  const std::string emoji = std::string(125, 'a') + "\U0001F600" + "zz";
  EXPECT_EQ(utf16_units(emoji), 129u);
  EXPECT_EQ(fit_tooltip(emoji), std::string(125, 'a') + "…");
  EXPECT_EQ(fit_tooltip("한국어"), "한국어");
}

// Python's own UTF-16 encoder judges the cut: a text under 128 units comes back whole, a longer
// one as the longest prefix of at most 126 units followed by "…".
TEST(TrayLines, FitTooltipAgreesWithPythonUtf16) {
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python))
    GTEST_SKIP() << "no /usr/bin/python3";
  std::vector<std::string> texts;
  for (int n : {60, 63, 64, 65, 126, 127, 128})
    texts.push_back(std::string(static_cast<size_t>(n), 'x'));
  std::string hangul;
  for (int i = 0; i < 130; ++i)
    hangul += "한";
  texts.push_back(hangul);
  for (int pad = 120; pad <= 128; ++pad) {
    std::string mixed(static_cast<size_t>(pad), 'a');
    mixed += "\U0001F600한\U0001F680b";
    texts.push_back(mixed);
  }
  std::string emojis;
  for (int i = 0; i < 64; ++i)
    emojis += "\U0001F600";
  texts.push_back(emojis);
  texts.push_back(emojis + "a");

  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("kestrovan-ui-tooltip-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "texts.txt", std::ios::binary);
    for (const auto& t : texts)
      in << t << "\n";
  }
  const std::string script =
      "import sys\n"
      "for line in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]:\n"
      "    units = lambda s: len(s.encode('utf-16-le')) // 2\n"
      "    if units(line) < 128:\n"
      "        out = line\n"
      "    else:\n"
      "        out = ''\n"
      "        for ch in line:\n"
      "            if units(out + ch) > 126:\n"
      "                break\n"
      "            out += ch\n"
      "        out += '\\u2026'\n"
      "    assert units(out) <= 127\n"
      "    sys.stdout.buffer.write(out.encode('utf-8') + b'\\n')\n";
  { std::ofstream(dir / "fit.py", std::ios::binary) << script; }
  const std::string command = fmt::format("{} {} {}", python.string(), (dir / "fit.py").string(),
                                          (dir / "texts.txt").string());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0);
  std::filesystem::remove_all(dir);

  std::istringstream lines(output);
  size_t checked = 0;
  for (std::string expected; std::getline(lines, expected); ++checked) {
    ASSERT_LT(checked, texts.size());
    EXPECT_EQ(fit_tooltip(texts[checked]), expected) << "text " << checked;
  }
  EXPECT_EQ(checked, texts.size());
}

TEST(TrayLines, VersionSessionAndCertificateLines) {
  EXPECT_EQ(version_menu_line("0.5.11", {}, kEn), "Kestrovan 0.5.11");
  EXPECT_EQ(version_menu_line("0.5.11", {hub::UpdateNotice::Kind::NoOffer, ""}, kKo),
            "Kestrovan 0.5.11 · 최신 버전");
  EXPECT_EQ(version_menu_line("0.5.11", {hub::UpdateNotice::Kind::Offer, "0.6.0"}, kEn),
            "Kestrovan 0.5.11 · Version 0.6.0 available");
  EXPECT_EQ(version_menu_line("0.5.11", {hub::UpdateNotice::Kind::Offer, "0.6.0"}, kKo),
            "Kestrovan 0.5.11 · 새 버전 0.6.0 있음");
  EXPECT_EQ(session_line("bob", kKo), "Kestrovan: bob의 휴대폰이 이 PC를 사용하고 있습니다");
  EXPECT_EQ(cert_error_text(hub::CertificateProblem::WrongName, kKo),
            "서버 인증서의 이름이 주소와 다름 — 로그 참고");
  EXPECT_EQ(cert_error_text(hub::CertificateProblem::Untrusted, kEn),
            "Server certificate not trusted — see the log");
  EXPECT_EQ(cert_error_text(hub::CertificateProblem::Expired, kEn),
            "Server certificate expired — check the date and time");
}

TEST(TrayLines, PinMenu) {
  struct Case {
    pin::PinStatus status;
    std::vector<PinAction> actions;
  };
  pin::PinStatus none;
  pin::PinStatus unreadable;
  unreadable.unreadable = true;
  pin::PinStatus set;
  set.set = true;
  pin::PinStatus with_phones = set;
  with_phones.remembered_phones = 2;
  const Case cases[] = {
      {none, {PinAction::Set}},
      {unreadable, {PinAction::Set, PinAction::Off}},
      {set, {PinAction::Change, PinAction::Off}},
      {with_phones, {PinAction::Change, PinAction::Forget, PinAction::Off}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pin_menu_actions(c.status), c.actions);
  using Items = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(
      pin_menu_items({PinAction::Set, PinAction::Change, PinAction::Forget, PinAction::Off}, kEn),
      (Items{{4, "Set PIN…"},
             {5, "Change PIN…"},
             {11, "Forget remembered phones…"},
             {6, "Turn off PIN…"}}));
  EXPECT_EQ(pin_menu_items({PinAction::Off}, kKo), (Items{{6, "PIN 끄기…"}}));
}

TEST(TrayLines, StatusLineOrder) {
  using S = StatusLineSlot;
  EXPECT_EQ(status_line_order(0, true), (std::vector<S>{S::extra()}));
  EXPECT_EQ(status_line_order(0, false), (std::vector<S>{}));
  EXPECT_EQ(status_line_order(3, true),
            (std::vector<S>{S::of_line(0), S::extra(), S::of_line(1), S::of_line(2)}));
  EXPECT_EQ(status_line_order(2, false), (std::vector<S>{S::of_line(0), S::of_line(1)}));
}

TEST(TrayLines, ChangedText) {
  std::optional<std::string> last;
  EXPECT_EQ(changed_text(last, std::nullopt), std::nullopt);
  EXPECT_EQ(changed_text(last, std::string("123")), "123");
  EXPECT_EQ(last, "123");
  EXPECT_EQ(changed_text(last, std::string("123")), std::nullopt);
  EXPECT_EQ(changed_text(last, std::nullopt), std::nullopt);
  EXPECT_EQ(last, "123");
  EXPECT_EQ(changed_text(last, std::string("456")), "456");
}

TEST(TrayLines, PrintableOrDefault) {
  std::string long_name;
  for (int i = 0; i < 254; ++i)
    long_name += "가";
  struct Case {
    std::optional<std::string> text;
    std::string result;
  };
  const Case cases[] = {
      {std::nullopt, "fallback"},
      {std::string(""), "fallback"},
      {std::string(" \u3000 "), "fallback"},
      {std::string("  Pixel 8  "), "Pixel 8"},
      {std::string("a\tb"), "fallback"},
      {std::string("a\u0085b"), "fallback"},
      {std::string("a\x7f"), "fallback"},
      {long_name, long_name},
      {long_name + "가", "fallback"},
      {std::string("bad \xff"), "fallback"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(printable_or_default(c.text, "fallback"), c.result) << c.text.value_or("<none>");
}

}  // namespace
}  // namespace kestrovan::ui
