#include "media/aom_encoder.h"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "media/color.h"

namespace kestrovan::media {

namespace {
constexpr int kTimebaseDen = 10'000;  // 1/10,000 s
constexpr unsigned kDropFrameThreshold = 30;
constexpr unsigned kMinQuantizer = 10, kMaxQuantizer = 56;
constexpr unsigned kUndershootPct = 50, kOvershootPct = 50;
constexpr unsigned kBufferMs = 1000, kBufferInitialMs = 500, kBufferOptimalMs = 600;
constexpr unsigned kKeyframeMaxDistance = 10000;
constexpr unsigned kImageAlign = 32;
// Above this many pixels (1280x720) the encoder runs one speed step faster.
constexpr uint64_t kFastSpeedAbovePixels = 921'600;
// The quantizer at or below which a still picture counts as sharp (the configured floor).
constexpr int kSharpQuantizer = 10;

// The control numbers this driver was written against; a libaom that renumbers them would set
// the wrong controls.
static_assert(AOME_SET_CPUUSED == 13 && AV1E_SET_TUNE_CONTENT == 43 &&
              AV1E_SET_ENABLE_PALETTE == 104 && AV1E_SET_ENABLE_INTRABC == 105 &&
              AV1E_SET_ROW_MT == 32 && AV1E_SET_TILE_COLUMNS == 33 && AV1E_SET_TILE_ROWS == 34 &&
              AV1E_SET_AQ_MODE == 40 && AV1E_SET_DELTAQ_MODE == 107 &&
              AV1E_SET_ENABLE_ORDER_HINT == 79 && AV1E_SET_ENABLE_TPL_MODEL == 35 &&
              AV1E_SET_ENABLE_KEYFRAME_FILTERING == 36 && AV1E_SET_ENABLE_OBMC == 61 &&
              AV1E_SET_ENABLE_WARPED_MOTION == 96 && AV1E_SET_ENABLE_GLOBAL_MOTION == 95 &&
              AV1E_SET_ENABLE_REF_FRAME_MVS == 84 && AV1E_SET_ENABLE_RESTORATION == 59 &&
              AV1E_SET_ENABLE_CDEF == 58 && AV1E_SET_NOISE_SENSITIVITY == 42 &&
              AV1E_SET_COEFF_COST_UPD_FREQ == 126 && AV1E_SET_MODE_COST_UPD_FREQ == 127 &&
              AV1E_SET_MV_COST_UPD_FREQ == 128 && AV1E_SET_MAX_REFERENCE_FRAMES == 124 &&
              AOME_SET_MAX_INTRA_BITRATE_PCT == 26);

struct ControlSetting {
  int id;
  int value;
  const char* label;
};
}  // namespace

struct AomEncoder::State {
  aom_codec_ctx_t ctx{};
  bool ctx_live = false;
  aom_codec_enc_cfg_t cfg{};
  aom_image_t* image = nullptr;
  uint64_t pts = 0;
  uint32_t width = 0, height = 0;

