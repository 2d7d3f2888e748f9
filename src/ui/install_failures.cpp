#include "ui/install_failures.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/log.h"
#include "ui/text_helpers.h"

namespace kestrovan::ui {
namespace {

constexpr std::string_view kSetupTarget = "kestrovan_streamer::platform::windows::setup";

constexpr std::string_view kFailureKindNames[] = {"Exists", "Denied",  "DiskFull",
                                                  "InUse",  "Damaged", "Unknown"};
constexpr std::string_view kRefusalNames[] = {"QuietNeedsAdmin", "MachineNeedsAdmin",
                                              "PerUserBesideMachine", "System"};

constexpr Bilingual kRefusalTexts[] = {
    {"A quiet install is for the whole PC (Program Files) and asks nobody, so it has to be run as "
     "an administrator. Run it as one, or add --per-user to install for this user only (apps run "
     "as administrator then cannot be controlled).",
     "조용한 설치는 PC 전체(Program Files)에 설치하고 아무것도 묻지 않으므로 관리자 권한으로 "
     "실행해야 합니다. 관리자로 실행하거나, 이 사용자에게만 설치하려면 --per-user를 붙이세요 "
     "(그러면 "
     "관리자 권한으로 실행된 앱은 조작할 수 없습니다)."},
    {"Kestrovan is installed for the whole PC, and installing it again needs administrator "
     "permission, which was not given. Nothing was changed.",
     "Kestrovan이 PC 전체에 설치되어 있어 다시 설치하려면 관리자 권한이 필요한데, 받지 못했습니다. "
     "아무것도 바꾸지 않았습니다."},
    {"Kestrovan is installed for the whole PC; a copy for this user beside it would be a second "
     "one. Uninstall it first (Settings → Apps), then install with --per-user.",
     "Kestrovan이 PC 전체에 설치되어 있어, 이 사용자용을 따로 두면 두 개가 됩니다. 먼저 "
     "지우고(설정 → 앱) --per-user로 설치하세요."},
    {"Run as the system account, setup has no user to start Kestrovan for at sign-in. Run it as "
     "the user who will use this PC (as an administrator for a quiet install).",
     "시스템 계정으로 실행하면 로그인 때 Kestrovan을 켜 줄 사용자가 없습니다. 이 PC를 쓸 사용자로 "
     "실행하세요(조용한 설치는 관리자 권한으로)."},
};

constexpr Bilingual kFolderExists{
    "There is a file where the install folder (AppData\\Local\\Programs\\Kestrovan) goes. Move or "
    "delete that file, then run setup again.",
    "설치 폴더(AppData\\Local\\Programs\\Kestrovan)를 만들 자리에 같은 이름의 파일이 있습니다. 그 "
    "파일을 다른 곳으로 옮기거나 지운 뒤 다시 설치하세요."};
constexpr Bilingual kFolderDenied{
    "Setup was not allowed to create the install folder (AppData\\Local\\Programs\\Kestrovan). "
    "Check that security software is not blocking it, then run setup again.",
    "설치 폴더(AppData\\Local\\Programs\\Kestrovan)를 만들 권한이 없습니다. 보안 프로그램이 막고 "
    "있지 않은지 확인한 뒤 다시 설치하세요."};
constexpr Bilingual kGeneralDenied{
    "Windows refused access. Check that security software is not blocking Kestrovan, then run "
    "setup again.",
    "Windows가 접근을 허락하지 않았습니다. 보안 프로그램이 Kestrovan을 막고 있지 않은지 확인한 뒤 "
    "다시 설치하세요."};
constexpr Bilingual kDiskFull{
    "There is not enough disk space. Free some space, then run setup again.",
    "디스크 공간이 부족합니다. 공간을 비운 뒤 다시 설치하세요."};
constexpr Bilingual kInUse{
    "Another program is using Kestrovan's file, so it could not be replaced. Choose 'Quit "
    "Kestrovan' from its icon in the notification area, or wait a moment, then run setup again.",
    "다른 프로그램이 Kestrovan 파일을 쓰고 있어 바꾸지 못했습니다. 알림 영역의 Kestrovan "
    "아이콘에서 "
    "'Kestrovan 끝내기'를 누르거나 잠시 기다린 뒤 다시 설치하세요."};
constexpr Bilingual kDamaged{
    "The setup file is damaged, or Windows or security software would not let it run. Download it "
    "again from the web console and run it.",
    "설치 파일이 손상되었거나 Windows 또는 보안 프로그램이 실행을 막았습니다. 웹 관리 페이지에서 "
    "설치 파일을 다시 내려받아 실행하세요."};
constexpr Bilingual kUnknown{
    "Something unexpected stopped setup. Restart the PC and run setup again. If it keeps failing, "
    "the details are in the setup log (setup.log).",
    "뜻밖의 문제가 생겼습니다. PC를 다시 시작한 뒤 다시 설치해 보세요. 계속 안 되면 설치 "
    "기록(setup.log)에 자세한 내용이 있습니다."};
constexpr Bilingual kSetupFailed{"Kestrovan could not be installed.\n\n{}",
                                 "설치하지 못했습니다.\n\n{}"};

// The autostart row's Denied text names the help topic on security software in both languages.
constexpr Bilingual kAutostartDenied{
    "Windows refused access. A security program may be protecting the startup list: allow "
    "Kestrovan to start at sign-in in it (Help: \"Security software\").",
    "Windows가 접근을 허락하지 않았습니다. 보안 프로그램이 시작 프로그램 등록을 막고 있을 수 "
    "있습니다. 그 프로그램에서 Kestrovan의 자동 시작을 허용하세요(도움말의 \"보안 프로그램\")."};
constexpr Bilingual kListingDenied{"Windows refused access.",
                                   "Windows가 접근을 허락하지 않았습니다."};
constexpr Bilingual kStepDiskFull{"Not enough disk space.", "디스크 공간이 부족합니다."};
constexpr Bilingual kStepInUse{"Another program was using it.", "다른 프로그램이 쓰고 있었습니다."};
constexpr Bilingual kStepOther{"The details are in the setup log (setup.log).",
                               "자세한 내용은 설치 기록(setup.log)에 있습니다."};

constexpr std::string_view kPerUserFolder = "AppData\\Local\\Programs\\Kestrovan";
constexpr std::string_view kMachineFolder = "Program Files\\Kestrovan";

template <class T, size_t N>
const T& entry(const T (&table)[N], size_t index) {
  return table[index < N ? index : N - 1];
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string_view general_text(FailureKind kind, UiLang lang) {
  switch (kind) {
    case FailureKind::Denied:
      return kGeneralDenied.in(lang);
    case FailureKind::DiskFull:
      return kDiskFull.in(lang);
    case FailureKind::InUse:
      return kInUse.in(lang);
    case FailureKind::Damaged:
      return kDamaged.in(lang);
    case FailureKind::Exists:
    case FailureKind::Unknown:
      break;
  }
  return kUnknown.in(lang);
}

std::string_view folder_text(FailureKind kind, UiLang lang) {
  switch (kind) {
    case FailureKind::Exists:
      return kFolderExists.in(lang);
    case FailureKind::Denied:
      return kFolderDenied.in(lang);
    default:
      return general_text(kind, lang);
  }
}

}  // namespace

std::string_view failure_kind_name(FailureKind kind) {
  return entry(kFailureKindNames, static_cast<size_t>(kind));
}

std::string_view quiet_install_refusal_name(QuietInstallRefusal refusal) {
  return entry(kRefusalNames, static_cast<size_t>(refusal));
}

std::string_view quiet_install_refusal_text(QuietInstallRefusal refusal, UiLang lang) {
  return entry(kRefusalTexts, static_cast<size_t>(refusal)).in(lang);
}

IoKind io_kind_for_errno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EEXIST:
      return IoKind::AlreadyExists;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case ENOENT:
      return IoKind::NotFound;
    case ENOSPC:
      return IoKind::StorageFull;
    case EDQUOT:
      return IoKind::QuotaExceeded;
    case EBUSY:
      return IoKind::ResourceBusy;
    case ETXTBSY:
      return IoKind::ExecutableFileBusy;
    default:
      return IoKind::Other;
  }
}

