#include "platform/sim/audio_sim_sound.h"

#include "base/ascii.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace kestrovan::platform::sim {
namespace {

// Recordings are float32 stereo at this rate.
constexpr double kRecordingRate = 48'000;

std::optional<uint32_t> parent_of(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // Read through getline (to the end: there is no NUL in it), which turns a failed read into a
  // bad stream: the process may end while it is read, and read() then fails with ESRCH.
  std::string stat;
  std::getline(in, stat, '\0');
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses; read after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  char state = 0;
  unsigned long parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %lu", &state, &parent) != 2)
    return std::nullopt;
  return static_cast<uint32_t>(parent);
}

bool exe_in_tree(const std::string& exe, uint32_t ancestor) {
  std::string wanted = ascii_lower(exe);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    auto target = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || ascii_lower(target.filename().string()) != wanted)
      continue;
    if (in_process_tree(static_cast<uint32_t>(std::stoul(name)), ancestor))
      return true;
  }
  return false;
}

}  // namespace

bool in_process_tree(uint32_t pid, uint32_t ancestor) {
  // Parents form a chain to pid 1; the bound only guards against a racing /proc.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == ancestor)
      return true;
    auto parent = parent_of(pid);
    if (!parent)
      return false;
    pid = *parent;
  }
  return pid == ancestor;
}

bool SoundMixer::heard(const SimSound& sound) const {
  if (target_.whole_machine)
    return true;
  bool in_tree = false;
  if (sound.pid) {
    in_tree = in_process_tree(*sound.pid, target_.pid);
  } else if (sound.exe) {
    in_tree = exe_in_tree(*sound.exe, target_.pid);
  }
  if (target_.include_tree)
    return in_tree;
  return !in_tree;
}

const std::vector<float>& SoundMixer::recording(const std::string& path) {
  auto it = recordings_.find(path);
  if (it != recordings_.end())
    return it->second;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return recordings_.emplace(path, std::move(values)).first->second;
}

MixedPacket SoundMixer::mix(int64_t start_ns, uint32_t frames, uint32_t rate, uint16_t channels) {
  MixedPacket packet;
  const double start_ms = static_cast<double>(start_ns) / 1e6;
  const double end_ms = start_ms + frames * 1000.0 / rate;
  const double start_s = static_cast<double>(start_ns) / 1e9;
  bool any_sound = false;
  bool any_silent = false;
  std::vector<const SimSound*> playing;
  std::vector<SimSound> sounds = files_.sounds();
  for (const SimSound& s : sounds) {
    double from = s.from_ms ? static_cast<double>(*s.from_ms) : -1e300;
    double to = s.to_ms ? static_cast<double>(*s.to_ms) : 1e300;
    if (to <= start_ms || from >= end_ms || !heard(s))
      continue;
    if (s.silent) {
      any_silent = true;
    } else {
      any_sound = true;
      playing.push_back(&s);
    }
  }
  if (!any_sound) {
    packet.kind = any_silent ? MixedKind::Silent : MixedKind::Nothing;
    return packet;
  }
  packet.kind = MixedKind::Sound;
  packet.values.assign(size_t{frames} * channels, 0.0f);
  for (const SimSound* s : playing) {
    const std::vector<float>* rec = s->file ? &recording(*s->file) : nullptr;
    const double hz_phase = s->hz * std::fmod(start_s, 1.0);  // whole seconds add whole cycles
    for (uint32_t j = 0; j < frames; ++j) {
      double t_ms = start_ms + j * 1000.0 / rate;
      if ((s->from_ms && t_ms < *s->from_ms) || (s->to_ms && t_ms >= *s->to_ms))
        continue;
      float left = 0, right = 0;
      if (rec) {
        double since = (t_ms - static_cast<double>(s->from_ms.value_or(0))) / 1000.0;
        auto index = static_cast<int64_t>(std::floor(since * kRecordingRate));
        if (index < 0 || static_cast<size_t>(index) * 2 + 1 >= rec->size())
          continue;
        left = (*rec)[static_cast<size_t>(index) * 2];
        right = (*rec)[static_cast<size_t>(index) * 2 + 1];
      } else {
        double cycles = hz_phase + s->hz * j / rate;
        left = right = static_cast<float>(s->amplitude *
                                          std::sin(2 * std::numbers::pi * std::fmod(cycles, 1.0)));
      }
      if (s->channels == SoundChannels::Left)
        right = 0;
      if (s->channels == SoundChannels::Right)
        left = 0;
      float* out = &packet.values[size_t{j} * channels];
      out[0] += left;
      // A mono endpoint hears left only; every channel past the first carries the right value.
      for (uint16_t c = 1; c < channels; ++c)
        out[c] += right;
    }
  }
  return packet;
}

}  // namespace kestrovan::platform::sim
