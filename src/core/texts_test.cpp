#include "core/texts.h"

#include <gtest/gtest.h>

#include "core/exit_rule.h"
#include "core/ui_lang.h"

namespace kestrovan::core {
namespace {

TEST(UiLangTest, VariableDecidesOnlyWithKoOrEn) {
  struct Case {
    std::optional<std::string> env;
    uint16_t langid;
    UiLang expected;
  };
  const Case cases[] = {
      {"ko", 0x0409, UiLang::Korean},
      {"ko-KR", 0x0409, UiLang::Korean},
      {"KO.UTF-8", 0x0409, UiLang::Korean},
      {"  ko_kr \t", 0x0409, UiLang::Korean},
      {"en", 0x0412, UiLang::English},
      {"EN-us", 0x0412, UiLang::English},
      // Not deciding: the system's language decides.
      {"de", 0x0412, UiLang::Korean},
      {"", 0x0412, UiLang::Korean},
      {"kor", 0x0409, UiLang::English},
      {"korean", 0x0409, UiLang::English},
      {std::string("ko\xff"), 0x0409, UiLang::English},
      {std::nullopt, 0x0412, UiLang::Korean},
      // Only the primary language (low 10 bits) counts: 0x0812 is Korean (Johab).
      {std::nullopt, 0x0812, UiLang::Korean},
      {std::nullopt, 0x0411, UiLang::English},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_ui_lang(c.env, c.langid), c.expected)
        << (c.env ? *c.env : "(unset)") << " / " << c.langid;
  }
  EXPECT_EQ(ui_lang_code(UiLang::English), "en");
  EXPECT_EQ(ui_lang_code(UiLang::Korean), "ko");
}

TEST(UiLangTest, InstalledCopyRule) {
  EXPECT_FALSE(decide_installed_by_setup({.from_package = true, .machine_install = true}));
  EXPECT_FALSE(decide_installed_by_setup({}));
  EXPECT_TRUE(decide_installed_by_setup({.user_install = true}));
  EXPECT_FALSE(decide_installed_by_setup({.user_install = true, .protected_state = true}));
  EXPECT_TRUE(decide_installed_by_setup({.machine_install = true, .protected_state = true}));
}

TEST(UiLangTest, OnceValueKeepsTheFirstValue) {
  OnceValue<int> cell;
  EXPECT_EQ(cell.get([] { return 1; }), 1);
  EXPECT_EQ(cell.get([] { return 2; }), 1);
}

TEST(ExitRuleTest, CausesFollowTheOutermostText) {
  EXPECT_EQ(exit_text(Error("no pairing")), "Error: no pairing\n");
  Error one = Error("permission denied").with_context("reading /x/streamer.json");
  EXPECT_EQ(full_description(one), "reading /x/streamer.json\n\nCaused by:\n    permission denied");
  Error two = Error("permission denied").with_context("opening").with_context("saving");
  EXPECT_EQ(exit_text(two),
            "Error: saving\n\nCaused by:\n    0: opening\n    1: permission denied\n");
}

TEST(TextsTest, NoticesComeInTheUiLanguage) {
  EXPECT_EQ(texts::package_notice(1).in(UiLang::English),
            "Kestrovan from the Microsoft Store is removed in Windows Settings → Apps.");
  EXPECT_EQ(texts::package_notice(1).in(UiLang::Korean),
            "Store에서 설치한 Kestrovan은 Windows 설정 → 앱에서 제거합니다.");
  EXPECT_NE(texts::refused_run_level().in(UiLang::English).find("\"Run as administrator\""),
            std::string_view::npos);
}

TEST(TextsTest, NamesAndPhrases) {
  EXPECT_EQ(texts::candidate_entry(0x1a2b, "game.exe", texts::Relation::SameFolder),
            "0x1a2b game.exe (same_folder)");
  EXPECT_EQ(texts::codec_label(texts::CodecLabel::Av1Hardware), "AV1 (hardware)");
  EXPECT_EQ(texts::launch_failure("notepad.exe", 30),
            "notepad.exe was started but showed no window within 30s");
  EXPECT_EQ(texts::reading_pairing("/c/streamer.json"),
            "reading /c/streamer.json (run `kestrovan-streamer enroll` first)");
  EXPECT_EQ(texts::reading_task("Kestrovan"), "reading the task \"Kestrovan\"");
  EXPECT_EQ(texts::starting_explorer_under_shell(42), "starting Explorer under the shell (pid 42)");
}

}  // namespace
}  // namespace kestrovan::core