  ~State() {
    if (ctx_live)
      aom_codec_destroy(&ctx);
    if (image)
      aom_img_free(image);
  }
};

AomEncoder::AomEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AomEncoder::AomEncoder(AomEncoder&&) noexcept = default;
AomEncoder& AomEncoder::operator=(AomEncoder&&) noexcept = default;
AomEncoder::~AomEncoder() = default;
uint32_t AomEncoder::width() const {
  return state_->width;
}
uint32_t AomEncoder::height() const {
  return state_->height;
}
uint32_t AomEncoder::target_kbps() const {
  return state_->cfg.rc_target_bitrate;
}
uint64_t AomEncoder::pts() const {
  return state_->pts;
}
aom_image* AomEncoder::image() {
  return state_->image;
}

int aom_speed_for(uint32_t width, uint32_t height) {
  return static_cast<uint64_t>(width) * height <= kFastSpeedAbovePixels ? 9 : 10;
}

int aom_tile_columns_log2(uint32_t threads) {
  if (threads >= 8)
    return 2;
  if (threads >= 2)
    return 1;
  return 0;
}

int aom_tile_rows_log2(uint32_t threads) {
  return threads >= 4 ? 1 : 0;
}

uint64_t aom_duration_units(uint64_t duration_us) {
  return std::max<uint64_t>(1, duration_us / 100);
}

std::string aom_error_text(aom_codec_ctx* ctx, int code) {
  std::string text = aom_codec_err_to_string(static_cast<aom_codec_err_t>(code));
  if (const char* detail = ctx ? aom_codec_error_detail(ctx) : nullptr; detail && *detail) {
    text += fmt::format(" ({})", detail);
  }
  return text;
}

AomEncoder open_aom_encoder(uint32_t width, uint32_t height, uint32_t bitrate, uint32_t threads) {
  if (width == 0 || height == 0)
    throw Error("empty frame");
  auto s = std::make_unique<AomEncoder::State>();
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  if (aom_codec_err_t e = aom_codec_enc_config_default(iface, &s->cfg, AOM_USAGE_REALTIME);
      e != AOM_CODEC_OK) {
    throw Error::format("aom_codec_enc_config_default failed: {}", aom_codec_err_to_string(e));
  }
  threads = std::max<uint32_t>(1, threads);
  aom_codec_enc_cfg_t& cfg = s->cfg;
  cfg.g_threads = threads;
  cfg.g_profile = 0;
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_bit_depth = AOM_BITS_8;
  cfg.g_input_bit_depth = 8;
  cfg.g_timebase = {1, kTimebaseDen};
  cfg.g_error_resilient = 0;
  cfg.g_pass = AOM_RC_ONE_PASS;
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = kDropFrameThreshold;
  cfg.rc_resize_mode = 0;
  cfg.rc_end_usage = AOM_CBR;
  cfg.rc_target_bitrate = std::max<uint32_t>(1, bitrate / 1000);
  cfg.rc_min_quantizer = kMinQuantizer;
  cfg.rc_max_quantizer = kMaxQuantizer;
  cfg.rc_undershoot_pct = kUndershootPct;
  cfg.rc_overshoot_pct = kOvershootPct;
  cfg.rc_buf_sz = kBufferMs;
  cfg.rc_buf_initial_sz = kBufferInitialMs;
  cfg.rc_buf_optimal_sz = kBufferOptimalMs;
  cfg.kf_mode = AOM_KF_DISABLED;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = kKeyframeMaxDistance;

  if (aom_codec_err_t e = aom_codec_enc_init(&s->ctx, iface, &cfg, 0); e != AOM_CODEC_OK) {
    throw Error::format("aom_codec_enc_init failed: {}", aom_error_text(&s->ctx, e));
  }
  s->ctx_live = true;
  s->image = aom_img_alloc(nullptr, AOM_IMG_FMT_I420, width, height, kImageAlign);
  if (!s->image)
    throw Error::format("aom_img_alloc failed for {}x{}", width, height);

  const ControlSetting controls[] = {
      {AOME_SET_CPUUSED, aom_speed_for(width, height), "speed"},
      {AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN, "screen content"},
      {AV1E_SET_ENABLE_PALETTE, 1, "palette"},
      {AV1E_SET_ENABLE_INTRABC, 1, "intra block copy"},
      {AV1E_SET_ROW_MT, 1, "row multithreading"},
      {AV1E_SET_TILE_COLUMNS, aom_tile_columns_log2(threads), "tile columns"},
      {AV1E_SET_TILE_ROWS, aom_tile_rows_log2(threads), "tile rows"},
      {AV1E_SET_AQ_MODE, 3, "cyclic refresh"},
      {AV1E_SET_DELTAQ_MODE, 0, "delta q"},
      {AV1E_SET_ENABLE_ORDER_HINT, 0, "order hints"},
      {AV1E_SET_ENABLE_TPL_MODEL, 0, "TPL"},
      {AV1E_SET_ENABLE_KEYFRAME_FILTERING, 0, "keyframe filtering"},
      {AV1E_SET_ENABLE_OBMC, 0, "OBMC"},
      {AV1E_SET_ENABLE_WARPED_MOTION, 0, "warped motion"},
      {AV1E_SET_ENABLE_GLOBAL_MOTION, 0, "global motion"},
      {AV1E_SET_ENABLE_REF_FRAME_MVS, 0, "reference-frame MVs"},
      {AV1E_SET_ENABLE_RESTORATION, 0, "loop restoration"},
      {AV1E_SET_ENABLE_CDEF, 1, "CDEF"},
      {AV1E_SET_NOISE_SENSITIVITY, 0, "noise sensitivity"},
      {AV1E_SET_COEFF_COST_UPD_FREQ, 3, "coefficient cost updates"},
      {AV1E_SET_MODE_COST_UPD_FREQ, 3, "mode cost updates"},
      {AV1E_SET_MV_COST_UPD_FREQ, 3, "MV cost updates"},
      {AV1E_SET_MAX_REFERENCE_FRAMES, 3, "reference frames"},
      {AOME_SET_MAX_INTRA_BITRATE_PCT, 450, "keyframe cap"},
  };
  for (const ControlSetting& c : controls) {
    if (aom_codec_err_t e = aom_codec_control(&s->ctx, c.id, c.value); e != AOM_CODEC_OK) {
      throw Error::format("aom_codec_control({} = {}) failed: {}", c.label, c.value,
                          aom_error_text(&s->ctx, e));
    }
  }
  s->width = width;
  s->height = height;
  return AomEncoder(std::move(s));
}

EncoderOutput aom_encode_frame(AomEncoder& encoder,
                               const CapturedFrame& frame,
                               bool keyframe,
                               uint64_t duration_us) {
  AomEncoder::State& s = encoder.state();
  if (frame.width != s.width || frame.height != s.height) {
    throw Error::format("frame is {}x{}, encoder was made for {}x{}", frame.width, frame.height,
                        s.width, s.height);
  }
  aom_image_t* image = s.image;
  const size_t chroma_rows = s.height - s.height / 2;
  auto plane = [&](int index, size_t rows) {
    const auto stride = static_cast<size_t>(image->stride[index]);
    return Plane{std::span<uint8_t>(image->planes[index], stride * rows), stride};
  };
  if (auto r =
          bgra_to_yuv_planar(frame.pixels, frame.width, frame.height, plane(AOM_PLANE_Y, s.height),
                             plane(AOM_PLANE_U, chroma_rows), plane(AOM_PLANE_V, chroma_rows), 1);
      !r) {
    throw Error(r.error()).with_context("converting the picture for AV1");
  }
  return aom_encode(encoder, keyframe, duration_us);
}

EncoderOutput aom_encode(AomEncoder& encoder, bool keyframe, uint64_t duration_us) {
  return aom_encode_image(encoder, encoder.state().image, keyframe, duration_us);
}

EncoderOutput aom_encode_image(AomEncoder& encoder,
                               aom_image* image,
                               bool keyframe,
                               uint64_t duration_us) {
  AomEncoder::State& s = encoder.state();
  const uint64_t duration = aom_duration_units(duration_us);
  const aom_enc_frame_flags_t flags = keyframe ? AOM_EFLAG_FORCE_KF : 0;
  if (aom_codec_err_t e = aom_codec_encode(&s.ctx, image, static_cast<aom_codec_pts_t>(s.pts),
                                           static_cast<unsigned long>(duration), flags);
      e != AOM_CODEC_OK) {
    throw Error::format("aom_codec_encode failed: {}", aom_error_text(&s.ctx, e));
  }
  s.pts += duration;

  EncoderOutput out;
  aom_codec_iter_t iter = nullptr;
  while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&s.ctx, &iter)) {
    if (pkt->kind != AOM_CODEC_CX_FRAME_PKT)
      continue;
    const auto* data = static_cast<const uint8_t*>(pkt->data.frame.buf);
    out.bytes.insert(out.bytes.end(), data, data + pkt->data.frame.sz);
    if (pkt->data.frame.flags & AOM_FRAME_IS_KEY)
      out.keyframe = true;
  }
  out.dropped = out.bytes.empty();
  if (out.dropped)
    out.keyframe = false;
  return out;
}

void aom_set_bitrate(AomEncoder& encoder, uint32_t bitrate) {
  AomEncoder::State& s = encoder.state();
  const unsigned kbps = std::max<unsigned>(1, bitrate / 1000);
  if (kbps == s.cfg.rc_target_bitrate)
    return;
  s.cfg.rc_target_bitrate = kbps;
  if (aom_codec_err_t e = aom_codec_enc_config_set(&s.ctx, &s.cfg); e != AOM_CODEC_OK) {
    throw Error::format("aom_codec_enc_config_set({} kbps) failed: {}", kbps,
                        aom_error_text(&s.ctx, e));
  }
}

bool aom_needs_sharpening(AomEncoder& encoder) {
  int quantizer = 0;
  if (aom_codec_control(&encoder.state().ctx, AOME_GET_LAST_QUANTIZER_64, &quantizer) !=
      AOM_CODEC_OK) {
    return false;
  }
  return quantizer > kSharpQuantizer;
}

}  // namespace kestrovan::media
