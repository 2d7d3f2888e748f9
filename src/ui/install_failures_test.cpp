#include "ui/install_failures.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/testing/recorded_log_test_support.h"
#include "ui/testing/languages_test_support.h"

namespace kestrovan::ui {
namespace {

InstallError denied() {
  return InstallError::io("Access is denied.", 5, IoKind::PermissionDenied);
}

TEST(InstallErrorKind, CausesTable) {
  struct Case {
    std::string name;
    InstallError error;
    FailureKind kind;
  };
  const Case cases[] = {
      {"code 1392", InstallError::io("corrupt", 1392, IoKind::Other), FailureKind::Damaged},
      {"code 2 falls back to not found", InstallError::io("missing", 2, IoKind::NotFound),
       FailureKind::Unknown},
      {"unknown code, kind decides", InstallError::io("busy", 9999, IoKind::ExecutableFileBusy),
       FailureKind::InUse},
      {"no code", InstallError::io("full", std::nullopt, IoKind::QuotaExceeded),
       FailureKind::DiskFull},
      {"not a directory", InstallError::io("x", std::nullopt, IoKind::NotADirectory),
       FailureKind::Exists},
      {"errno EACCES", InstallError::io("x", std::nullopt, io_kind_for_errno(EACCES)),
       FailureKind::Denied},
      {"errno ENOSPC", InstallError::io("x", std::nullopt, io_kind_for_errno(ENOSPC)),
       FailureKind::DiskFull},
      {"errno ENOENT", InstallError::io("x", std::nullopt, io_kind_for_errno(ENOENT)),
       FailureKind::Unknown},
      {"invalid data", InstallError::io("x", std::nullopt, IoKind::InvalidData),
       FailureKind::Damaged},
      {"sharing violation", InstallError::io(platform::SysError{32, "in use"}), FailureKind::InUse},
      {"HRESULT of code 5", InstallError::windows("denied", static_cast<int32_t>(0x80070005)),
       FailureKind::Denied},
      {"HRESULT of code 112", InstallError::windows("full", static_cast<int32_t>(0x80070070)),
       FailureKind::DiskFull},
      {"other HRESULT", InstallError::windows("nope", static_cast<int32_t>(0x80040154)),
       FailureKind::Unknown},
      {"plain text only", InstallError("something"), FailureKind::Unknown},
      // Walking from the outside in, the first I/O or Windows error decides.
      {"outermost cause wins",
       InstallError::io("full", 112, IoKind::Other)
           .with_context("copying")
           .with_step("creating x", 2),
       FailureKind::DiskFull},
  };
  for (const auto& c : cases)
    EXPECT_EQ(install_error_kind(c.error).second, c.kind) << c.name;

  EXPECT_EQ(install_error_kind(Error("plain")),
            (std::pair<std::optional<uint8_t>, FailureKind>{std::nullopt, FailureKind::Unknown}));
}

TEST(InstallErrorKind, OutermostStepCounts) {
  InstallError error = denied().with_step("creating a", 0).with_context("x").with_step("b", 2);
  EXPECT_EQ(install_error_kind(error).first, 2);
  EXPECT_EQ(error.chain(), (std::vector<std::string>{"b", "x", "creating a", "Access is denied."}));
  // A context put in front through Error's own call is a plain text of the chain.
  Error& base = error;
  base.with_context("outer");
  ASSERT_EQ(error.links().size(), 5u);
  EXPECT_TRUE(std::holds_alternative<PlainText>(error.links()[0]));
  EXPECT_EQ(install_error_kind(error).first, 2);
  // An Error thrown and caught as its base keeps its links when taken over.
  try {
    throw denied().with_step("creating c", 0);
  } catch (const Error& caught) {
    EXPECT_EQ(install_error_kind(InstallError(caught)).first, 0);
  }
}

TEST(InstallRefusalText, FolderAndGeneralTexts) {
  const InstallError per_user = denied().with_step("creating C:\\Users\\a\\AppData", 0);
  EXPECT_EQ(install_refusal_text(per_user, kEn),
            "Setup was not allowed to create the install folder "
            "(AppData\\Local\\Programs\\Kestrovan). Check that security software is not blocking "
            "it, then run setup again.");
  const InstallError machine = machine_step_text(per_user);
  EXPECT_EQ(install_error_kind(machine).first, 1);
  EXPECT_EQ(machine.chain().front(), "installing for the whole PC");
  EXPECT_EQ(install_refusal_text(machine, kEn),
            "Setup was not allowed to create the install folder (Program Files\\Kestrovan). Check "
            "that security software is not blocking it, then run setup again.");
  EXPECT_EQ(install_refusal_text(machine, kKo),
            "설치 폴더(Program Files\\Kestrovan)를 만들 권한이 없습니다. 보안 프로그램이 막고 있지 "
            "않은지 확인한 뒤 다시 설치하세요.");
  // machine_step_text leaves other steps alone.
  const InstallError other = denied().with_step("copying to x", 2);
  EXPECT_EQ(machine_step_text(other).chain(), other.chain());
  EXPECT_EQ(install_refusal_text(other, kEn),
            "Windows refused access. Check that security software is not blocking Kestrovan, then "
            "run setup again.");

  // Exists has only a folder text; elsewhere it is the Unknown text.
  const InstallError exists = InstallError::io("exists", 183, IoKind::AlreadyExists);
  EXPECT_EQ(install_refusal_text(exists, kEn),
            "Something unexpected stopped setup. Restart the PC and run setup again. If it keeps "
            "failing, the details are in the setup log (setup.log).");
  EXPECT_TRUE(install_refusal_text(InstallError(exists).with_step("creating", 0), kKo)
                  .starts_with("설치 폴더(AppData\\Local\\Programs\\Kestrovan)를 만들 자리에"));
  EXPECT_EQ(
      install_refusal_text(
          starting_installed_program_context(InstallError::io("bad", 193, IoKind::Other)), kEn),
      "The setup file is damaged, or Windows or security software would not let it run. "
      "Download it again from the web console and run it.");
}

TEST(InstallRefusalText, QuietRefusalAnywhereWins) {
  const InstallError refused = InstallError::refusal(QuietInstallRefusal::PerUserBesideMachine)
                                   .with_context("checking")
                                   .with_step("creating x", 0);
  EXPECT_EQ(install_refusal_text(refused, kEn),
            "Kestrovan is installed for the whole PC; a copy for this user beside it would be a "
            "second one. Uninstall it first (Settings → Apps), then install with --per-user.");
  EXPECT_EQ(install_refusal_text(InstallError::refusal(QuietInstallRefusal::System), kKo),
            "시스템 계정으로 실행하면 로그인 때 Kestrovan을 켜 줄 사용자가 없습니다. 이 PC를 쓸 "
            "사용자로 실행하세요(조용한 설치는 관리자 권한으로).");
  EXPECT_EQ(refused.chain().back(), "PerUserBesideMachine");
  EXPECT_EQ(quiet_install_refusal_name(QuietInstallRefusal::QuietNeedsAdmin), "QuietNeedsAdmin");
  EXPECT_EQ(setup_failed_text("why", kKo), "설치하지 못했습니다.\n\nwhy");
  EXPECT_EQ(setup_failed_text("why", kEn), "Kestrovan could not be installed.\n\nwhy");
}

TEST(StepFailureTexts, RowsByKind) {
  EXPECT_EQ(
      autostart_failure_text(FailureKind::Denied, kKo),
      "Windows가 접근을 허락하지 않았습니다. 보안 프로그램이 시작 프로그램 등록을 막고 있을 수 "
      "있습니다. 그 프로그램에서 Kestrovan의 자동 시작을 허용하세요(도움말의 \"보안 "
      "프로그램\").");
  EXPECT_EQ(listing_failure_text(FailureKind::Denied, kEn), "Windows refused access.");
  EXPECT_EQ(listing_failure_text(FailureKind::InUse, kEn), "Another program was using it.");
  EXPECT_EQ(autostart_failure_text(FailureKind::DiskFull, kKo), "디스크 공간이 부족합니다.");
  EXPECT_EQ(listing_failure_text(FailureKind::Exists, kEn),
            "The details are in the setup log (setup.log).");
}

TEST(InstallErrorHelpers, ShortcutThreadAndReport) {
  const InstallError joined =
      join_shortcut_thread_error(std::make_exception_ptr(std::runtime_error("secret")));
  EXPECT_EQ(joined.chain(), (std::vector<std::string>{"the shortcut thread panicked"}));

  RecordedLog log;
  const FailureKind kind = report_machine_install_error(
      "could not add the firewall rule",
      InstallError::io("Access is denied.", 5, IoKind::PermissionDenied).with_context("adding"));
  EXPECT_EQ(kind, FailureKind::Denied);
  const auto lines = log.with_message("could not add the firewall rule: adding: Access is denied.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "kestrovan_streamer::platform::windows::setup");
  EXPECT_EQ(failure_kind_name(kind), "Denied");
}

}  // namespace
}  // namespace kestrovan::ui
