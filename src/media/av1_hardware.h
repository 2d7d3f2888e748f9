// The hardware AV1 encoder: the first hardware AV1 encoder transform of the graphics hardware
// (platform::HardwareEncoders), set up for real-time screen streaming (CBR, low latency, no
// B-frames, a long GOP) and fed NV12 pictures, through Direct3D textures on the encoder's own
// adapter when a device can be made there, else in system memory.
//
// The transform works asynchronously; av1_mf_encode turns its events into a plain call (one
// picture in, at most one temporal unit out) with two bounded waits, and checks that what comes
// out is a low-overhead AV1 stream whose keyframes carry a sequence header.
//
// An MfAv1Encoder lives on the thread that opened it (the capture-encode thread or the codec
// trial's); the transform runs on threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/encoder.h"
#include "media/pipeline.h"
#include "platform/hardware_encoders.h"

namespace kestrovan::media {

inline constexpr const char* kAv1MfLogTarget = "kestrovan_streamer::encoder::av1_mf";
inline constexpr const char* kUnnamedAv1Mft = "(unnamed AV1 encoder MFT)";
// Each of the two waits of an encode gives up after this long, polling every kAv1MfPoll.
inline constexpr std::chrono::milliseconds kAv1MfWait{200};
inline constexpr std::chrono::milliseconds kAv1MfPoll{1};
// The GOP asked for: 60 s at 30 frames/s; keyframes come where the viewer asks for them.
inline constexpr uint32_t kAv1MfGopSize = 1800;

// Texture input: the NV12 textures on the encoder's device, used in turn.
struct MfTextureInput {
  std::string adapter;  // the adapter's description
  std::unique_ptr<platform::Nv12Textures> textures;
  uint32_t next_texture = 0;
};

class MfAv1Encoder {
 public:
  MfAv1Encoder(uint32_t width, uint32_t height);
  MfAv1Encoder(const MfAv1Encoder&) = delete;
  MfAv1Encoder& operator=(const MfAv1Encoder&) = delete;
  // Ends the transform's streaming.
  ~MfAv1Encoder();

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // av1_mf_encode on this encoder.
  EncoderOutput encode(const CapturedFrame& frame, bool keyframe, uint64_t duration_us);
  // The mean-bitrate codec value; a refusal is only logged ("a new bitrate").
  void set_bitrate(uint32_t bitrate);

  std::string name;
  std::vector<uint8_t> nv12;  // width x (height + ceil(height / 2)): the picture being encoded
  std::optional<MfTextureInput> texture_input;
  std::optional<std::vector<uint8_t>> sequence_header;  // the last one seen in the output
  std::unique_ptr<platform::HwEncoder> transform;
  uint64_t sample_time = 0;  // 100 ns units, of the next input sample
  uint32_t output_size = 0;  // the output buffer when the transform gives no samples of its own
  uint32_t need_input = 0;   // input requests received and not yet used
  uint32_t have_output = 0;  // output announcements received and not yet used
  bool provides_samples = false;
  bool warned_sequence_header = false;

 private:
  uint32_t width_ = 0, height_ = 0;
};

// The hardware AV1 encoders' names for the codec fingerprint, each its friendly name followed by
// " ({vendor id text})" when it has one; empty when the search fails (INFO "no hardware AV1
// encoder: {}").
std::vector<std::string> list_hardware_av1_mfts();

// The search: Media Foundation's start-up (once per process; a failure is kept and every search
// then fails with "starting Media Foundation: {}"), then the hardware AV1 encoders.
std::vector<platform::EncoderInfo> find_hardware_av1_mft();

// Opens the first hardware AV1 encoder for a size and bitrate. Throws Error: "frame size must be
// even" before any search, "no hardware AV1 encoder MFT", "activating {}", "{} refused AV1 main
// {}x{}", "{} refused NV12 {}x{}", ...
std::unique_ptr<MfAv1Encoder> av1_mf_open(uint32_t width, uint32_t height, uint32_t bitrate);

// One picture in, at most one temporal unit out. Throws Error (the caller falls back to libaom
// for good): "frame is {}x{}, encoder was made for {}x{}", "nothing in 200 ms" under "the
// hardware AV1 encoder did not ask for a frame" or "... gave nothing back for a frame", "the
// encoder reported an error", "the encoder kept changing its output type", "ProcessOutput gave
// no sample", "the hardware AV1 encoder's output is not OBUs with sizes", "{name}: {check}".
EncoderOutput av1_mf_encode(MfAv1Encoder& encoder,
                            const CapturedFrame& frame,
                            bool keyframe,
                            uint64_t duration_us);

// Sets a codec value; a refusal logs WARN "the hardware AV1 encoder refused {label}: {error}".
void set_codec_api_value(platform::HwEncoder& transform,
                         platform::EncoderSetting setting,
                         uint32_t value,
                         std::string_view label);

// The texture road: a device on the encoder's adapter (the one the vendor text names, else the
// first), handed to the transform, with its NV12 textures.
MfTextureInput av1_mf_device_manager(platform::HwEncoder& transform,
                                     const std::optional<std::string>& vendor,
                                     uint32_t width,
                                     uint32_t height);

// The vendor id a "VEN_" text names ("VEN_" and a hexadecimal 32-bit number, an optional "+"
// before it); none for any other text.
std::optional<uint32_t> wanted_vendor(std::string_view vendor_text);
// The adapter with that vendor id, else the first one with a readable description.
std::optional<platform::GpuAdapter> choose_adapter(
    const std::vector<platform::GpuAdapter>& adapters,
    std::optional<uint32_t> vendor);

// Whether a temporal unit without the clean-point flag starts a keyframe: its first frame or
// frame-header OBU's first payload byte is below 32 (show_existing_frame 0, frame_type KEY_FRAME).
bool first_frame_header_is_key(const std::vector<uint8_t>& unit);

// Tests: forgets the start-up's result, so the next search starts Media Foundation again.
void reset_media_foundation_startup_for_testing();

}  // namespace kestrovan::media
