// StatusBoard: the one process-wide record of what the streamer is doing, for the people at the
// PC. The tray (light, menu lines, help topic), the in-session banner and the setup window read
// it; the connect loop, the hub connection and dispatcher, pairing, the PIN gate and the sessions
// write it.
//
// Thread-safe: one mutex guards every member and is held only to copy values in or out. The change
// listener, the banner hook and the pairing-now.json write run after the mutex is released, so a
// listener may read the board itself. The listener and the banner hook are each registered at most
// once (a second registration is dropped); the tray registers them when it starts.
//
// Time: "down since" is a monotonic instant of the platform clock; Unix seconds come from its
// system time (0 before 1970).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ui_lang.h"
#include "hub/status_light.h"
#include "platform/clock.h"
#include "protocol/uuid.h"

namespace kestrovan::hub {

inline constexpr std::string_view kStatusTarget = "kestrovan_streamer::status";

// What the UDP probe of a session answered.
enum class ProbeVerdict : uint8_t { Answered, Unanswered, Unknown };

// Why UDP is blocked, as a session found it: the verdict, the firewall rules that block this
// program and the security programs running.
struct SecurityFindings {
  ProbeVerdict verdict = ProbeVerdict::Unknown;
  std::vector<std::string> firewall_rules;
  std::vector<std::string> security_programs;
  // Whether the cause lies on this PC (false: UDP is blocked on the network beyond it).
  bool local_cause = true;
  friend bool operator==(const SecurityFindings&, const SecurityFindings&) = default;
};

struct PairingCode {
  std::string code;        // ASCII digits
  int64_t expires_at = 0;  // Unix seconds
  friend bool operator==(const PairingCode&, const PairingCode&) = default;
};
struct PairingPaired {
  std::string owner;
  friend bool operator==(const PairingPaired&, const PairingPaired&) = default;
};
using PairingState = std::variant<std::monostate, PairingCode, PairingPaired>;

struct PairingStatus {
  PairingState pairing;
  int64_t written_at = 0;
};

struct AccountStatus {
  std::optional<std::string> owner;
  bool suspended = false;
};

// What the tray icon reads in one call.
struct LinkFlags {
  bool udp_blocked = false;
  LinkState link = LinkState::NeverConnected;
  std::optional<uint8_t> path;
};

// The setup window's pairing page view.
struct PairingViewNothing {
  friend bool operator==(const PairingViewNothing&, const PairingViewNothing&) = default;
};
struct PairingViewExpired {
  friend bool operator==(const PairingViewExpired&, const PairingViewExpired&) = default;
};
struct PairingViewCode {
  std::string code;
  int64_t seconds_left = 0;
  friend bool operator==(const PairingViewCode&, const PairingViewCode&) = default;
};
using PairingView =
    std::variant<PairingViewNothing, PairingPaired, PairingViewExpired, PairingViewCode>;

// What the pairing page is built from: the view and the web console address without a trailing
// "/dashboard" (none when the tray keeps none).
struct PairingPageInput {
  PairingView view;
  std::optional<std::string> console_address;
  friend bool operator==(const PairingPageInput&, const PairingPageInput&) = default;
};

// The status label a finished session leaves.
std::string_view ready_label(core::UiLang lang);

// Whole seconds since 1970 by the platform clock's system time; 0 before 1970.
int64_t now_unix_secs();

class StatusBoard {
 public:
  using Listener = std::function<void()>;
  // Shows the in-session banner for a viewer, or hides it with none.
  using BannerHook = std::function<void(const std::optional<std::string>& viewer)>;

  StatusBoard() = default;
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // Registration (once each).
  void set_listener(Listener listener);
  void set_banner_hook(BannerHook hook);
  // Sets the pairing-now.json path once; without it the file is not written.
  void init(std::filesystem::path pairing_now_path);

