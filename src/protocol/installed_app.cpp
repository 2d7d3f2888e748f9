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

uint64_t installed_app_json_len(const InstalledApp& app) {
  std::string out;
  out.reserve(128);
  json::JsonWriter w(out);
  write_value(w, app);
  return out.size() + 1;
}

std::vector<std::vector<InstalledApp>> paged_installed_apps(std::vector<InstalledApp> apps) {
  std::vector<std::vector<InstalledApp>> pages(1);
  uint64_t used = kInstalledAppsPageReserve;
  for (InstalledApp& app : apps) {
    uint64_t size = installed_app_json_len(app);
    if (size > kInstalledAppLargest) {
      app.icon.reset();
      size = installed_app_json_len(app);
      if (size > kInstalledAppLargest) continue;
    }
    if (used + size > kInstalledAppsPageBudget) {
      pages.emplace_back();
      used = kInstalledAppsPageReserve;
    }
    pages.back().push_back(std::move(app));
    used += size;
  }
  return pages;
}

}  // namespace kestrovan::protocol
