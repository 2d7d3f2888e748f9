#include "state/games_file.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/path_text.h"
#include "platform/files.h"
#include "platform/services.h"
#include "protocol/json_map.h"
#include "state/text_rules.h"

namespace kestrovan::state {
namespace json = protocol::json;
namespace {

constexpr char kTarget[] = "kestrovan_streamer::games";

// Game launchers are programs that start games, not games; they are never remembered.
constexpr std::string_view kGameLaunchers[] = {
    "Battle.net.exe",   "Battle.net Launcher.exe", "Steam.exe",          "EpicGamesLauncher.exe",
    "GalaxyClient.exe", "EADesktop.exe",           "UbisoftConnect.exe", "upc.exe",
    "Origin.exe",       "RiotClientServices.exe",
};

constexpr json::FieldSpec kEntryFields[] = {
    json::field<&Remembered::exe>("exe"),
    json::field<&Remembered::first_seen>("first_seen"),
    json::field<&Remembered::last_seen>("last_seen"),
};
constexpr json::RecordSpec kEntry{"struct Remembered", kEntryFields};

}  // namespace

std::optional<std::string_view> game_launcher_name(std::string_view exe) {
  const std::string_view name = file_name_of(exe);
  for (std::string_view launcher : kGameLaunchers) {
    if (ascii_iequal(name, launcher))
      return launcher;
  }
  return std::nullopt;
}

bool read_value(json::Source& s, Remembered& out) {
  return json::read_record(s, kEntry, &out);
}
void write_value(json::JsonWriter& w, const Remembered& value) {
  json::write_record(w, kEntry, &value);
}

namespace {
constexpr json::FieldSpec kStoredFields[] = {json::field<&GamesStored::games>("games")};
constexpr json::RecordSpec kStored{"struct Stored", kStoredFields};
}  // namespace

json::ReadResult<GamesStored> de_games_file(std::string_view bytes) {
  GamesStored out;
  if (auto e = json::read_text(
          bytes, [](json::Source& s, void* o) { return json::read_record(s, kStored, o); }, &out)) {
    return Err<json::ReadError>{std::move(*e)};
  }
  return out;
}

std::string encode_games_file(const GamesStored& stored) {
  std::string out;
  json::JsonWriter w(out, json::JsonWriter::Style::Pretty);
  json::write_record(w, kStored, &stored);
  return out;
}

std::string normalise_exe_path(std::string_view path) {
  std::string out(trim_white_space(path));
  std::replace(out.begin(), out.end(), '/', '\\');
  return lower_case(out);
}

std::unique_ptr<GamesStore> GamesStore::load(std::optional<std::filesystem::path> path) {
  std::unique_ptr<GamesStore> store(new GamesStore(path));
  if (!path)
    return store;
  auto bytes = platform::files().read(*path);
  if (!bytes.ok())
    return store;
  auto stored = de_games_file(bytes.value());
  if (!stored.ok()) {
    KLOG_WARN(kTarget, fmt::format("{} is unreadable ({}): starting over", path->string(),
                                   stored.error().message));
    return store;
  }
  store->games_ = std::move(stored).value().games;
  return store;
}

bool GamesStore::remember_game_exe(std::string_view exe, int64_t now) {
  if (is_blank(exe) || game_launcher_name(trim_white_space(exe)))
    return false;
  std::string key = normalise_exe_path(exe);
  std::lock_guard lock(mutex_);
  auto it = std::find_if(games_.begin(), games_.end(),
                         [&](const Remembered& r) { return normalise_exe_path(r.exe) == key; });
  bool appended = it == games_.end();
  if (appended) {
    games_.push_back(Remembered{std::string(exe), now, now});
  } else {
    it->last_seen = now;
  }
  save_locked();
  return appended;
}

bool GamesStore::forget_game_exe(std::string_view exe) {
  std::string key = normalise_exe_path(exe);
  std::lock_guard lock(mutex_);
  size_t before = games_.size();
  std::erase_if(games_, [&](const Remembered& r) { return normalise_exe_path(r.exe) == key; });
  bool removed = games_.size() != before;
  if (removed)
    save_locked();
  return removed;
}

std::vector<Remembered> GamesStore::games() const {
  std::lock_guard lock(mutex_);
  return games_;
}

void GamesStore::save_locked() const {
  if (!path_)
    return;
  std::string text = encode_games_file(GamesStored{games_});
  auto written =
      platform::files().write_plain(*path_, std::as_bytes(std::span(text.data(), text.size())));
  if (!written.ok()) {
    KLOG_WARN(kTarget, fmt::format("could not keep the games in {}: {}", path_->string(),
                                   written.error().text));
  }
}

}  // namespace kestrovan::state
