// The simulated machine's audio files under the machine root:
//   audio/endpoints.json  render endpoints, their mix formats, the default, a generation per
//                         endpoint that changes when its format changes (open streams are lost)
//   audio/sources.json    sounds playing: tones or raw recordings, per process or machine-wide
//   audio/played/<endpoint>.raw + .json   what render streams played, in the stream's format
//   faults.json           armed faults; this family reads the "audio.*" points
// Missing files mean the default machine: one endpoint "Speakers (Simulated Audio)", 48 kHz
// stereo float, and nothing playing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/audio.h"

namespace kestrovan::platform::sim {

inline constexpr char kDefaultEndpointId[] = "sim-speakers";
inline constexpr char kDefaultEndpointName[] = "Speakers (Simulated Audio)";

struct SimEndpoint {
  std::string id;
  std::string name;
  bool active = true;
  WaveFormat format;
  uint64_t generation = 0;
};

struct SimEndpoints {
  std::string default_id;  // empty: no default endpoint
  std::vector<SimEndpoint> endpoints;
  const SimEndpoint* find(const std::string& id) const;
};

enum class SoundChannels : uint8_t { Both, Left, Right };

// One sound. Exactly one of pid, exe and machine names who plays it: a process (with the process
// tree rules of per-process loopback), any process with that executable name, or the machine
// itself (heard only by whole-machine capture).
struct SimSound {
  std::optional<uint32_t> pid;
  std::optional<std::string> exe;
  bool machine = false;
  double hz = 1000;
  double amplitude = 0.25;
  SoundChannels channels = SoundChannels::Both;
  bool silent = false;              // digital silence: packets flagged silent
  std::optional<int64_t> from_ms;   // machine milliseconds (the platform Clock's steady time)
  std::optional<int64_t> to_ms;     // exclusive
  std::optional<std::string> file;  // raw float32 stereo 48 kHz, played once from from_ms
};

// An armed fault as this family reads it.
struct SimAudioFault {
  std::string point;
  std::optional<int32_t> error;   // the call fails with this code
  std::optional<int32_t> result;  // audio.activate: the activation completes with this HRESULT
  std::optional<std::string> interface_kind;  // audio.activate: "none" or "other"
  std::optional<int64_t> hang_ms;             // audio.activate: completes this late (-1: never)
};

// The machine root's audio files with a stat-keyed cache, so an unchanged file costs one stat.
class SimAudioFiles {
 public:
  explicit SimAudioFiles(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  SimEndpoints endpoints();
  std::vector<SimSound> sounds();

  // Takes the first armed fault at `point` whose match fields all equal those in `match`
  // (e.g. {"endpoint", id}), counting down its "after" and "times" under the machine lock.
  std::optional<SimAudioFault> take_fault(
      const std::string& point,
      const std::vector<std::pair<std::string, std::string>>& match);

  // The played-audio file of an endpoint; the name keeps [A-Za-z0-9._-] and maps the rest to '_'.
  std::filesystem::path played_path(const std::string& endpoint_id, const char* extension) const;

 private:
  struct Stamp {
    bool exists = false;
    uint64_t inode = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const std::filesystem::path& path);

  std::filesystem::path root_;
  std::mutex mutex_;
  Stamp endpoints_stamp_;          // guarded by mutex_
  SimEndpoints endpoints_;         // guarded by mutex_
  bool endpoints_loaded_ = false;  // guarded by mutex_
  Stamp sounds_stamp_;             // guarded by mutex_
  std::vector<SimSound> sounds_;   // guarded by mutex_
  bool sounds_loaded_ = false;     // guarded by mutex_
};

// Machine milliseconds: the platform Clock's steady time.
int64_t sim_audio_now_ms();

// Writes `text` to `path` whole (temp file, then rename), creating the folder.
void write_audio_file_whole(const std::filesystem::path& path, const std::string& text);

// Holds $ROOT/.lock exclusively for a read-modify-write of a machine file.
class SimAudioLock {
 public:
  explicit SimAudioLock(const std::filesystem::path& root);
  ~SimAudioLock();
  SimAudioLock(const SimAudioLock&) = delete;
  SimAudioLock& operator=(const SimAudioLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kestrovan::platform::sim
