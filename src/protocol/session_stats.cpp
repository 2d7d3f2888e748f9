#include "protocol/session_stats.h"

#include <algorithm>

#include "protocol/json_map.h"

namespace kestrovan::protocol {

namespace {

using json::Omit;
using json::Presence;

constexpr std::string_view kPathNames[] = {"lan", "direct", "relay"};
constexpr json::EnumSpec kPath{"enum Path", kPathNames};
constexpr std::string_view kCodecNames[] = {"av1", "vp9"};
constexpr json::EnumSpec kCodec{"enum Codec", kCodecNames};
constexpr std::string_view kResolutionNames[] = {"le720p", "le1080p", "gt1080p"};
constexpr json::EnumSpec kResolution{"enum Resolution", kResolutionNames};
constexpr std::string_view kKindNames[] = {"direct_lan", "direct_p2p", "relay_udp", "relay_tcp"};
constexpr json::EnumSpec kKind{"enum ConnectionKind", kKindNames};

constexpr json::FieldSpec kKindSecsFields[] = {
    json::field<&KindSecs::kind>("kind"),
    json::field<&KindSecs::secs>("secs"),
};
constexpr json::RecordSpec kKindSecs{"struct KindSecs", kKindSecsFields};

constexpr json::FieldSpec kStatsFields[] = {
    json::field<&SessionStats::session_id, Omit::IfNone>("session_id", Presence::Optional),
    json::field<&SessionStats::path>("path"),
    json::field<&SessionStats::bytes_sent>("bytes_sent"),
    json::field<&SessionStats::bytes_received>("bytes_received"),
    json::field<&SessionStats::duration_secs>("duration_secs"),
    json::field<&SessionStats::codec>("codec"),
    json::field<&SessionStats::resolution>("resolution"),
    json::field<&SessionStats::kind, Omit::IfNone>("kind", Presence::Optional),
    json::field<&SessionStats::kind_changed, Omit::IfFalse>("kind_changed", Presence::Defaulted),
    json::field<&SessionStats::kind_secs, Omit::IfEmpty>("kind_secs", Presence::Defaulted),
};
constexpr json::RecordSpec kStats{"struct SessionStats", kStatsFields};

}  // namespace

std::string_view network_path_name(NetworkPath v) { return kPathNames[static_cast<size_t>(v)]; }
std::string_view codec_name(Codec v) { return kCodecNames[static_cast<size_t>(v)]; }
std::string_view resolution_name(Resolution v) {
  return kResolutionNames[static_cast<size_t>(v)];
}
std::string_view connection_kind_name(ConnectionKind v) {
  return kKindNames[static_cast<size_t>(v)];
}

void write_value(json::JsonWriter& w, NetworkPath v) { json::write_enum(w, kPath, v); }
void write_value(json::JsonWriter& w, Codec v) { json::write_enum(w, kCodec, v); }
void write_value(json::JsonWriter& w, Resolution v) { json::write_enum(w, kResolution, v); }
void write_value(json::JsonWriter& w, ConnectionKind v) { json::write_enum(w, kKind, v); }
void write_value(json::JsonWriter& w, const KindSecs& v) { json::write_record(w, kKindSecs, &v); }
void write_value(json::JsonWriter& w, const SessionStats& v) {
  json::write_record(w, kStats, &v);
}
bool read_value(json::Source& s, NetworkPath& out) { return json::read_enum(s, kPath, out); }
bool read_value(json::Source& s, Codec& out) { return json::read_enum(s, kCodec, out); }
bool read_value(json::Source& s, Resolution& out) { return json::read_enum(s, kResolution, out); }
bool read_value(json::Source& s, ConnectionKind& out) { return json::read_enum(s, kKind, out); }
bool read_value(json::Source& s, KindSecs& out) { return json::read_record(s, kKindSecs, &out); }
bool read_value(json::Source& s, SessionStats& out) {
  return json::read_record(s, kStats, &out);
}

uint8_t viewport_size_class(uint32_t width, uint32_t height) {
  uint32_t shorter = std::min(width, height);
  return shorter <= 720 ? 0 : shorter <= 1080 ? 1 : 2;
}

Resolution resolution_for(uint32_t width, uint32_t height) {
  return static_cast<Resolution>(viewport_size_class(width, height));
}

}  // namespace kestrovan::protocol
