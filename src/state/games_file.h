// games.json: the programs seen being played as games on this PC, with when each was first and
// last seen. A cache: a missing or damaged file only means starting over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_read.h"

namespace kestrovan::state {

struct Remembered {
  std::string exe;  // as first recorded
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  bool operator==(const Remembered&) const = default;
};

struct GamesStored {
  std::vector<Remembered> games;
  bool operator==(const GamesStored&) const = default;
};

protocol::json::ReadResult<GamesStored> de_games_file(std::string_view bytes);
// The indented text: {"games": [...]} with exe, first_seen, last_seen per entry.
std::string encode_games_file(const GamesStored& stored);

// Trimmed of surrounding white space, '/' as '\', lower-cased: two paths name the same game when
// these are equal.
std::string normalise_exe_path(std::string_view path);
// The game launcher a program path's file name is (compared ignoring ASCII case), as the table
// spells it ("Steam.exe"); none for any other program. Launchers are never remembered as games.
std::optional<std::string_view> game_launcher_name(std::string_view exe);

// The remembered games with the file they are kept in. Thread-safe: the list and each write of
// the file are under one lock.
class GamesStore {
 public:
  // load_games_file: no path gives an empty store that is never written; an unreadable file an
  // empty list silently; a text that does not read the warning "{} is unreadable ({}): starting
  // over" and an empty list. Never fails.
  static std::unique_ptr<GamesStore> load(std::optional<std::filesystem::path> path);

  // Ignores a blank path and the known game launchers; updates the first entry with the same
  // normalised path or appends one; saves. True when an entry was appended.
  bool remember_game_exe(std::string_view exe, int64_t now);
  // Removes every entry with the same normalised path; saves when one went. True when one went.
  bool forget_game_exe(std::string_view exe);
  std::vector<Remembered> games() const;

 private:
  explicit GamesStore(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  // games_store_save: a plain write; a failure is the warning "could not keep the games in {}: {}".
  void save_locked() const;

  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  std::vector<Remembered> games_;  // guarded by mutex_
};

}  // namespace kestrovan::state
