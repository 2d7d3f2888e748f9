// The audio family: the PC's audio endpoints, loopback capture of the whole machine or of one
// process tree, and shared-mode playback into a render endpoint.
//
// Shaped like the Windows audio session API the program drives: a client is activated on an
// endpoint (or on a process for per-process loopback), initialised with a format and a buffer,
// asked for its capture or render service and started. Every call answers an Outcome whose
// SysError carries the HRESULT the program would see. All objects are used from one thread at a
// time; the family itself is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/outcome.h"

namespace kestrovan::platform {

// HRESULTs of the audio calls, as the program tells them apart.
namespace audio_hr {
// E_NOTIMPL
inline constexpr int32_t kNotImplemented = static_cast<int32_t>(0x80004001);
// E_NOINTERFACE
inline constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002);
// E_FAIL
inline constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
// E_ACCESSDENIED
inline constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005);
// E_INVALIDARG
inline constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);
// E_NOTFOUND
inline constexpr int32_t kNotFound = static_cast<int32_t>(0x80070490);
// AUDCLNT_E_NOT_INITIALIZED
inline constexpr int32_t kNotInitialized = static_cast<int32_t>(0x88890001);
// AUDCLNT_E_ALREADY_INITIALIZED
inline constexpr int32_t kAlreadyInitialized = static_cast<int32_t>(0x88890002);
// AUDCLNT_E_WRONG_ENDPOINT_TYPE
inline constexpr int32_t kWrongEndpointType = static_cast<int32_t>(0x88890003);
// AUDCLNT_E_DEVICE_INVALIDATED
inline constexpr int32_t kDeviceInvalidated = static_cast<int32_t>(0x88890004);
// AUDCLNT_E_NOT_STOPPED
inline constexpr int32_t kNotStopped = static_cast<int32_t>(0x88890005);
// AUDCLNT_E_BUFFER_TOO_LARGE
inline constexpr int32_t kBufferTooLarge = static_cast<int32_t>(0x88890006);
// AUDCLNT_E_OUT_OF_ORDER
inline constexpr int32_t kOutOfOrder = static_cast<int32_t>(0x88890007);
// AUDCLNT_E_UNSUPPORTED_FORMAT
inline constexpr int32_t kUnsupportedFormat = static_cast<int32_t>(0x88890008);
// AUDCLNT_E_INVALID_SIZE
inline constexpr int32_t kInvalidSize = static_cast<int32_t>(0x88890009);
}  // namespace audio_hr

// Format tags of a wave format.
inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// The sub-format of an extensible wave format (KSDATAFORMAT_SUBTYPE_*); None for other tags.
enum class WaveSubFormat : uint8_t { None, Pcm, IeeeFloat, Other };

// A stream format: samples interleaved by channel, `bits` per sample, little-endian.
struct WaveFormat {
  uint16_t tag = kWaveFormatIeeeFloat;
  WaveSubFormat sub_format = WaveSubFormat::None;
  uint16_t channels = 2;
  uint32_t rate = 48'000;
  uint16_t bits = 32;

  uint32_t block_align() const { return uint32_t{channels} * (bits / 8u); }
  bool operator==(const WaveFormat&) const = default;
};

// A render endpoint as the device enumerator lists it. `name` is the friendly name, empty when
// it cannot be read.
struct AudioEndpoint {
  std::string id;
  std::string name;
  bool operator==(const AudioEndpoint&) const = default;
};

// How a client is initialised; the share mode is always shared.
struct AudioClientInit {
  bool loopback = false;         // AUDCLNT_STREAMFLAGS_LOOPBACK
  bool event_callback = false;   // AUDCLNT_STREAMFLAGS_EVENTCALLBACK
  bool autoconvert_pcm = false;  // AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM
  std::chrono::nanoseconds buffer{std::chrono::milliseconds(100)};
  WaveFormat format;
};