IoKind io_kind_for_windows_code(int32_t code) {
  switch (code) {
    case 5:
    case 1314:
      return IoKind::PermissionDenied;
    case 80:
    case 183:
      return IoKind::AlreadyExists;
    case 267:
      return IoKind::NotADirectory;
    case 2:
    case 3:
      return IoKind::NotFound;
    case 13:
      return IoKind::InvalidData;
    case 39:
    case 112:
      return IoKind::StorageFull;
    case 170:
      return IoKind::ResourceBusy;
    default:
      return IoKind::Other;
  }
}

InstallError::InstallError(std::string message) : Error(std::move(message)), links_{PlainText{}} {}

InstallError::InstallError(const Error& error)
    : Error(error), links_(error.chain().size(), PlainText{}) {
  if (const auto* typed = dynamic_cast<const InstallError*>(&error))
    links_ = typed->links();
}

InstallError InstallError::io(std::string text, std::optional<int32_t> windows_code, IoKind kind) {
  InstallError error(std::move(text));
  error.links_.front() = IoCause{windows_code, kind};
  return error;
}

InstallError InstallError::io(const platform::SysError& error) {
  return io(error.text, error.code, io_kind_for_windows_code(error.code));
}

InstallError InstallError::windows(std::string text, int32_t hresult) {
  InstallError error(std::move(text));
  error.links_.front() = WindowsCause{hresult};
  return error;
}

