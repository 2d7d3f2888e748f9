// Update offers from the hub: the offer slot that the hub connection fills and the tray reads,
// the once-per-version notice (update-noticed.txt in the "direct" folder), the texts the tray
// shows, and the install: refusals for copies that are not updated this way, the download
// (GET <server>/download/windows, 300 s), the checks, and the replacement. Nothing is replaced
// unless every check passed.
//
// Process-wide state: the slot behind one mutex (never held across a call out), `heard` and
// `installing` as atomics. Any thread may call these functions; the install blocks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "protocol/hub_messages.h"

namespace kestrovan::hub {

// The process-wide flag of a run mode that uses the administrators' protected folder.
void set_protected_state_active(bool active);
bool protected_state_active();

struct OfferedUpdate {
  std::string version;
  std::string sha256;
  bool operator==(const OfferedUpdate&) const = default;
};

// For each `update_offer` message.
void update_offer_received(const std::optional<protocol::UpdateOffered>& offer,
                           const std::string& server);
// When a hub connection ends.
void update_offer_forget();
std::optional<OfferedUpdate> current_update_offer();

// What the tray's menu shows about updates.
struct UpdateNotice {
  enum class Kind { NotHeardOrNotUpdatable, NoOffer, Offer } kind = Kind::NotHeardOrNotUpdatable;
  std::string version;  // for Offer
};
UpdateNotice update_notice_pending(bool updatable);

// The facts that decide whether this copy may update itself.
struct UpdateFacts {
  bool from_package = false;
  bool user_install = false;
  bool machine_install = false;
  bool elevated = false;
  // The refusal when a logon task runs the per-user program with the highest privileges.
  std::optional<std::string> elevated_logon_task;
};
// The facts of the running process.
UpdateFacts running_update_facts();
// Updatable: not a Store package, and the per-user or whole-PC install (with administrator
// rights, only the whole-PC install).
bool is_updatable(const UpdateFacts& facts);

struct UpdateInstallOptions {
  UpdateFacts facts;
  std::string own_version;
  // Puts the checked bytes in place; by default `replace_after_update` (does not return on
  // success).
  std::function<void(const std::string& bytes, const std::string& server)> replace;
  std::chrono::milliseconds time_limit{300'000};
};
// Options for the running process.
UpdateInstallOptions running_install_options();

// Downloads, checks and installs the update `sha256` from `server`. A second install while one
// runs logs "an update is already being installed; this request is ignored" and returns.
// Throws Error (its chain names the failed step).
void update_offer_install(const std::string& server,
                          const std::string& sha256,
                          const UpdateInstallOptions& options);

// The install the hub asks for with an `update` message: logs "could not update: " on failure.
void hub_update_task(const std::string& server, const std::string& sha256);

// The package family name of the running process ("Name_PublisherId"), or none outside a package.
std::optional<std::string> package_family_name();
// Where a file the program names inside its own data folders really lies when the program runs
// from a Store package (the package's LocalCache\Roaming or LocalCache\Local); unchanged
// otherwise.
std::filesystem::path store_package_data_dirs(const std::filesystem::path& path);
// The same with the package question answered by the caller.
std::filesystem::path store_package_data_dirs(const std::filesystem::path& path, bool from_package);

// The person at the PC asked for the offered update: starts the install on a thread of its own
// and answers true, or false when no offer is known. A failed install logs "could not update: "
// and calls `failed` (the tray's notice).
bool update_on_request(bool korean, std::function<void(const Error&)> failed = {});

// Texts of the tray, in English or Korean.
std::optional<std::string> update_menu_label(const std::optional<std::string>& version,
                                             bool show,
                                             bool korean);
struct NoticeText {
  std::string title;
  std::string text;
};
NoticeText update_notice_text(const std::string& version, bool korean);
NoticeText update_confirm_text(const std::string& version, bool korean);
NoticeText update_failed_notice(bool korean);

// update-noticed.txt in `folder`: the version last announced, or none when unreadable.
std::optional<std::string> update_notice_already_shown(const std::filesystem::path& folder);
// Creates the folder when needed and writes the version as the file's whole content.
void remember_update_notice_shown(const std::filesystem::path& folder, const std::string& version);
// The tray's redraw: when an offer stands, no session runs and the copy is updatable, shows the
// balloon through `show` unless this version was announced already, and remembers it.
void announce_update_offer(const std::filesystem::path& folder,
                           bool session_running,
                           bool updatable,
                           const std::function<void(const NoticeText&)>& show,
                           bool korean);

}  // namespace kestrovan::hub
