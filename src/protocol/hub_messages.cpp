#include "protocol/hub_messages.h"

#include "protocol/json_map.h"

namespace kestrovan::protocol {

namespace {

using json::Omit;
using json::Presence;
namespace ts = to_streamer;
namespace tv = to_server;

constexpr json::FieldSpec kIceServerFields[] = {
    json::field<&IceServer::urls>("urls"),
    json::field<&IceServer::username, Omit::IfNone>("username", Presence::Optional, true),
    json::field<&IceServer::credential, Omit::IfNone>("credential", Presence::Optional, true),
};
constexpr json::RecordSpec kIceServer{"struct IceServer", kIceServerFields};

constexpr json::FieldSpec kIceConfigFields[] = {
    json::field<&IceConfig::servers>("servers"),
    json::field<&IceConfig::relay_only>("relay_only"),
};
constexpr json::RecordSpec kIceConfig{"struct IceConfig", kIceConfigFields};

constexpr json::FieldSpec kUpdateOfferedFields[] = {
    json::field<&UpdateOffered::version>("version"),
    json::field<&UpdateOffered::sha256>("sha256"),
};
constexpr json::RecordSpec kUpdateOffered{"struct UpdateOffered", kUpdateOfferedFields};

// ---- ServerToStreamer ----

constexpr json::FieldSpec kSessionRequestFields[] = {
    json::field<&ts::SessionRequest::session_id>("session_id"),
    json::field<&ts::SessionRequest::viewer>("viewer"),
    json::field<&ts::SessionRequest::viewer_email, Omit::IfNone>("viewer_email",
                                                                 Presence::Optional),
    json::field<&ts::SessionRequest::app>("app"),
    json::field<&ts::SessionRequest::viewport>("viewport"),
    json::field<&ts::SessionRequest::ice>("ice"),
};
constexpr json::FieldSpec kSignalInFields[] = {
    json::field<&ts::Signal::session_id>("session_id"),
    json::field<&ts::Signal::payload>("payload"),
};
constexpr json::FieldSpec kSessionEndedFields[] = {
    json::field<&ts::SessionEnded::session_id>("session_id"),
    json::field<&ts::SessionEnded::reason>("reason"),
};
constexpr json::FieldSpec kErrorFields[] = {json::field<&ts::Error::message>("message")};
constexpr json::FieldSpec kManagedFields[] = {json::field<&ts::Managed::config>("config")};
constexpr json::FieldSpec kUpdateFields[] = {json::field<&ts::Update::sha256>("sha256")};
constexpr json::FieldSpec kNewTokenFields[] = {json::field<&ts::NewToken::token>("token")};
constexpr json::FieldSpec kListInstalledAppsFields[] = {
    json::field<&ts::ListInstalledApps::request>("request"),
    json::field<&ts::ListInstalledApps::refresh>("refresh", Presence::Defaulted),
};
constexpr json::FieldSpec kUpdateOfferFields[] = {
    json::field<&ts::UpdateOffer::update, Omit::IfNone>("update", Presence::Optional, true),
};

constexpr json::RecordSpec kSessionRequest{"struct variant ServerToStreamer::SessionRequest",
                                           kSessionRequestFields};
constexpr json::RecordSpec kSignalIn{"struct variant ServerToStreamer::Signal", kSignalInFields};
constexpr json::RecordSpec kSessionEnded{"struct variant ServerToStreamer::SessionEnded",
                                         kSessionEndedFields};
constexpr json::RecordSpec kError{"struct variant ServerToStreamer::Error", kErrorFields};
constexpr json::RecordSpec kManaged{"struct variant ServerToStreamer::Managed", kManagedFields};
constexpr json::RecordSpec kUpdate{"struct variant ServerToStreamer::Update", kUpdateFields};
constexpr json::RecordSpec kNewToken{"struct variant ServerToStreamer::NewToken",
                                     kNewTokenFields};
constexpr json::RecordSpec kListInstalledApps{
    "struct variant ServerToStreamer::ListInstalledApps", kListInstalledAppsFields};
constexpr json::RecordSpec kUpdateOffer{"struct variant ServerToStreamer::UpdateOffer",
                                        kUpdateOfferFields};

constexpr json::VariantSpec kServerVariants[] = {
    {"session_request", &kSessionRequest},
    {"signal", &kSignalIn},
    {"session_ended", &kSessionEnded},
    {"error", &kError},
    {"managed", &kManaged},
    {"update", &kUpdate},
    {"new_token", &kNewToken},
    {"list_installed_apps", &kListInstalledApps},
    {"update_offer", &kUpdateOffer},
};
constexpr json::TaggedSpec kServerToStreamer{"type", "internally tagged enum ServerToStreamer",
                                             kServerVariants,
                                             KESTROVAN_JSON_VARIANT_HOOKS(ServerToStreamer)};

// ---- StreamerToServer ----

constexpr json::FieldSpec kAppInfoFields[] = {
    json::field<&AppInfo::id>("id"),
    json::field<&AppInfo::title>("title"),
    json::field<&AppInfo::exe>("exe"),
    json::field<&AppInfo::registered, Omit::IfNone>("registered", Presence::Optional),
    json::field<&AppInfo::icon, Omit::IfNone>("icon", Presence::Optional),
    json::field<&AppInfo::entry, Omit::IfNone>("entry", Presence::Optional),
    json::field<&AppInfo::window_title, Omit::IfNone>("window_title", Presence::Optional),
};
constexpr json::RecordSpec kAppInfo{"struct AppInfo", kAppInfoFields};

constexpr json::FieldSpec kPinInfoFields[] = {
    json::field<&PinInfo::v>("v"),
    json::field<&PinInfo::salt>("salt"),
    json::field<&PinInfo::kdf>("kdf"),
    json::field<&PinInfo::remember, Omit::IfFalse>("remember", Presence::Defaulted),
};
constexpr json::RecordSpec kPinInfo{"struct PinInfo", kPinInfoFields};

constexpr json::FieldSpec kAppsFields[] = {json::field<&tv::Apps::apps>("apps")};
constexpr json::FieldSpec kSessionAcceptFields[] = {
    json::field<&tv::SessionAccept::session_id>("session_id")};
constexpr json::FieldSpec kSessionRejectFields[] = {
    json::field<&tv::SessionReject::session_id>("session_id"),
    json::field<&tv::SessionReject::reason>("reason"),
};
constexpr json::FieldSpec kSignalOutFields[] = {
    json::field<&tv::Signal::session_id>("session_id"),
    json::field<&tv::Signal::payload>("payload"),
};
constexpr json::FieldSpec kEndSessionFields[] = {
    json::field<&tv::EndSession::session_id>("session_id"),
    json::field<&tv::EndSession::reason>("reason"),
};
constexpr json::FieldSpec kAppIconFields[] = {
    json::field<&tv::AppIcon::app>("app"),
    json::field<&tv::AppIcon::png>("png"),
};
constexpr json::FieldSpec kSessionStatsFields[] = {
    json::field<&tv::SessionStats::stats>("stats")};
constexpr json::FieldSpec kAboutFields[] = {
    json::field<&tv::About::version>("version"),
    json::field<&tv::About::program_sha256, Omit::IfNone>("program_sha256", Presence::Optional),
    json::field<&tv::About::updatable>("updatable"),
    json::field<&tv::About::rotates_token, Omit::IfFalse>("rotates_token", Presence::Defaulted),
    json::field<&tv::About::pin, Omit::IfNone>("pin", Presence::Optional),
    json::field<&tv::About::lists_installed_apps, Omit::IfFalse>("lists_installed_apps",
                                                                 Presence::Defaulted),
    json::field<&tv::About::relays_over_tcp, Omit::IfFalse>("relays_over_tcp",
                                                            Presence::Defaulted),
    json::field<&tv::About::hears_updates, Omit::IfFalse>("hears_updates", Presence::Defaulted),
};
constexpr json::FieldSpec kInstalledAppsFields[] = {
    json::field<&tv::InstalledApps::request>("request"),
    json::field<&tv::InstalledApps::apps>("apps"),
    json::field<&tv::InstalledApps::more>("more"),
};
constexpr json::FieldSpec kPinFailedFields[] = {
    json::field<&tv::PinFailed::count>("count"),
    json::field<&tv::PinFailed::locked_until, Omit::IfNone>("locked_until", Presence::Optional),
};
constexpr json::FieldSpec kWindowRuleFields[] = {json::field<&tv::WindowRule::rule>("rule")};
constexpr json::FieldSpec kWindowVoteFields[] = {json::field<&tv::WindowVote::vote>("vote")};

constexpr json::RecordSpec kApps{"struct variant StreamerToServer::Apps", kAppsFields};
constexpr json::RecordSpec kSessionAccept{"struct variant StreamerToServer::SessionAccept",
                                          kSessionAcceptFields};
constexpr json::RecordSpec kSessionReject{"struct variant StreamerToServer::SessionReject",
                                          kSessionRejectFields};
constexpr json::RecordSpec kSignalOut{"struct variant StreamerToServer::Signal",
                                      kSignalOutFields};
constexpr json::RecordSpec kEndSession{"struct variant StreamerToServer::EndSession",
                                       kEndSessionFields};
constexpr json::RecordSpec kAppIcon{"struct variant StreamerToServer::AppIcon", kAppIconFields};
constexpr json::RecordSpec kSessionStatsMsg{"struct variant StreamerToServer::SessionStats",
                                            kSessionStatsFields};
constexpr json::RecordSpec kAbout{"struct variant StreamerToServer::About", kAboutFields};
constexpr json::RecordSpec kInstalledApps{"struct variant StreamerToServer::InstalledApps",
                                          kInstalledAppsFields};
constexpr json::RecordSpec kPinFailed{"struct variant StreamerToServer::PinFailed",
                                      kPinFailedFields};
constexpr json::RecordSpec kWindowRule{"struct variant StreamerToServer::WindowRule",
                                       kWindowRuleFields};
constexpr json::RecordSpec kWindowVote{"struct variant StreamerToServer::WindowVote",
                                       kWindowVoteFields};

constexpr json::VariantSpec kStreamerVariants[] = {
    {"apps", &kApps},
    {"session_accept", &kSessionAccept},
    {"session_reject", &kSessionReject},
    {"signal", &kSignalOut},
    {"end_session", &kEndSession},
    {"app_icon", &kAppIcon},
    {"direct", nullptr, "unit variant StreamerToServer::Direct"},
    {"direct_session", nullptr, "unit variant StreamerToServer::DirectSession"},
    {"session_stats", &kSessionStatsMsg},
    {"about", &kAbout},
    {"installed_apps", &kInstalledApps},
    {"token_saved", nullptr, "unit variant StreamerToServer::TokenSaved"},
    {"pin_failed", &kPinFailed},
    {"window_rule", &kWindowRule},
    {"window_vote", &kWindowVote},
};
constexpr json::TaggedSpec kStreamerToServer{"type", "internally tagged enum StreamerToServer",
                                             kStreamerVariants,
                                             KESTROVAN_JSON_VARIANT_HOOKS(StreamerToServer)};

}  // namespace

bool read_value(json::Source& s, IceServer& out) { return json::read_record(s, kIceServer, &out); }
void write_value(json::JsonWriter& w, const IceServer& v) {
  json::write_record(w, kIceServer, &v);
}
bool read_value(json::Source& s, IceConfig& out) { return json::read_record(s, kIceConfig, &out); }
void write_value(json::JsonWriter& w, const IceConfig& v) {
  json::write_record(w, kIceConfig, &v);
}
bool read_value(json::Source& s, UpdateOffered& out) {
  return json::read_record(s, kUpdateOffered, &out);
}
void write_value(json::JsonWriter& w, const UpdateOffered& v) {
  json::write_record(w, kUpdateOffered, &v);
}
bool read_value(json::Source& s, ServerToStreamer& out) {
  return json::read_tagged(s, kServerToStreamer, &out);
}
void write_value(json::JsonWriter& w, const ServerToStreamer& v) {
  json::write_tagged(w, kServerToStreamer, &v);
}
bool read_value(json::Source& s, AppInfo& out) { return json::read_record(s, kAppInfo, &out); }
void write_value(json::JsonWriter& w, const AppInfo& v) { json::write_record(w, kAppInfo, &v); }
bool read_value(json::Source& s, PinInfo& out) { return json::read_record(s, kPinInfo, &out); }
void write_value(json::JsonWriter& w, const PinInfo& v) { json::write_record(w, kPinInfo, &v); }
void write_value(json::JsonWriter& w, const StreamerToServer& v) {
  json::write_tagged(w, kStreamerToServer, &v);
}

json::ReadResult<ServerToStreamer> de_server_to_streamer(std::string_view text) {
  return json::read_text_as<ServerToStreamer>(text);
}

json::ReadResult<size_t> server_message_type_from_str(std::string_view tag) {
  std::string_view names[std::size(kServerVariants)];
  for (size_t i = 0; i < std::size(kServerVariants); ++i) {
    if (kServerVariants[i].name == tag) return i;
    names[i] = kServerVariants[i].name;
  }
  return Err<json::ReadError>{json::ReadError{json::unknown_variant_text(tag, names)}};
}

std::string encode_streamer_to_server(const StreamerToServer& message) {
  std::string out;
  out.reserve(128);
  json::JsonWriter w(out);
  write_value(w, message);
  return out;
}

}  // namespace kestrovan::protocol