InstallError InstallError::refusal(QuietInstallRefusal refusal) {
  InstallError error{std::string(quiet_install_refusal_name(refusal))};
  error.links_.front() = refusal;
  return error;
}

InstallError& InstallError::with_context(std::string context) & {
  Error::with_context(std::move(context));
  links_.insert(links_.begin(), PlainText{});
  return *this;
}

InstallError&& InstallError::with_context(std::string context) && {
  return std::move(with_context(std::move(context)));
}

InstallError& InstallError::with_step(std::string context, uint8_t step) & {
  Error::with_context(context);
  links_.insert(links_.begin(), InstallStep{std::move(context), step});
  return *this;
}

InstallError&& InstallError::with_step(std::string context, uint8_t step) && {
  return std::move(with_step(std::move(context), step));
}

std::vector<ChainLink> InstallError::links() const {
  // Texts added through Error::with_context have no link of their own: they are the outermost.
  std::vector<ChainLink> all(chain().size() - std::min(chain().size(), links_.size()), PlainText{});
  all.insert(all.end(), links_.begin(), links_.end());
  return all;
}

FailureKind failure_kind_for_windows_code(int32_t code) {
  switch (code) {
    case 5:
    case 1314:
      return FailureKind::Denied;
    case 32:
    case 33:
    case 1224:
      return FailureKind::InUse;
    case 39:
    case 112:
      return FailureKind::DiskFull;
    case 80:
    case 183:
    case 267:
      return FailureKind::Exists;
    case 193:
    case 216:
    case 225:
    case 226:
    case 577:
    case 1392:
      return FailureKind::Damaged;
    default:
      return FailureKind::Unknown;
  }
}

