// Test API for the simulated machine's sound: a fresh machine root with a manual clock, sounds
// that play as the clock runs, render endpoints and their formats, device loss, faults, and what
// render streams played, judged by tone level.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/services.h"

namespace kestrovan::platform::sim {

struct SoundSpec {
  std::optional<uint32_t> pid;     // a process (with its tree), or
  std::optional<std::string> exe;  // any process with this executable name, or
  bool machine = false;            // the machine itself; exactly one of the three
  double hz = 1000;
  double amplitude = 0.25;
  std::string channels = "both";   // "both", "left" or "right"
  bool silent = false;             // digital silence
  std::optional<int64_t> from_ms;  // machine milliseconds; a recording starts now when unset
  std::optional<int64_t> to_ms;
  std::optional<std::filesystem::path> file;  // raw float32 stereo 48 kHz instead of a tone
};

struct EndpointSpec {
  std::string id;
  std::string name;
  WaveFormat format;
  bool active = true;
};

struct AudioFaultSpec {
  std::string point;  // "audio.activate", "audio.initialize", "audio.padding", ...
  std::optional<std::pair<std::string, std::string>> match;  // {"pid", "42"}, {"endpoint", id}
  std::optional<uint32_t> error;                             // the call fails with this code
  std::optional<uint32_t> result;             // audio.activate: the activation's own HRESULT
  std::optional<std::string> interface_kind;  // audio.activate: "none" or "other"
  std::optional<int64_t> hang_ms;             // audio.activate: completes this late; -1 never
  int after = 0;
  std::optional<int> times;
};

// What the render streams of one endpoint played, as float values interleaved by channel.
struct PlayedAudio {
  WaveFormat format;
  std::vector<float> values;
  std::vector<float> channel(uint16_t index) const;
};

// A clock for one thread of code that polls: every sleep moves time straight to its deadline,
// so a 5 s wait costs no real time and time runs exactly as the code under test sleeps.
class SteppingClock final : public Clock {
 public:
  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  bool sleep_until(SteadyTime t, std::stop_token stop = {}) override;
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds elapsed_{0};  // guarded by mutex_
};

// A fresh machine root in $TMPDIR, $KESTROVAN_SIM_ROOT pointing at it, and services (a clock and
// the simulated audio family) installed for the object's life. The root is removed at the end.
class AudioTestMachine {
 public:
  enum class TestClock : uint8_t { Stepping, Manual, Real };
  struct Options {
    TestClock clock = TestClock::Stepping;
  };
  AudioTestMachine();
  explicit AudioTestMachine(Options options);
  ~AudioTestMachine();
  AudioTestMachine(const AudioTestMachine&) = delete;
  AudioTestMachine& operator=(const AudioTestMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }
  Clock& clock() { return *clock_; }
  // Moves a stepping or manual clock on; CHECKs that the clock is not the real one.
  void advance(std::chrono::nanoseconds d);
  int64_t now_ms() const;

  void play(const SoundSpec& sound);
  void silence_all();
  // Replaces the endpoint list; `default_id` empty for none.
  void set_endpoints(const std::vector<EndpointSpec>& endpoints, const std::string& default_id);
  // A new mix format for an endpoint: its open streams are lost.
  void set_mix_format(const std::string& id, const WaveFormat& format);
  // Unplugs (inactive) or plugs back an endpoint: unplugging loses its open streams.
  void set_active(const std::string& id, bool active);
  void fault(const AudioFaultSpec& fault);
  PlayedAudio played(const std::string& endpoint_id) const;

 private:
  std::filesystem::path root_;
  std::optional<std::string> previous_root_;
  Clock* clock_ = nullptr;
  ManualClock* manual_ = nullptr;
  SteppingClock* stepping_ = nullptr;
  std::unique_ptr<ScopedServices> scope_;
};

// The amplitude of the `hz` component of `samples` (Goertzel), 1.0 for a full-scale sine.
double tone_level(std::span<const float> samples, double rate, double hz);

// Writes float32 stereo 48 kHz values as a raw recording for SoundSpec::file.
void write_recording(const std::filesystem::path& path, std::span<const float> values);

}  // namespace kestrovan::platform::sim
