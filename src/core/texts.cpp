#include "core/texts.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/check.h"

namespace kestrovan::core::texts {
namespace {

constexpr Bilingual kPackageNotices[kPackageNoticeClasses] = {
    {"Kestrovan from the Microsoft Store is already installed: there is nothing to set up. It is "
     "removed in Windows Settings → Apps.",
     "Store에서 설치한 Kestrovan은 이미 설치되어 있어 따로 설치할 것이 없습니다. 제거는 Windows "
     "설정 → 앱에서 합니다."},
    {"Kestrovan from the Microsoft Store is removed in Windows Settings → Apps.",
     "Store에서 설치한 Kestrovan은 Windows 설정 → 앱에서 제거합니다."},
    {"Kestrovan from the Microsoft Store starts at sign-in by itself; turn that on or off in "
     "Windows Settings → Apps → Startup. It is removed in Windows Settings → Apps.",
     "Store에서 설치한 Kestrovan은 로그온 때 스스로 시작합니다. 켜고 끄는 것은 Windows 설정 → 앱 "
     "→ 시작 프로그램에서 합니다. 제거는 Windows 설정 → 앱에서 합니다."},
    {"Kestrovan from the Microsoft Store does not run with administrator rights (the elevated "
     "logon task is not available). It is removed in Windows Settings → Apps.",
     "Store에서 설치한 Kestrovan은 관리자 권한으로 실행하지 않습니다(관리자 권한 로그온 작업은 쓸 "
     "수 없습니다). 제거는 Windows 설정 → 앱에서 합니다."},
    {"Kestrovan from the Microsoft Store has its Windows Firewall rules from the package: Windows "
     "adds them at install and removes them with the app (Windows Settings → Apps).",
     "Store에서 설치한 Kestrovan의 Windows 방화벽 규칙은 패키지에 들어 있습니다. 설치할 때 "
     "Windows가 추가하고, 앱을 제거하면(Windows 설정 → 앱) 함께 지웁니다."},
};

constexpr Bilingual kRefusedRunLevel = {
    "Kestrovan runs as the signed-in user, not as administrator, so it was not started. Start it "
    "without \"Run as administrator\": Kestrovan in the Start menu, or sign in again. (To have it "
    "run with administrator rights at every sign-in, an administrator sets that up once with "
    "install-autostart --elevated.)",
    "Kestrovan은 관리자가 아니라 로그인한 사용자로 실행하므로 켜지 않았습니다. \"관리자 권한으로 "
    "실행\" 없이 켜세요: 시작 메뉴의 Kestrovan을 누르거나 다시 로그인하면 됩니다. (로그인할 때마다 "
    "관리자 권한으로 켜려면 관리자가 install-autostart --elevated로 한 번 설정합니다.)"};

constexpr std::string_view kRelationNames[] = {"self", "child", "same_folder", "existing", "other"};

constexpr std::string_view kAppMatchReasons[] = {
    "its program is in the app's installation folder",
    "it runs the program started",
    "it has the app's AppUserModelID",
};

constexpr std::string_view kCodecLabels[] = {"AV1", "AV1 (hardware)", "VP9", "VP9 4:4:4",
                                             "VP9 lossless"};

constexpr std::string_view kInstallRefusalNames[] = {"QuietNeedsAdmin", "MachineNeedsAdmin",
                                                     "PerUserBesideMachine", "System"};
constexpr std::string_view kInstallRefusalTexts[] = {
    "A quiet install is for the whole PC (Program Files) and asks nobody, so it has to be run as "
    "an administrator. Run it as one, or add --per-user to install for this user only (apps run "
    "as administrator then cannot be controlled).",
    "Kestrovan is installed for the whole PC, and installing it again needs administrator "
    "permission, which was not given. Nothing was changed.",
    "Kestrovan is installed for the whole PC; a copy for this user beside it would be a second "
    "one. Uninstall it first (Settings → Apps), then install with --per-user.",
    "Run as the system account, setup has no user to start Kestrovan for at sign-in. Run it as "
    "the user who will use this PC (as an administrator for a quiet install).",
};

constexpr Bilingual kMachineLeftNotices[] = {
    {"The logon task that started it with the highest privileges (Task Scheduler, \"Kestrovan\") "
     "stays: removing it needs an administrator.",
     "최고 권한으로 켜던 로그온 작업(작업 스케줄러의 \"Kestrovan\")이 남았습니다. 지우려면 관리자 "
     "권한이 필요합니다."},
    {"Its firewall rule (\"Kestrovan direct access\") stays: removing it needs an administrator.",
     "방화벽 규칙(\"Kestrovan direct access\")이 남았습니다. 지우려면 관리자 권한이 필요합니다."},
    {"The folder the highest-privilege logon task kept its settings in (ProgramData\\Kestrovan) "
     "stays: removing it needs an administrator.",
     "최고 권한 로그온 작업이 설정을 두던 폴더(ProgramData\\Kestrovan)가 남았습니다. 지우려면 "
     "관리자 권한이 필요합니다."},
    {"The program for the whole PC (Program Files\\Kestrovan) stays: removing it needs an "
     "administrator. Remove it again in Settings → Apps and allow it.",
     "PC 전체에 설치한 프로그램(Program Files\\Kestrovan)이 남았습니다. 지우려면 관리자 권한이 "
     "필요합니다. 설정 → 앱에서 다시 지우고 허용하세요."},
};

template <class T, size_t N>
const T& at(const T (&table)[N], size_t index) {
  CHECK(index < N);
  return table[index];
}

}  // namespace

const Bilingual& package_notice(int notice_class) {
  return at(kPackageNotices, static_cast<size_t>(notice_class));
}

const Bilingual& refused_run_level() {
  return kRefusedRunLevel;
}

std::string_view relation_name(Relation relation) {
  return at(kRelationNames, static_cast<size_t>(relation));
}

std::string candidate_entry(uint64_t window, std::string_view exe_name, Relation relation) {
  return fmt::format("{:#x} {} ({})", window, exe_name, relation_name(relation));
}

std::string_view app_match_reason(int reason) {
  return at(kAppMatchReasons, static_cast<size_t>(reason));
}

std::string_view codec_label(CodecLabel codec) {
  return at(kCodecLabels, static_cast<size_t>(codec));
}

std::string_view firewall_direction_name(FirewallDirection direction) {
  return direction == FirewallDirection::Inbound ? "inbound" : "outbound";
}

std::string launch_failure(std::string_view program, uint64_t seconds) {
  return fmt::format("{} was started but showed no window within {}s", program, seconds);
}

std::string step_did_not_work(std::string_view step, std::string_view log) {
  return fmt::format("{} did not work (its error is in {})", step, log);
}

std::string_view install_refusal_name(InstallRefusal refusal) {
  return at(kInstallRefusalNames, static_cast<size_t>(refusal));
}

std::string_view install_refusal_text(InstallRefusal refusal) {
  return at(kInstallRefusalTexts, static_cast<size_t>(refusal));
}

const Bilingual& machine_left_notice(size_t member) {
  return at(kMachineLeftNotices, member);
}

std::vector<std::string_view> machine_left_notices(const MachineLeft& left, UiLang lang) {
  const bool set[] = {left.task, left.firewall, left.state, left.program};
  std::vector<std::string_view> notices;
  for (size_t i = 0; i < std::size(set); ++i)
    if (set[i])
      notices.push_back(kMachineLeftNotices[i].in(lang));
  return notices;
}

std::string reading(const std::filesystem::path& path) {
  return fmt::format("reading {}", path.string());
}
std::string reading_pairing(const std::filesystem::path& path) {
  return fmt::format("reading {} (run `kestrovan-streamer enroll` first)", path.string());
}
std::string parsing(const std::filesystem::path& path) {
  return fmt::format("parsing {}", path.string());
}
std::string creating(const std::filesystem::path& path) {
  return fmt::format("creating {}", path.string());
}
std::string removing(const std::filesystem::path& path) {
  return fmt::format("removing {}", path.string());
}
std::string reading_access_list(const std::filesystem::path& path) {
  return fmt::format("reading the access list of {}", path.string());
}
std::string reading_task(std::string_view task_name) {
  return fmt::format("reading the task \"{}\"", task_name);
}
std::string server_in(const std::filesystem::path& path) {
  return fmt::format("the server in {}", path.string());
}
std::string invalid_server_url(std::string_view url) {
  return fmt::format("invalid server URL {}", url);
}
std::string downloading(std::string_view url) {
  return fmt::format("downloading {}", url);
}
std::string opening_shell_process(uint32_t pid) {
  return fmt::format("opening the shell's process {}", pid);
}
std::string starting_explorer_under_shell(uint32_t pid) {
  return fmt::format("starting Explorer under the shell (pid {})", pid);
}

FontSpec font_for_kind(int kind) {
  switch (kind) {
    case 0:
      return {22, 800, true};
    case 1:
    case 6:
    case 7:
      return {13, 400, false};
    case 2:
      return {11, 400, false};
    case 3:
      return {20, 700, false};
    case 4:
    case 8:
      return {14, 400, false};
    case 5:
      return {12, 400, false};
    case 9:
      return {14, 600, false};
    case 10:
      return {34, 700, false};
    default:
      return {13, 400, false};
  }
}

int32_t font_height(int size, double scale) {
  const double scaled = std::round(static_cast<double>(size) * scale);
  if (std::isnan(scaled))
    return 0;
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  // Clamped on both sides so that the negation cannot overflow.
  const double clamped = scaled > kMax ? kMax : (scaled < -kMax ? -kMax : scaled);
  return -static_cast<int32_t>(clamped);
}

}  // namespace kestrovan::core::texts