FailureKind failure_kind_for_io_kind(IoKind kind) {
  switch (kind) {
    case IoKind::PermissionDenied:
      return FailureKind::Denied;
    case IoKind::AlreadyExists:
    case IoKind::NotADirectory:
      return FailureKind::Exists;
    case IoKind::InvalidData:
      return FailureKind::Damaged;
    case IoKind::StorageFull:
    case IoKind::QuotaExceeded:
      return FailureKind::DiskFull;
    case IoKind::ResourceBusy:
    case IoKind::ExecutableFileBusy:
      return FailureKind::InUse;
    default:
      return FailureKind::Unknown;
  }
}

std::pair<std::optional<uint8_t>, FailureKind> install_error_kind(const Error& error) {
  const auto* typed = dynamic_cast<const InstallError*>(&error);
  if (!typed)
    return {std::nullopt, FailureKind::Unknown};
  std::optional<uint8_t> step;
  std::optional<FailureKind> kind;
  for (const ChainLink& link : typed->links()) {
    if (const auto* s = std::get_if<InstallStep>(&link); s && !step)
      step = s->step;
    if (kind)
      continue;
    if (const auto* io = std::get_if<IoCause>(&link)) {
      FailureKind by_code = io->windows_code ? failure_kind_for_windows_code(*io->windows_code)
                                             : FailureKind::Unknown;
      kind = by_code != FailureKind::Unknown ? by_code : failure_kind_for_io_kind(io->kind);
    } else if (const auto* win = std::get_if<WindowsCause>(&link)) {
      const auto bits = static_cast<uint32_t>(win->hresult);
      kind = (bits & 0xFFFF0000u) == 0x80070000u
                 ? failure_kind_for_windows_code(static_cast<int32_t>(bits & 0xFFFFu))
                 : FailureKind::Unknown;
    }
  }
  return {step, kind.value_or(FailureKind::Unknown)};
}

std::string install_refusal_text(const Error& error, UiLang lang) {
  if (const auto* typed = dynamic_cast<const InstallError*>(&error)) {
    for (const ChainLink& link : typed->links()) {
      if (const auto* refusal = std::get_if<QuietInstallRefusal>(&link))
        return std::string(quiet_install_refusal_text(*refusal, lang));
    }
  }
  const auto [step, kind] = install_error_kind(error);
  if (step == 0)
    return std::string(folder_text(kind, lang));
  if (step == 1)
    return replace_all(std::string(folder_text(kind, lang)), kPerUserFolder, kMachineFolder);
  return std::string(general_text(kind, lang));
}

std::string_view autostart_failure_text(FailureKind kind, UiLang lang) {
  switch (kind) {
    case FailureKind::Denied:
      return kAutostartDenied.in(lang);
    case FailureKind::DiskFull:
      return kStepDiskFull.in(lang);
    case FailureKind::InUse:
      return kStepInUse.in(lang);
    default:
      return kStepOther.in(lang);
  }
}

std::string_view listing_failure_text(FailureKind kind, UiLang lang) {
  return kind == FailureKind::Denied ? kListingDenied.in(lang) : autostart_failure_text(kind, lang);
}

std::string setup_failed_text(std::string_view message, UiLang lang) {
  return fmt::format(fmt::runtime(kSetupFailed.in(lang)), message);
}

InstallError machine_step_text(InstallError error) {
  for (const ChainLink& link : error.links()) {
    if (const auto* step = std::get_if<InstallStep>(&link)) {
      if (step->step == 0)
        error.with_step("installing for the whole PC", 1);
      break;
    }
  }
  return error;
}

InstallError starting_installed_program_context(InstallError error) {
  error.with_step("starting the installed program", 3);
  return error;
}

InstallError join_shortcut_thread_error(std::exception_ptr payload) {
  payload = nullptr;  // whatever the thread threw is not shown
  return InstallError("the shortcut thread panicked");
}

FailureKind report_machine_install_error(std::string_view message, const Error& error) {
  KLOG_WARN(kSetupTarget, fmt::format("{}: {}", message, error.joined()));
  return install_error_kind(error).second;
}

}  // namespace kestrovan::ui
