// The VP9 encoder driver over libvpx, configured for screen content at low latency: one pass,
// constant bitrate, no lag, no automatic keyframes, cyclic-refresh AQ (or lossless). Owned by the
// capture-encode thread; made for one picture size.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "media/encoder.h"
#include "media/pipeline.h"

namespace kestrovan::media {

struct Vp9Settings {
  uint32_t bitrate = 0;  // bit/s
  uint32_t threads = 1;  // the capture-encode thread always asks for 1
  ChromaFormat chroma = ChromaFormat::I420;
  bool lossless = false;
};

class Vp9Encoder {
 public:
  struct State;
  explicit Vp9Encoder(std::unique_ptr<State> state);
  Vp9Encoder(Vp9Encoder&&) noexcept;
  Vp9Encoder& operator=(Vp9Encoder&&) noexcept;
  ~Vp9Encoder();  // destroys the codec context and frees both images

  uint32_t width() const;
  uint32_t height() const;
  uint32_t bitrate() const;      // bit/s last applied
  uint32_t target_kbps() const;  // the configuration's rc_target_bitrate
  uint64_t pts() const;          // next presentation time, microseconds
  ChromaFormat chroma() const;
  bool lossless() const;

  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Throws Error: "frame size must be even", "vpx_codec_enc_config_default failed: {}",
// "vpx_codec_enc_init failed: {}", "vpx_img_alloc failed for {}x{}",
// "vpx_codec_control({}, {}) failed: {}".
Vp9Encoder open_vp9_encoder(uint32_t width, uint32_t height, const Vp9Settings& settings);

// Converts `frame` into the next of the two images and encodes it; `dropped` when the rate
// control skipped it (the presentation time still advances by the duration).
// Throws Error: "frame is {}x{}, encoder was made for {}x{}", "vpx_codec_encode failed: {}".
EncoderOutput vp9_encode_frame(Vp9Encoder& encoder,
                               const CapturedFrame& frame,
                               bool keyframe,
                               uint64_t duration_us);

// Applies max(1, bitrate / 1000) kbit/s unless the configuration already has it.
// Throws Error "vpx_codec_enc_config_set({} kbps) failed: {}".
void vp9_set_bitrate(Vp9Encoder& encoder, uint32_t bitrate);

// Not lossless, and the last frame's quantizer is above rc_min_quantizer. A failing query counts
// as no.
bool vp9_needs_sharpening(Vp9Encoder& encoder);

// The name of a libvpx error code ("VPX_CODEC_MEM_ERROR").
std::string_view vpx_error_name(int code);

}  // namespace kestrovan::media
