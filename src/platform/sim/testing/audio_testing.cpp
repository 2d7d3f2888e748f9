#include "platform/sim/testing/audio_testing.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/check.h"
#include "platform/sim/audio_sim.h"
#include "platform/sim/audio_sim_files.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

json read_or(const std::filesystem::path& path, json fallback) {
  std::ifstream in(path);
  if (!in)
    return fallback;
  json j = json::parse(in, nullptr, false);
  return j.is_discarded() ? fallback : j;
}

const char* sub_format_name(WaveSubFormat s) {
  switch (s) {
    case WaveSubFormat::Pcm:
      return "pcm";
    case WaveSubFormat::IeeeFloat:
      return "float";
    case WaveSubFormat::Other:
      return "other";
    case WaveSubFormat::None:
      break;
  }
  return "";
}

json format_json(const WaveFormat& f) {
  json j = {{"tag", f.tag}, {"channels", f.channels}, {"rate", f.rate}, {"bits", f.bits}};
  if (f.sub_format != WaveSubFormat::None)
    j["sub_format"] = sub_format_name(f.sub_format);
  return j;
}

json default_endpoints_json() {
  return {{"default", kDefaultEndpointId},
          {"endpoints", json::array({{{"id", kDefaultEndpointId},
                                      {"name", kDefaultEndpointName},
                                      {"active", true},
                                      {"format", format_json(WaveFormat{})},
                                      {"generation", 0}}})}};
}

// Read-modify-write of one machine file under the machine lock.
template <class F>
void update(const std::filesystem::path& root, const std::string& name, json fallback, F&& f) {
  SimAudioLock lock(root);
  auto path = root / name;
  json j = read_or(path, std::move(fallback));
  f(j);
  write_audio_file_whole(path, j.dump(1));
}

}  // namespace

std::vector<float> PlayedAudio::channel(uint16_t index) const {
  std::vector<float> out;
  if (format.channels == 0)
    return out;
  for (size_t i = index; i < values.size(); i += format.channels)
    out.push_back(values[i]);
  return out;
}

AudioTestMachine::AudioTestMachine() : AudioTestMachine(Options{}) {}

AudioTestMachine::AudioTestMachine(Options options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrovan-audio-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  CHECK(::mkdtemp(buf.data()) != nullptr);
  root_ = buf.data();
  if (const char* prev = std::getenv("KESTROVAN_SIM_ROOT"))
    previous_root_ = prev;
  ::setenv("KESTROVAN_SIM_ROOT", root_.c_str(), 1);

  auto services = std::make_unique<Services>();
  switch (options.clock) {
    case TestClock::Stepping: {
      auto clock = std::make_unique<SteppingClock>();
      stepping_ = clock.get();
      services->clock = std::move(clock);
      break;
    }
    case TestClock::Manual: {
      auto clock = std::make_unique<ManualClock>();
      manual_ = clock.get();
      services->clock = std::move(clock);
      break;
    }
    case TestClock::Real:
      services->clock = std::make_unique<RealClock>();
      break;
  }
  clock_ = services->clock.get();
  services->audio = make_sim_audio(root_);
  scope_ = std::make_unique<ScopedServices>(std::move(services));
}