  // Writers.
  void set_label(std::string label, std::optional<std::string> detail);
  void set_link_up(bool up);
  void set_refused(ServerProblem problem);
  void set_account(std::optional<std::string> owner, bool suspended);
  void set_udp_verdict(SecurityFindings findings);
  void set_udp_blocked(bool blocked);
  void set_session(const protocol::Uuid& session_id, std::string viewer);
  void clear_session(const protocol::Uuid& session_id);
  void session_ended(const protocol::Uuid& session_id, core::UiLang lang);
  void set_path(std::optional<uint8_t> path);
  // Keeps only the code's ASCII digits, caps an expiry 661 s or more ahead at now + 600, writes
  // pairing-now.json and then sets the label.
  void show_pairing_code(std::string_view code,
                         int64_t expires_at,
                         std::string label,
                         std::optional<std::string> detail);
  // Records the pairing state and writes pairing-now.json when a path is set (a failure is logged
  // at warn; the board keeps the new state). No listener.
  void write_pairing_now(std::variant<PairingCode, PairingPaired> pairing);
  // Tells the listener that something it shows changed elsewhere (an update offer, say).
  void changed() { notify(); }
  // Whether a change listener (the tray) is registered.
  bool has_listener() const;

  // Readers.
  std::string label() const;
  std::optional<std::string> session_detail() const;
  std::optional<std::string> viewer() const;
  AccountStatus account() const;
  std::optional<SecurityFindings> udp_verdict() const;
  PairingStatus pairing_state() const;
  ServerProblem refused() const;
  LinkFlags link_flags() const;
  // Starts "down since" when the link is not up and it has none yet.
  StatusSnapshot snapshot();
  StatusLight light();
  PairingPageInput pairing_page_input(const std::optional<std::string>& console_address) const;

 private:
  void notify();
  void show_banner(const std::optional<std::string>& viewer);

  mutable std::mutex mutex_;
  // Everything below is guarded by mutex_.
  std::string label_;
  std::optional<std::string> detail_;
  std::optional<std::string> account_owner_;
  bool suspended_ = false;
  std::optional<SecurityFindings> udp_findings_;
  bool udp_blocked_ = false;
  protocol::Uuid session_id_{};
  std::optional<std::string> viewer_;
  PairingState pairing_;
  int64_t written_at_ = 0;
  LinkState link_ = LinkState::NeverConnected;
  std::optional<platform::SteadyTime> down_since_;
  std::optional<uint8_t> path_;
  ServerProblem problem_ = ServerProblem::None;
  std::optional<std::filesystem::path> pairing_now_path_;
  Listener listener_;
  BannerHook banner_;
};

// The process's board, made on first use.
StatusBoard& status_board();

// The process-wide operations, on status_board().
void status_board_init(std::filesystem::path pairing_now_path);
void status_set_listener(StatusBoard::Listener listener);
// The in-session banner registers how it is shown and hidden (once).
void status_set_banner_hook(StatusBoard::BannerHook hook);
void status_set_label(std::string label, std::optional<std::string> detail);
void status_set_link_up(bool up);
void status_set_refused(ServerProblem problem);
void status_set_account(std::optional<std::string> owner, bool suspended);
void status_set_udp_verdict(SecurityFindings findings);
void status_set_udp_blocked(bool blocked);
void status_set_session(const protocol::Uuid& session_id, std::string viewer);
void status_clear_session(const protocol::Uuid& session_id);
// Sets "Ready" in the process's UI language.
void status_session_ended(const protocol::Uuid& session_id);
void status_set_path(std::optional<uint8_t> path);
void status_show_pairing_code(std::string_view code,
                              int64_t expires_at,
                              std::string label,
                              std::optional<std::string> detail);
void write_pairing_now(std::variant<PairingCode, PairingPaired> pairing);
void status_changed();
std::string status_label();
std::optional<std::string> status_session_detail();
std::optional<std::string> status_viewer();
AccountStatus status_account();
std::optional<SecurityFindings> status_udp_verdict();
PairingStatus status_pairing_state();
ServerProblem status_refused();
LinkFlags status_link_flags();
StatusSnapshot status_snapshot();
StatusLight status_light();
PairingPageInput pairing_page_from_status(const std::optional<std::string>& console_address);

}  // namespace kestrovan::hub
