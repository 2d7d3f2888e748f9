// The simulated audio client and its capture and render services.
//
// Capture: 10 ms packets, ready as the platform Clock passes their end, mixed from the sounds the
// target hears, in the initialised format; a packet of digital silence is flagged silent and when
// nothing plays no packet is made. At most a buffer's worth waits; older packets are lost.
// Render: the stream consumes at its rate from start(); padding = written - consumed; what is
// released is appended to audio/played/<endpoint>.raw (format in <endpoint>.json).
// An endpoint that goes inactive or changes its generation (format change), or an armed
// "audio.invalidate" fault, invalidates the stream: every later call answers kDeviceInvalidated.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/sim/audio_sim_files.h"
#include "platform/sim/audio_sim_sound.h"

namespace kestrovan::platform::sim {

// State shared by a client and the services it handed out. Used from one thread at a time.
struct SimStreamState {
  SimStreamState(SimAudioFiles& f) : files(f) {}
  ~SimStreamState();

  SimAudioFiles& files;
  // Either an endpoint client or a process-loopback client.
  std::optional<std::string> endpoint_id;
  uint64_t generation = 0;
  std::optional<LoopbackTarget> process_target;

  bool initialized = false;
  bool capture = false;  // else render
  bool started = false;
  bool invalidated = false;
  WaveFormat format;
  uint32_t buffer_frames = 0;
  AudioEvent* event = nullptr;

  // Capture.
  std::unique_ptr<SoundMixer> mixer;
  int64_t start_ns = 0;
  uint64_t next_packet = 0;
  struct Packet {
    uint32_t frames;
    bool silent;
    std::vector<std::byte> bytes;
  };
  std::deque<Packet> queue;
  bool packet_out = false;

  // Render.
  double consumed = 0;
  int64_t last_ns = 0;
  uint64_t written = 0;
  std::vector<std::byte> render_buffer;
  uint32_t render_requested = 0;
  bool render_out = false;
  std::FILE* played = nullptr;

  // Fails (and stays failed) once the device is lost.
  Outcome<void> check();
  void refresh_capture();
  void advance_render();
  uint32_t padding() const;
};

std::unique_ptr<AudioClient> make_sim_client(std::shared_ptr<SimStreamState> state);

// Marks an event of this family signalled (the event-callback streams).
void signal_sim_event(AudioEvent& event);

// Float32 values to the bytes of `format` (float32 or 16/24/32-bit integer PCM).
std::vector<std::byte> encode_samples(const std::vector<float>& values, const WaveFormat& format);
// Float32 (tag 3, or extensible with the float sub-format).
bool is_float_format(const WaveFormat& format);

}  // namespace kestrovan::platform::sim