AudioTestMachine::~AudioTestMachine() {
  scope_.reset();
  if (previous_root_) {
    ::setenv("KESTROVAN_SIM_ROOT", previous_root_->c_str(), 1);
  } else {
    ::unsetenv("KESTROVAN_SIM_ROOT");
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void AudioTestMachine::advance(std::chrono::nanoseconds d) {
  if (stepping_) {
    stepping_->advance(d);
  } else {
    CHECK(manual_ != nullptr);
    manual_->advance(d);
  }
}

int64_t AudioTestMachine::now_ms() const {
  return sim_audio_now_ms();
}

void AudioTestMachine::play(const SoundSpec& s) {
  json j = {
      {"hz", s.hz}, {"amplitude", s.amplitude}, {"channels", s.channels}, {"silent", s.silent}};
  if (s.pid)
    j["pid"] = *s.pid;
  if (s.exe)
    j["exe"] = *s.exe;
  if (s.machine)
    j["machine"] = true;
  if (s.from_ms) {
    j["from_ms"] = *s.from_ms;
  } else if (s.file) {
    j["from_ms"] = now_ms();
  }
  if (s.to_ms)
    j["to_ms"] = *s.to_ms;
  if (s.file)
    j["file"] = s.file->string();
  update(root_, "audio/sources.json", json{{"sounds", json::array()}},
         [&](json& f) { f["sounds"].push_back(j); });
}

void AudioTestMachine::silence_all() {
  update(root_, "audio/sources.json", json::object(), [](json& f) { f["sounds"] = json::array(); });
}

void AudioTestMachine::set_endpoints(const std::vector<EndpointSpec>& endpoints,
                                     const std::string& default_id) {
  update(root_, "audio/endpoints.json", default_endpoints_json(), [&](json& f) {
    json list = json::array();
    for (const EndpointSpec& e : endpoints) {
      list.push_back({{"id", e.id},
                      {"name", e.name},
                      {"active", e.active},
                      {"format", format_json(e.format)},
                      {"generation", 0}});
    }
    f = {{"default", default_id}, {"endpoints", list}};
  });
}

void AudioTestMachine::set_mix_format(const std::string& id, const WaveFormat& format) {
  update(root_, "audio/endpoints.json", default_endpoints_json(), [&](json& f) {
    for (json& e : f["endpoints"]) {
      if (e["id"] != id)
        continue;
      e["format"] = format_json(format);
      e["generation"] = e.value("generation", 0) + 1;
    }
  });
}

void AudioTestMachine::set_active(const std::string& id, bool active) {
  update(root_, "audio/endpoints.json", default_endpoints_json(), [&](json& f) {
    for (json& e : f["endpoints"]) {
      if (e["id"] != id)
        continue;
      e["active"] = active;
      e["generation"] = e.value("generation", 0) + 1;
    }
  });
}

void AudioTestMachine::fault(const AudioFaultSpec& wanted) {
  json j = {{"point", wanted.point}, {"after", wanted.after}};
  if (wanted.match)
    j["match"] = {{wanted.match->first, wanted.match->second}};
  if (wanted.error)
    j["error"] = fmt::format("0x{:08X}", *wanted.error);
  if (wanted.result)
    j["result"] = fmt::format("0x{:08X}", *wanted.result);
  if (wanted.interface_kind)
    j["interface"] = *wanted.interface_kind;
  if (wanted.hang_ms)
    j["hang_ms"] = *wanted.hang_ms;
  if (wanted.times)
    j["times"] = *wanted.times;
  update(root_, "faults.json", json::array(), [&](json& f) { f.push_back(j); });
}

PlayedAudio AudioTestMachine::played(const std::string& endpoint_id) const {
  SimAudioFiles files(root_);
  PlayedAudio out;
  json meta = read_or(files.played_path(endpoint_id, ".json"), json::object());
  if (!meta.contains("format"))
    return out;
  const json& f = meta["format"];
  out.format.tag = f.value("tag", uint16_t{3});
  out.format.channels = f.value("channels", uint16_t{2});
  out.format.rate = f.value("rate", uint32_t{48'000});
  out.format.bits = f.value("bits", uint16_t{32});
  const bool is_float = f.value("float", true);
  if (!is_float)
    out.format.sub_format = WaveSubFormat::Pcm;
  std::ifstream in(files.played_path(endpoint_id, ".raw"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t width = out.format.bits / 8u;
  for (size_t at = 0; width && at + width <= bytes.size(); at += width) {
    if (is_float) {
      float v;
      std::memcpy(&v, bytes.data() + at, sizeof v);
      out.values.push_back(v);
      continue;
    }
    int64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      v |= static_cast<int64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    }
    const int64_t sign = int64_t{1} << (8 * width - 1);
    v = (v ^ sign) - sign;
    out.values.push_back(static_cast<float>(static_cast<double>(v) / static_cast<double>(sign)));
  }
  return out;
}

namespace {
// The steady origin of the stepping clock, far from zero like the manual clock's.
const SteadyTime kSteppingOrigin = SteadyTime(std::chrono::hours(24 * 365));
const SystemTime kSteppingSystemStart = SystemTime(std::chrono::seconds(1'700'000'000));
}  // namespace

SteadyTime SteppingClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return kSteppingOrigin + std::chrono::duration_cast<SteadyTime::duration>(elapsed_);
}

SystemTime SteppingClock::system_now() const {
  std::lock_guard lock(mutex_);
  return kSteppingSystemStart + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

bool SteppingClock::sleep_until(SteadyTime t, std::stop_token stop) {
  if (stop.stop_requested())
    return false;
  std::lock_guard lock(mutex_);
  auto target = std::chrono::duration_cast<std::chrono::nanoseconds>(t - kSteppingOrigin);
  if (target > elapsed_)
    elapsed_ = target;
  return true;
}

void SteppingClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  elapsed_ += d;
}

double tone_level(std::span<const float> samples, double rate, double hz) {
  if (samples.empty())
    return 0;
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

void write_recording(const std::filesystem::path& path, std::span<const float> values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
}

}  // namespace kestrovan::platform::sim
