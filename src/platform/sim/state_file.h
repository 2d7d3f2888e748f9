// Helpers for the machine's state files under the root (machine.json, shell/boxes.log, ...):
// the root lock, whole-file replacement, cached reads and appended JSON lines.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/file_watch.h"

namespace kestrovan::platform::sim {

// The machine-wide lock ($ROOT/.lock, flock exclusive), held for every read-modify-write of a
// state file and never while waiting or calling out.
class RootLock {
 public:
  explicit RootLock(const std::filesystem::path& root);
  ~RootLock();
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

 private:
  int fd_ = -1;
};

// Machine milliseconds: the platform clock's steady time (CLOCK_MONOTONIC, or a test's manual
// clock), which every process of the machine shares.
int64_t machine_now_ms();

// Reads a JSON state file; a file that does not parse gives the text "<name>: <what> at byte N".
// Missing: nullopt with no text.
struct JsonRead {
  std::optional<nlohmann::json> value;
  std::string error;  // empty when the file parsed or is missing
};
JsonRead read_json_file_checked(const std::filesystem::path& path);

// Reads a JSON state file; nullopt when it is missing or does not parse.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);
// Replaces the file whole (name.tmp.<pid>, then rename), creating its folder.
void write_json_file(const std::filesystem::path& path, const nlohmann::json& value);
// A read-modify-write of the JSON object file `relative` under the root lock (a missing or broken
// file starts as an empty object).
void change_json_object(const std::filesystem::path& root,
                        const std::filesystem::path& relative,
                        const std::function<void(nlohmann::json&)>& change);
// Appends one JSON line; call it under the root lock.
void append_json_line(const std::filesystem::path& path, const nlohmann::json& value);
// Reads every JSON line of a log file (lines that do not parse are skipped).
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

// One state file read again only when it changed (inode, size, modification time), stat'ed only
// when its folder's watch says it may have. Thread-safe.
class CachedJsonFile {
 public:
  explicit CachedJsonFile(std::filesystem::path path) : path_(path), watched_(std::move(path)) {}
  // The current content, or an empty object when the file is missing or broken.
  nlohmann::json get();

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  struct Stamp {
    uint64_t inode = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp_;  // guarded by mutex_
  WatchedFile watched_;         // guarded by mutex_
  nlohmann::json value_;        // guarded by mutex_
};

}  // namespace kestrovan::platform::sim