// An auto-reset event a client signals when a buffer is ready (event-callback streams).
class AudioEvent {
 public:
  virtual ~AudioEvent() = default;
  // True when signalled before `deadline` (reads the platform Clock); resets the event.
  virtual bool wait_until(SteadyTime deadline) = 0;
};

// One captured packet; `data` stays valid until release_buffer.
struct CapturedPacket {
  std::span<const std::byte> data;  // frames × block align bytes (empty for a silent packet)
  uint32_t frames = 0;
  bool silent = false;  // AUDCLNT_BUFFERFLAGS_SILENT: treat as zeros whatever `data` holds
};

class AudioCaptureService {
 public:
  virtual ~AudioCaptureService() = default;
  // Frames in the next waiting packet; 0 when none is waiting.
  virtual Outcome<uint32_t> next_packet_size() = 0;
  // The next waiting packet (frames 0 when none); must be followed by release_buffer.
  virtual Outcome<CapturedPacket> get_buffer() = 0;
  virtual Outcome<void> release_buffer(uint32_t frames) = 0;
};

class AudioRenderService {
 public:
  virtual ~AudioRenderService() = default;
  // Room for `frames` frames in the stream's format, valid until release_buffer. Fails with
  // kBufferTooLarge when more than the free part of the buffer is asked for.
  virtual Outcome<std::span<std::byte>> get_buffer(uint32_t frames) = 0;
  // Queues the first `frames` frames written into the last buffer.
  virtual Outcome<void> release_buffer(uint32_t frames) = 0;
};

// One audio client on an endpoint or a process. A client whose endpoint goes away or changes its
// format answers kDeviceInvalidated from then on.
class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual Outcome<WaveFormat> mix_format() = 0;
  virtual Outcome<void> initialize(const AudioClientInit& init) = 0;
  virtual Outcome<void> set_event_handle(AudioEvent& event) = 0;
  // The buffer size in frames, after initialize.
  virtual Outcome<uint32_t> buffer_frames() = 0;
  // Frames queued and not yet played (render) or captured and not yet read (capture).
  virtual Outcome<uint32_t> current_padding() = 0;
  virtual Outcome<std::unique_ptr<AudioCaptureService>> capture_service() = 0;
  virtual Outcome<std::unique_ptr<AudioRenderService>> render_service() = 0;
  virtual Outcome<void> start() = 0;
  virtual Outcome<void> stop() = 0;
};

// What a completed activation produced.
enum class ActivatedInterface : uint8_t { None, AudioClient, Other };

struct LoopbackActivationResult {
  int32_t activate_result = 0;  // the HRESULT of the activation itself; negative is a failure
  ActivatedInterface kind = ActivatedInterface::None;
  std::unique_ptr<AudioClient> client;  // set when kind is AudioClient
};

// An asynchronous per-process loopback activation.
class LoopbackActivation {
 public:
  virtual ~LoopbackActivation() = default;
  // True when the activation completed before `deadline` (reads the platform Clock).
  virtual bool wait_until(SteadyTime deadline) = 0;
  // The result, once completed; fails when it cannot be read.
  virtual Outcome<LoopbackActivationResult> result() = 0;
};

class Audio {
 public:
  virtual ~Audio() = default;

  // Starts activating a loopback client on the sound of process `pid` (with its descendants
  // when `include_tree`, else everything but them). Fails when activation cannot start.
  virtual Outcome<std::unique_ptr<LoopbackActivation>> activate_process_loopback(
      uint32_t pid,
      bool include_tree) = 0;

  // The default render endpoint (console role); kNotFound when there is none.
  virtual Outcome<AudioEndpoint> default_render_endpoint() = 0;
  // The active render endpoints in enumeration order.
  virtual Outcome<std::vector<AudioEndpoint>> render_endpoints() = 0;
  // A client on an endpoint; initialise it with `loopback` to capture what it plays.
  virtual Outcome<std::unique_ptr<AudioClient>> activate(const AudioEndpoint& endpoint) = 0;

  virtual Outcome<std::unique_ptr<AudioEvent>> create_event() = 0;
};

}  // namespace kestrovan::platform
