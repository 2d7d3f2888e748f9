#include "media/vp9_encoder.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/error.h"
#include "media/color.h"

namespace kestrovan::media {

// The fixed configuration of the driver.
namespace {
constexpr unsigned kTimebaseDen = 1'000'000;  // microseconds
constexpr unsigned kDropFrameThreshold = 30;
constexpr unsigned kMinQuantizer = 4;
constexpr unsigned kMaxQuantizer = 52;
constexpr unsigned kUndershootPct = 50, kOvershootPct = 50;
constexpr unsigned kBufferMs = 1000, kBufferInitialMs = 500, kBufferOptimalMs = 600;
constexpr unsigned kKeyframeDistance = 10000;
constexpr int kSpeed = 6, kSpeedLossless = 5;
constexpr int kTuneScreen = 1;
constexpr int kAqCyclicRefresh = 3;
constexpr int kMaxIntraBitratePct = 450;
constexpr unsigned kImageAlign = 32;
}  // namespace

struct Vp9Encoder::State {
  vpx_codec_ctx_t ctx{};
  bool ctx_live = false;
  vpx_codec_enc_cfg_t cfg{};
  std::array<vpx_image_t*, 2> images{nullptr, nullptr};
  int next_image = 0;
  uint64_t pts = 0;
  uint32_t width = 0, height = 0;
  uint32_t bitrate = 0, threads = 1;
  ChromaFormat chroma = ChromaFormat::I420;
  bool lossless = false;

  ~State() {
    if (ctx_live)
      vpx_codec_destroy(&ctx);
    for (vpx_image_t* image : images) {
      if (image)
        vpx_img_free(image);
    }
  }
};

Vp9Encoder::Vp9Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Vp9Encoder::Vp9Encoder(Vp9Encoder&&) noexcept = default;
Vp9Encoder& Vp9Encoder::operator=(Vp9Encoder&&) noexcept = default;
Vp9Encoder::~Vp9Encoder() = default;
uint32_t Vp9Encoder::width() const {
  return state_->width;
}
uint32_t Vp9Encoder::height() const {
  return state_->height;
}
uint32_t Vp9Encoder::bitrate() const {
  return state_->bitrate;
}
uint32_t Vp9Encoder::target_kbps() const {
  return state_->cfg.rc_target_bitrate;
}
uint64_t Vp9Encoder::pts() const {
  return state_->pts;
}
ChromaFormat Vp9Encoder::chroma() const {
  return state_->chroma;
}
bool Vp9Encoder::lossless() const {
  return state_->lossless;
}

std::string_view vpx_error_name(int code) {
  switch (code) {
    case VPX_CODEC_OK:
      return "VPX_CODEC_OK";
    case VPX_CODEC_ERROR:
      return "VPX_CODEC_ERROR";
    case VPX_CODEC_MEM_ERROR:
      return "VPX_CODEC_MEM_ERROR";
    case VPX_CODEC_ABI_MISMATCH:
      return "VPX_CODEC_ABI_MISMATCH";
    case VPX_CODEC_INCAPABLE:
      return "VPX_CODEC_INCAPABLE";
    case VPX_CODEC_UNSUP_BITSTREAM:
      return "VPX_CODEC_UNSUP_BITSTREAM";
    case VPX_CODEC_UNSUP_FEATURE:
      return "VPX_CODEC_UNSUP_FEATURE";
    case VPX_CODEC_CORRUPT_FRAME:
      return "VPX_CODEC_CORRUPT_FRAME";
    case VPX_CODEC_INVALID_PARAM:
      return "VPX_CODEC_INVALID_PARAM";
    case VPX_CODEC_LIST_END:
      return "VPX_CODEC_LIST_END";
  }
  return "VPX_CODEC_ERROR";
}

Vp9Encoder open_vp9_encoder(uint32_t width, uint32_t height, const Vp9Settings& settings) {
  if (width % 2 || height % 2)
    throw Error("frame size must be even");
  auto s = std::make_unique<Vp9Encoder::State>();
  vpx_codec_iface_t* iface = vpx_codec_vp9_cx();
  if (vpx_codec_err_t e = vpx_codec_enc_config_default(iface, &s->cfg, 0); e != VPX_CODEC_OK) {
    throw Error::format("vpx_codec_enc_config_default failed: {}", vpx_error_name(e));
  }
  const bool i444 = settings.chroma == ChromaFormat::I444;
  vpx_codec_enc_cfg_t& cfg = s->cfg;
  cfg.g_threads = settings.threads;
  cfg.g_profile = i444 ? 1 : 0;
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase = {1, static_cast<int>(kTimebaseDen)};
  cfg.g_error_resilient = 0;
  cfg.g_pass = VPX_RC_ONE_PASS;
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = kDropFrameThreshold;
  cfg.rc_resize_allowed = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = settings.bitrate / 1000;
  cfg.rc_min_quantizer = settings.lossless ? 0 : kMinQuantizer;
  cfg.rc_max_quantizer = settings.lossless ? 0 : kMaxQuantizer;
  cfg.rc_undershoot_pct = kUndershootPct;
  cfg.rc_overshoot_pct = kOvershootPct;
  cfg.rc_buf_sz = kBufferMs;
  cfg.rc_buf_initial_sz = kBufferInitialMs;
  cfg.rc_buf_optimal_sz = kBufferOptimalMs;
  cfg.kf_mode = VPX_KF_DISABLED;
  cfg.kf_min_dist = kKeyframeDistance;
  cfg.kf_max_dist = kKeyframeDistance;

  if (vpx_codec_err_t e = vpx_codec_enc_init(&s->ctx, iface, &cfg, 0); e != VPX_CODEC_OK) {
    throw Error::format("vpx_codec_enc_init failed: {}", vpx_error_name(e));
  }
  s->ctx_live = true;
  const vpx_img_fmt_t format = i444 ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420;
  for (vpx_image_t*& image : s->images) {
    image = vpx_img_alloc(nullptr, format, width, height, kImageAlign);
    if (!image)
      throw Error::format("vpx_img_alloc failed for {}x{}", width, height);
  }

  auto control = [&](int id, const char* name, int value) {
    if (vpx_codec_err_t e = vpx_codec_control_(&s->ctx, id, value); e != VPX_CODEC_OK) {
      throw Error::format("vpx_codec_control({}, {}) failed: {}", name, value, vpx_error_name(e));
    }
  };
  control(VP8E_SET_CPUUSED, "VP8E_SET_CPUUSED", settings.lossless ? kSpeedLossless : kSpeed);
  control(VP9E_SET_TUNE_CONTENT, "VP9E_SET_TUNE_CONTENT", kTuneScreen);
  control(VP9E_SET_AQ_MODE, "VP9E_SET_AQ_MODE", settings.lossless ? 0 : kAqCyclicRefresh);
  if (settings.lossless) {
    control(VP9E_SET_LOSSLESS, "VP9E_SET_LOSSLESS", 1);
  } else {
    control(VP8E_SET_MAX_INTRA_BITRATE_PCT, "VP8E_SET_MAX_INTRA_BITRATE_PCT", kMaxIntraBitratePct);
  }

  s->width = width;
  s->height = height;
  s->bitrate = settings.bitrate;
  s->threads = settings.threads;
  s->chroma = settings.chroma;
  s->lossless = settings.lossless;
  return Vp9Encoder(std::move(s));
}

EncoderOutput vp9_encode_frame(Vp9Encoder& encoder,
                               const CapturedFrame& frame,
                               bool keyframe,
                               uint64_t duration_us) {
  Vp9Encoder::State& s = encoder.state();
  if (frame.width != s.width || frame.height != s.height) {
    throw Error::format("frame is {}x{}, encoder was made for {}x{}", frame.width, frame.height,
                        s.width, s.height);
  }
  vpx_image_t* image = s.images[s.next_image];
  s.next_image ^= 1;

  const unsigned shift = s.chroma == ChromaFormat::I420 ? 1 : 0;
  const size_t chroma_rows = s.height - (s.height >> shift);
  const size_t chroma_rows_total = shift ? chroma_rows : s.height;
  auto plane = [&](int index, size_t rows) {
    const auto stride = static_cast<size_t>(image->stride[index]);
    return Plane{std::span<uint8_t>(image->planes[index], stride * rows), stride};
  };
  if (auto r = bgra_to_yuv_planar(
          frame.pixels, frame.width, frame.height, plane(VPX_PLANE_Y, s.height),
          plane(VPX_PLANE_U, chroma_rows_total), plane(VPX_PLANE_V, chroma_rows_total), shift);
      !r) {
    throw Error(r.error()).with_context("converting the picture for VP9");
  }

  const vpx_enc_frame_flags_t flags = keyframe ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_err_t e =
          vpx_codec_encode(&s.ctx, image, static_cast<vpx_codec_pts_t>(s.pts),
                           static_cast<unsigned long>(duration_us), flags, VPX_DL_REALTIME);
      e != VPX_CODEC_OK) {
    throw Error::format("vpx_codec_encode failed: {}", vpx_error_name(e));
  }
  s.pts += duration_us;

