#include "hub/update_offer.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "core/program_file.h"
#include "core/ui_lang.h"
#include "hub/http_client.h"
#include "hub/pairing_helpers.h"
#include "hub/pairing_status.h"
#include "hub/update_replace.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "runtime/blocking.h"

namespace kestrovan::hub {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::update_offer";
constexpr char kNoticeFile[] = "update-noticed.txt";
// An installer is tens of megabytes; anything far larger is no installer of ours.
constexpr size_t kMaxInstallerBytes = size_t(512) << 20;
constexpr int kDownloadRedirects = 5;

struct Slot {
  std::string version, sha256, server;
};

std::mutex g_slot_mutex;
std::optional<Slot> g_slot;  // guarded by g_slot_mutex
std::atomic<bool> g_heard{false};
std::atomic<bool> g_installing{false};
std::atomic<bool> g_protected{false};

// Holds the install try-lock for one install.
class InstallingGuard {
 public:
  InstallingGuard() : held_(!g_installing.exchange(true)) {}
  ~InstallingGuard() {
    if (held_)
      g_installing = false;
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

void set_protected_state_active(bool active) {
  g_protected = active;
}
bool protected_state_active() {
  return g_protected;
}

void update_offer_received(const std::optional<protocol::UpdateOffered>& offer,
                           const std::string& server) {
  const bool heard_before = g_heard.exchange(true);
  bool unchanged = false;
  bool now_empty = !offer;
  {
    std::lock_guard lock(g_slot_mutex);
    unchanged = (!g_slot && !offer) || (g_slot && offer && g_slot->version == offer->version &&
                                        g_slot->sha256 == offer->sha256);
    if (offer)
      g_slot = Slot{offer->version, offer->sha256, server};
    else
      g_slot.reset();
  }
  if (unchanged && heard_before)
    return;
  if (now_empty) {
    KLOG_DEBUG(kTarget, "no update offered");
  } else {
    KLOG_INFO(kTarget, "the server offers a newer program", {"version", offer->version});
  }
  pairing_status().changed();
}

void update_offer_forget() {
  const bool heard_before = g_heard.exchange(false);
  bool had_offer = false;
  {
    std::lock_guard lock(g_slot_mutex);
    had_offer = g_slot.has_value();
    g_slot.reset();
  }
  if (!heard_before && !had_offer)
    return;
  KLOG_DEBUG(kTarget, "what the server offers is not known until it says again");
  pairing_status().changed();
}

std::optional<OfferedUpdate> current_update_offer() {
  std::lock_guard lock(g_slot_mutex);
  if (!g_slot)
    return std::nullopt;
  return OfferedUpdate{g_slot->version, g_slot->sha256};
}

UpdateNotice update_notice_pending(bool updatable) {
  if (!g_heard || !updatable)
    return {};
  auto offer = current_update_offer();
  if (!offer)
    return {UpdateNotice::Kind::NoOffer, {}};
  return {UpdateNotice::Kind::Offer, offer->version};
}

UpdateFacts running_update_facts() {
  return UpdateFacts{.from_package = core::running_from_package(),
                     .user_install = core::is_user_installed_agent(),
                     .machine_install = core::is_machine_installed_agent(),
                     .elevated = core::process_elevated(),
                     .elevated_logon_task = std::nullopt};
}

bool is_updatable(const UpdateFacts& facts) {
  if (facts.from_package)
    return false;
  if (facts.elevated)
    return facts.machine_install;
  return facts.user_install || facts.machine_install;
}

UpdateInstallOptions running_install_options() {
  UpdateInstallOptions options;
  options.facts = running_update_facts();
  options.own_version = marked_program_version();
  options.replace = [](const std::string& bytes, const std::string& server) {
    replace_after_update(bytes, server);
  };
  return options;
}

void update_offer_install(const std::string& server,
                          const std::string& sha256,
                          const UpdateInstallOptions& options) {
  InstallingGuard guard;
  if (!guard.held()) {
    KLOG_INFO(kTarget, "an update is already being installed; this request is ignored");
    return;
  }
  const UpdateFacts& facts = options.facts;
  if (facts.from_package)
    throw Error("this streamer is the Microsoft Store's package; the Store updates it");
  if (!facts.user_install && !facts.machine_install)
    throw Error("this streamer was not installed by setup; update it the way it was installed");
  if (facts.elevated_logon_task)
    throw Error(*facts.elevated_logon_task);
  if (facts.elevated && !facts.machine_install) {
    throw Error(
        "running with administrator rights, this streamer is not updated from the web; "
        "an administrator updates the program under Program Files");
  }

  const std::string url = without_trailing_slashes(server) + "/download/windows";
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.time_limit = options.time_limit;
  request.body_limit = kMaxInstallerBytes;
  request.redirects = kDownloadRedirects;
  auto got = http_send(request);
  if (!got)
    throw std::move(got).take_error().error.with_context("downloading " + url);
  // Only a 2xx answer carries the installer; any other body is never taken for one.
  if (got->status < 200 || got->status > 299)
    throw Error(http_status_text(got->status)).with_context("downloading " + url);
  const std::string& bytes = got->body;
  if (auto refused = check_update_installer(bytes, sha256, options.own_version))
    throw std::move(*refused).with_context("the download from " + url);

  KLOG_INFO("kestrovan_streamer::setup", "installing the update; the streamer restarts",
            {"bytes", bytes.size()});
  with_context("installing the update", [&] { options.replace(bytes, server); });
}

void hub_update_task(const std::string& server, const std::string& sha256) {
  try {
    update_offer_install(server, sha256, running_install_options());
  } catch (const Error& e) {
    KLOG_WARN("kestrovan_streamer::agent", "could not update: " + e.joined());
  }
}

std::optional<std::string> package_family_name() {
  auto full = platform::machine().package_full_name();
  if (!full || full->empty())
    return std::nullopt;
  // A full name is Name_Version_Architecture_ResourceId_PublisherId; the family keeps the first
  // and the last.
  const std::string& text = *full;
  const size_t first = text.find('_'), last = text.rfind('_');
  if (first == std::string::npos || first == last)
    return std::nullopt;
  return text.substr(0, first) + text.substr(last);
}

std::filesystem::path store_package_data_dirs(const std::filesystem::path& path) {
  return store_package_data_dirs(path, core::running_from_package());
}

std::filesystem::path store_package_data_dirs(const std::filesystem::path& path,
                                              bool from_package) {
  if (!from_package)
    return path;
  auto& machine = platform::machine();
  const auto local = machine.env("LOCALAPPDATA");
  const auto family = package_family_name();
  if (!local || !family)
    return path;
  const std::filesystem::path base =
      std::filesystem::path(*local) / "Packages" / *family / "LocalCache";
  const auto under =
      [](const std::filesystem::path& p,
         const std::filesystem::path& folder) -> std::optional<std::filesystem::path> {
    auto rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
    if (rel.empty() || *rel.begin() == "..")
      return std::nullopt;
    return rel;
  };
  if (under(path, base))
    return path;
  std::optional<std::filesystem::path> candidate;
  if (auto roaming = machine.env("APPDATA"); roaming) {
    if (auto rel = under(path, *roaming))
      candidate = base / "Roaming" / *rel;
  }
  if (!candidate) {
    if (auto rel = under(path, *local))
      candidate = base / "Local" / *rel;
  }
  if (!candidate)
    return path;
  auto& files = platform::files();
  if (auto facts = files.facts(*candidate); facts && facts->exists)
    return *candidate;
  if (auto facts = files.facts(path); facts && facts->exists)
    return path;
  return *candidate;
}

bool update_on_request(bool korean, std::function<void(const Error&)> failed) {
  std::optional<Slot> slot;
  {
    std::lock_guard lock(g_slot_mutex);
    slot = g_slot;
  }
  if (!slot)
    return false;
  KLOG_INFO(kTarget, "the person at the PC asked for the update", {"version", slot->version});
  // On a thread the process's end joins.
  runtime::start_process_thread([slot = *slot, korean, failed = std::move(failed)] {
    try {
      update_offer_install(slot.server, slot.sha256, running_install_options());
    } catch (const Error& e) {
      KLOG_WARN("kestrovan_streamer::platform::windows::tray", "could not update: " + e.joined());
      (void)korean;
      if (failed)
        failed(e);
    }
  });
  return true;
}

std::optional<std::string> update_menu_label(const std::optional<std::string>& version,
                                             bool show,
                                             bool korean) {
  if (!show || !version)
    return std::nullopt;
  return korean ? fmt::format("새 버전 {} 설치", *version)
                : fmt::format("Install version {}", *version);
}

NoticeText update_notice_text(const std::string& version, bool korean) {
  if (korean) {
    return {fmt::format("Kestrovan 새 버전 {}이(가) 있습니다", version),
            "여기를 누르거나 Kestrovan 아이콘의 메뉴에서 설치하세요."};
  }
  return {fmt::format("Kestrovan {} is available", version),
          "Click here, or use the Kestrovan icon's menu, to install it."};
}

NoticeText update_confirm_text(const std::string& version, bool korean) {
  if (korean) {
    return {"Kestrovan · 업데이트",
            fmt::format("Kestrovan {}을(를) 설치할까요?\n\nKestrovan이 다시 시작되며, 진행 중인 "
                        "원격 세션은 끝납니다.",
                        version)};
  }
  return {"Kestrovan · Update",
          fmt::format("Install Kestrovan {}?\n\nKestrovan restarts, and a remote session in "
                      "progress ends.",
                      version)};
}

NoticeText update_failed_notice(bool korean) {
  if (korean) {
    return {"Kestrovan을 업데이트하지 못했습니다",
            "새 버전을 설치하지 못했습니다. 나중에 다시 하거나 웹 대시보드에서 하세요."};
  }
  return {"Kestrovan was not updated",
          "The new version could not be installed. Try again later, or from the web dashboard."};
}

std::optional<std::string> update_notice_already_shown(const std::filesystem::path& folder) {
  auto text = platform::files().read(folder / kNoticeFile);
  if (!text)
    return std::nullopt;
  return std::move(text).value();
}

void remember_update_notice_shown(const std::filesystem::path& folder, const std::string& version) {
  auto& files = platform::files();
  if (auto made = files.create_dirs(folder, platform::AccessKind::UserOnly); !made)
    throw Error(made.error().text).with_context("creating " + folder.string());
  if (auto written = files.write_plain(folder / kNoticeFile, std::as_bytes(std::span<const char>(
                                                                 version.data(), version.size())));
      !written) {
    throw Error(written.error().text).with_context("writing " + (folder / kNoticeFile).string());
  }
}

void announce_update_offer(const std::filesystem::path& folder,
                           bool session_running,
                           bool updatable,
                           const std::function<void(const NoticeText&)>& show,
                           bool korean) {
  auto offer = current_update_offer();
  if (!offer || session_running || !updatable)
    return;
  if (update_notice_already_shown(folder) == offer->version)
    return;
  if (show)
    show(update_notice_text(offer->version, korean));
  try {
    remember_update_notice_shown(folder, offer->version);
  } catch (const Error& e) {
    KLOG_WARN(kTarget, "could not remember that the update notice was shown: " + e.joined());
  }
}

}  // namespace kestrovan::hub
