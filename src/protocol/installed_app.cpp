#include "protocol/installed_app.h"

#include "protocol/json_map.h"

namespace kestrovan::protocol {

namespace {

using json::Omit;
using json::Presence;

constexpr std::string_view kSourceNames[] = {"start_menu", "app_paths", "store", "demo"};
constexpr json::EnumSpec kSource{"enum Source", kSourceNames};

constexpr json::FieldSpec kFields[] = {
    json::field<&InstalledApp::id>("id"),
    json::field<&InstalledApp::name>("name"),
    json::field<&InstalledApp::aka, Omit::IfNone>("aka", Presence::Optional),
    json::field<&InstalledApp::command>("command"),
    json::field<&InstalledApp::args, Omit::IfEmpty>("args", Presence::Defaulted),
    json::field<&InstalledApp::working_dir, Omit::IfNone>("working_dir", Presence::Optional),
    json::field<&InstalledApp::match_exe, Omit::IfNone>("match_exe", Presence::Optional),
    json::field<&InstalledApp::exe>("exe"),
    json::field<&InstalledApp::source>("source"),
    json::field<&InstalledApp::icon, Omit::IfNone>("icon", Presence::Optional, true),
};
constexpr json::RecordSpec kSpec{"struct InstalledApp", kFields};

}  // namespace

std::string_view source_name(Source v) { return kSourceNames[static_cast<size_t>(v)]; }
bool read_value(json::Source& s, Source& out) { return json::read_enum(s, kSource, out); }
void write_value(json::JsonWriter& w, Source v) { json::write_enum(w, kSource, v); }
bool read_value(json::Source& s, InstalledApp& out) { return json::read_record(s, kSpec, &out); }
void write_value(json::JsonWriter& w, const InstalledApp& v) { json::write_record(w, kSpec, &v); }
std::string encode_installed_app(const InstalledApp& app) { return json::write_text(app); }

}  // namespace kestrovan::protocol
