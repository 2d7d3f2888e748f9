// The WebSocket messages between hub and streamer, both tagged by "type".
//
// ServerToStreamer (read by de_server_to_streamer): session requests, signalling, session ends,
// errors, the managed settings, update requests and offers, new tokens, app-list requests. The
// reader keeps every member as received (texts unaltered, UUIDs as 16 bytes, integers at full
// width) and checks nothing beyond the JSON form. Errors in a kind's members carry no position.
//
// StreamerToServer (written by encode_streamer_to_server) is what the hub outbox carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/installed_app.h"
#include "protocol/json_read.h"
#include "protocol/managed_config.h"
#include "protocol/session_stats.h"
#include "protocol/signal_payload.h"
#include "protocol/uuid.h"
#include "protocol/viewport.h"
#include "protocol/window_records.h"

namespace kestrovan::protocol {

// One STUN or TURN server of a session request.
struct IceServer {
  std::vector<std::string> urls;  // always a JSON array
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// The ICE servers and the relay-only flag of a session request.
struct IceConfig {
  std::vector<IceServer> servers;
  bool relay_only = false;
  friend bool operator==(const IceConfig&, const IceConfig&) = default;
};

// The update an `update_offer` offers.
struct UpdateOffered {
  std::string version;
  std::string sha256;
  friend bool operator==(const UpdateOffered&, const UpdateOffered&) = default;
};

namespace to_streamer {

struct SessionRequest {
  Uuid session_id;
  std::string viewer;
  std::optional<std::string> viewer_email;
  uint64_t app = 0;
  Viewport viewport;
  IceConfig ice;
  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};
struct Signal {
  Uuid session_id;
  SignalPayload payload;
  friend bool operator==(const Signal&, const Signal&) = default;
};
struct SessionEnded {
  Uuid session_id;
  std::string reason;
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Managed {
  ManagedConfig config;
  friend bool operator==(const Managed&, const Managed&) = default;
};
struct Update {
  std::string sha256;
  friend bool operator==(const Update&, const Update&) = default;
};
struct NewToken {
  std::string token;
  friend bool operator==(const NewToken&, const NewToken&) = default;
};
struct ListInstalledApps {
  uint64_t request = 0;
  bool refresh = false;
  friend bool operator==(const ListInstalledApps&, const ListInstalledApps&) = default;
};
struct UpdateOffer {
  std::optional<UpdateOffered> update;  // none: no offer stands
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

using Variant = std::variant<SessionRequest, Signal, SessionEnded, Error, Managed, Update,
                             NewToken, ListInstalledApps, UpdateOffer>;

}  // namespace to_streamer

struct ServerToStreamer : to_streamer::Variant {
  using to_streamer::Variant::Variant;
};

// One entry of the `apps` message.
struct AppInfo {
  uint64_t id = 0;
  std::string title;
  std::string exe;
  std::optional<int64_t> registered;
  std::optional<std::string> icon;  // base64 PNG
  std::optional<uint64_t> entry;
  std::optional<std::string> window_title;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// What the hub and viewers learn of the PC's PIN.
struct PinInfo {
  uint32_t v = 0;
  std::string salt;
  std::string kdf;
  bool remember = true;  // written only when true
  friend bool operator==(const PinInfo&, const PinInfo&) = default;
};

namespace to_server {

struct Apps {
  std::vector<AppInfo> apps;
  friend bool operator==(const Apps&, const Apps&) = default;
};
struct SessionAccept {
  Uuid session_id;
  friend bool operator==(const SessionAccept&, const SessionAccept&) = default;
};
struct SessionReject {
  Uuid session_id;
  std::string reason;
  friend bool operator==(const SessionReject&, const SessionReject&) = default;
};
struct Signal {
  Uuid session_id;
  SignalPayload payload;
  friend bool operator==(const Signal&, const Signal&) = default;
};
struct EndSession {
  Uuid session_id;
  std::string reason;
  friend bool operator==(const EndSession&, const EndSession&) = default;
};
struct AppIcon {
  int64_t app = 0;
  std::string png;  // base64
  friend bool operator==(const AppIcon&, const AppIcon&) = default;
};
struct Direct {
  friend bool operator==(const Direct&, const Direct&) = default;
};
struct DirectSession {
  friend bool operator==(const DirectSession&, const DirectSession&) = default;
};
struct SessionStats {
  protocol::SessionStats stats;
  friend bool operator==(const SessionStats&, const SessionStats&) = default;
};
struct About {
  std::string version;
  std::optional<std::string> program_sha256;
  bool updatable = false;
  bool rotates_token = true;  // the four capability flags are written only when true
  std::optional<PinInfo> pin;
  bool lists_installed_apps = true;
  bool relays_over_tcp = true;
  bool hears_updates = true;
  friend bool operator==(const About&, const About&) = default;
};
struct InstalledApps {
  uint64_t request = 0;
  std::vector<InstalledApp> apps;
  bool more = false;
  friend bool operator==(const InstalledApps&, const InstalledApps&) = default;
};
struct TokenSaved {
  friend bool operator==(const TokenSaved&, const TokenSaved&) = default;
};
struct PinFailed {
  uint32_t count = 0;
  std::optional<int64_t> locked_until;  // Unix seconds
  friend bool operator==(const PinFailed&, const PinFailed&) = default;
};
struct WindowRule {
  protocol::WindowRule rule;
  friend bool operator==(const WindowRule&, const WindowRule&) = default;
};
struct WindowVote {
  protocol::WindowVote vote;
  friend bool operator==(const WindowVote&, const WindowVote&) = default;
};

using Variant = std::variant<Apps, SessionAccept, SessionReject, Signal, EndSession, AppIcon,
                             Direct, DirectSession, SessionStats, About, InstalledApps, TokenSaved,
                             PinFailed, WindowRule, WindowVote>;

}  // namespace to_server

struct StreamerToServer : to_server::Variant {
  using to_server::Variant::Variant;
};

bool read_value(json::Source& s, IceServer& out);
void write_value(json::JsonWriter& w, const IceServer& value);
bool read_value(json::Source& s, IceConfig& out);
void write_value(json::JsonWriter& w, const IceConfig& value);
bool read_value(json::Source& s, UpdateOffered& out);
void write_value(json::JsonWriter& w, const UpdateOffered& value);
bool read_value(json::Source& s, ServerToStreamer& out);
void write_value(json::JsonWriter& w, const ServerToStreamer& value);
bool read_value(json::Source& s, AppInfo& out);
void write_value(json::JsonWriter& w, const AppInfo& value);
bool read_value(json::Source& s, PinInfo& out);
void write_value(json::JsonWriter& w, const PinInfo& value);
void write_value(json::JsonWriter& w, const StreamerToServer& value);

// Reads the text of one hub WebSocket message.
json::ReadResult<ServerToStreamer> de_server_to_streamer(std::string_view text);
// The kind's index 0..8 for its tag text, or the unknown-variant error listing all nine.
json::ReadResult<size_t> server_message_type_from_str(std::string_view tag);
// The compact JSON text of one message to the hub.
std::string encode_streamer_to_server(const StreamerToServer& message);

}  // namespace kestrovan::protocol
