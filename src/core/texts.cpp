#include "core/texts.h"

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

}  // namespace kestrovan::core::texts