  EncoderOutput out;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&s.ctx, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT)
      continue;
    const auto* data = static_cast<const uint8_t*>(pkt->data.frame.buf);
    out.bytes.insert(out.bytes.end(), data, data + pkt->data.frame.sz);
    if (pkt->data.frame.flags & VPX_FRAME_IS_KEY)
      out.keyframe = true;
  }
  out.dropped = out.bytes.empty();
  if (out.dropped)
    out.keyframe = false;
  return out;
}

void vp9_set_bitrate(Vp9Encoder& encoder, uint32_t bitrate) {
  Vp9Encoder::State& s = encoder.state();
  const unsigned kbps = std::max<unsigned>(1, bitrate / 1000);
  if (kbps == s.cfg.rc_target_bitrate)
    return;
  s.cfg.rc_target_bitrate = kbps;
  if (vpx_codec_err_t e = vpx_codec_enc_config_set(&s.ctx, &s.cfg); e != VPX_CODEC_OK) {
    throw Error::format("vpx_codec_enc_config_set({} kbps) failed: {}", kbps, vpx_error_name(e));
  }
  s.bitrate = bitrate;
}

bool vp9_needs_sharpening(Vp9Encoder& encoder) {
  Vp9Encoder::State& s = encoder.state();
  if (s.lossless)
    return false;
  int quantizer = 0;
  if (vpx_codec_control_(&s.ctx, VP8E_GET_LAST_QUANTIZER_64, &quantizer) != VPX_CODEC_OK) {
    return false;
  }
  return quantizer > static_cast<int>(s.cfg.rc_min_quantizer);
}

}  // namespace kestrovan::media
