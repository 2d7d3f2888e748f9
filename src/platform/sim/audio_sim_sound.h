// What a simulated loopback capture hears: the sounds of audio/sources.json that its target
// plays, mixed into packets of the stream's rate and channel count.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/sim/audio_sim_files.h"

namespace kestrovan::platform::sim {

// Whose sound a loopback capture takes.
struct LoopbackTarget {
  bool whole_machine = true;
  uint32_t pid = 0;          // per process: the target
  bool include_tree = true;  // per process: the target and its descendants, else all but them
};

enum class MixedKind : uint8_t { Nothing, Silent, Sound };

struct MixedPacket {
  MixedKind kind = MixedKind::Nothing;
  std::vector<float> values;  // frames × channels, interleaved; empty unless kind is Sound
};

// Lives on the thread of the stream that owns it.
class SoundMixer {
 public:
  SoundMixer(SimAudioFiles& files, LoopbackTarget target) : files_(files), target_(target) {}

  // The packet of `frames` frames whose first frame plays at machine time `start_ns`.
  MixedPacket mix(int64_t start_ns, uint32_t frames, uint32_t rate, uint16_t channels);

 private:
  bool heard(const SimSound& sound) const;
  const std::vector<float>& recording(const std::string& path);

  SimAudioFiles& files_;
  LoopbackTarget target_;
  std::map<std::string, std::vector<float>> recordings_;
};

// True when `pid` is `ancestor` or one of its descendants (by the parents in /proc).
bool in_process_tree(uint32_t pid, uint32_t ancestor);

}  // namespace kestrovan::platform::sim
