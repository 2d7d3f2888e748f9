// The AV1 software encoder driver over libaom, configured for real-time screen content: one pass,
// constant bitrate, no lag, no automatic keyframes, palette and intra block copy, row
// multithreading with tiles from the thread count. Owned by its user; made for one picture size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/encoder.h"
#include "media/pipeline.h"

struct aom_codec_ctx;
struct aom_image;

namespace kestrovan::media {

class AomEncoder {
 public:
  struct State;
  explicit AomEncoder(std::unique_ptr<State> state);
  AomEncoder(AomEncoder&&) noexcept;
  AomEncoder& operator=(AomEncoder&&) noexcept;
  ~AomEncoder();  // destroys the codec context and frees the image

  uint32_t width() const;
  uint32_t height() const;
  uint32_t target_kbps() const;  // the configuration's rc_target_bitrate
  uint64_t pts() const;          // next presentation time, 1/10,000 s
  // The I420 image that aom_encode() takes; aom_encode_frame() fills it from a picture.
  aom_image* image();

  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Choices the configuration makes from the size and the thread count.
int aom_speed_for(uint32_t width, uint32_t height);  // 9 up to 921,600 pixels, else 10
int aom_tile_columns_log2(uint32_t threads);
int aom_tile_rows_log2(uint32_t threads);
// A duration in microseconds in the encoder's time base (1/10,000 s), at least 1.
uint64_t aom_duration_units(uint64_t duration_us);

// Throws Error: "empty frame", "aom_codec_enc_config_default failed: {}",
// "aom_codec_enc_init failed: {}", "aom_img_alloc failed for {}x{}",
// "aom_codec_control({} = {}) failed: {}".
AomEncoder open_aom_encoder(uint32_t width, uint32_t height, uint32_t bitrate, uint32_t threads);

// Converts `frame` into the image (4:2:0) and encodes it.
// Throws Error "frame is {}x{}, encoder was made for {}x{}" or those of aom_encode().
EncoderOutput aom_encode_frame(AomEncoder& encoder,
                               const CapturedFrame& frame,
                               bool keyframe,
                               uint64_t duration_us);

// Encodes the filled image. Throws Error "aom_codec_encode failed: {}".
EncoderOutput aom_encode(AomEncoder& encoder, bool keyframe, uint64_t duration_us);
// The same with an I420 image of the encoder's size made elsewhere.
EncoderOutput aom_encode_image(AomEncoder& encoder,
                               aom_image* image,
                               bool keyframe,
                               uint64_t duration_us);

// Applies max(1, bitrate / 1000) kbit/s unless the configuration already has it.
// Throws Error "aom_codec_enc_config_set({} kbps) failed: {}".
void aom_set_bitrate(AomEncoder& encoder, uint32_t bitrate);

// The last frame's quantizer is above 10. A failing query counts as no.
bool aom_needs_sharpening(AomEncoder& encoder);

// libaom's text for `code`, followed by " (detail)" when the context has a detail text.
std::string aom_error_text(aom_codec_ctx* ctx, int code);

}  // namespace kestrovan::media
