#include "platform/sim/sim_hw_encoder.h"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/check.h"

namespace kestrovan::platform::sim {
namespace {

constexpr int32_t kDxgiNotFound = static_cast<int32_t>(0x887A0002);
// A hardware encoder's sizes: even, and no larger than AV1's level 6 pictures.
constexpr uint32_t kLargestSide = 8192;
// An output announced before libaom finished it keeps ProcessOutput waiting this long at most.
constexpr auto kOutputWait = std::chrono::seconds(5);
// GPUs align texture rows; the mapping's pitch is the width rounded up to this.
constexpr uint32_t kRowPitchAlign = 256;
// The thrown-away first frame's duration; the samples' times come after it.
constexpr uint64_t kWarmUpDuration = 1;
// Samples a pipelined encoder holds before it waits for its outputs to be taken.
constexpr uint32_t kPipelineDepth = 2;
// The realtime speed libaom encodes at: its quickest, as a hardware encoder is quick.
constexpr int kAomSpeed = 10;

Err<SysError> hresult(int32_t code) {
  return Err{hresult_error(code)};
}

size_t nv12_size(uint32_t w, uint32_t h) {
  return size_t{w} * (h + (h + 1) / 2);
}

// Reads LEB128 (AV1 section 4.10.5) at `pos`, at most 8 bytes.
std::optional<uint64_t> read_leb128(std::span<const uint8_t> b, size_t& pos) {
  uint64_t value = 0;
  for (int i = 0; i < 8 && pos < b.size(); ++i) {
    const uint8_t byte = b[pos++];
    value |= uint64_t{byte & 0x7fu} << (7 * i);
    if (!(byte & 0x80))
      return value;
  }
  return std::nullopt;
}

struct Obu {
  size_t header = 0, header_len = 0, payload = 0, end = 0;
  uint8_t type = 0;
};

std::optional<std::vector<Obu>> obus_of(std::span<const uint8_t> b) {
  std::vector<Obu> out;
  size_t pos = 0;
  while (pos < b.size()) {
    Obu o;
    o.header = pos;
    const uint8_t h = b[pos];
    if ((h & 0x82) != 0x02)
      return std::nullopt;
    o.type = static_cast<uint8_t>((h >> 3) & 0x0f);
    o.header_len = (h & 0x04) ? 2 : 1;
    pos += o.header_len;
    const auto size = read_leb128(b, pos);
    if (!size || *size > b.size() - std::min(pos, b.size()))
      return std::nullopt;
    o.payload = pos;
    o.end = pos + *size;
    pos = o.end;
    out.push_back(o);
  }
  return out;
}

// The device's NV12 textures: the staging rows at the mapping's pitch, the input pictures packed.
struct TextureStore {
  uint32_t width = 0, height = 0, pitch = 0;
  std::string description;
  std::vector<uint8_t> staging;
  std::vector<uint8_t> input[2];
};

class SimNv12Textures final : public Nv12Textures {
 public:
  explicit SimNv12Textures(std::shared_ptr<TextureStore> store) : store_(std::move(store)) {}
  std::string adapter_description() const override { return store_->description; }
  Outcome<MappedNv12> map_staging() override {
    return MappedNv12{store_->staging.data(), store_->pitch};
  }
  void unmap_staging() override {}
  void copy_staging_to(uint32_t input) override {
    CHECK(input < 2);
    const TextureStore& s = *store_;
    auto& dst = store_->input[input];
    dst.resize(nv12_size(s.width, s.height));
    const uint32_t rows = s.height + (s.height + 1) / 2;
    for (uint32_t r = 0; r < rows; ++r)
      std::memcpy(&dst[size_t{r} * s.width], &s.staging[size_t{r} * s.pitch], s.width);
  }

 private:
  std::shared_ptr<TextureStore> store_;
};

struct Sample {
  std::vector<uint8_t> nv12;
  uint64_t time = 0, duration = 0;
  bool keyframe = false;
};

class SimHwEncoder final : public HwEncoder {
 public:
  SimHwEncoder(EncoderKnobs knobs, std::vector<GpuAdapter> adapters)
      : knobs_(std::move(knobs)), adapters_(std::move(adapters)) {
    stream_changes_left_ = knobs_.stream_changes;
  }
  ~SimHwEncoder() override { end_streaming(); }

  Outcome<std::unique_ptr<Nv12Textures>> use_device(uint32_t adapter,
                                                    uint32_t width,
                                                    uint32_t height) override {
    const GpuAdapter* found = nullptr;
    for (const auto& a : adapters_)
      found = a.index == adapter ? &a : found;
    if (!found)
      return hresult(kDxgiNotFound);
    if (knobs_.no_texture_input)
      return hresult(mf::kUnsupportedD3dType);
    if (width == 0 || height == 0 || width > kLargestSide || height > kLargestSide)
      return hresult(mf::kEInvalidArg);
    auto store = std::make_shared<TextureStore>();
    store->width = width, store->height = height;
    store->pitch = (width + kRowPitchAlign - 1) / kRowPitchAlign * kRowPitchAlign;
    store->description = found->description.value_or("");
    store->staging.resize(size_t{store->pitch} * (height + (height + 1) / 2));
    std::lock_guard lock(mutex_);
    textures_ = store;
    return std::unique_ptr<Nv12Textures>(std::make_unique<SimNv12Textures>(std::move(store)));
  }

  Outcome<void> set(EncoderSetting setting, uint32_t value) override {
    if (knobs_.refuses(setting))
      return hresult(mf::kENotImpl);
    std::lock_guard lock(mutex_);
    if (setting == EncoderSetting::MeanBitrate) {
      if (value == 0)
        return hresult(mf::kEInvalidArg);
      bitrate_ = value;
      pending_bitrate_ = value;
    } else if (setting == EncoderSetting::ForceKeyframe) {
      force_keyframe_ = force_keyframe_ || value != 0;
    }
    return {};
  }

  Outcome<void> set_output_type(const EncoderFormat& f) override {
    if (f.width == 0 || f.height == 0 || f.width % 2 || f.height % 2 || f.width > kLargestSide ||
        f.height > kLargestSide || f.fps == 0 || f.bitrate == 0) {
      return hresult(mf::kInvalidMediaType);
    }
    std::lock_guard lock(mutex_);
    format_ = f;
    if (!bitrate_)
      bitrate_ = f.bitrate;
    return {};
  }

  Outcome<void> set_input_type(const EncoderFormat& f) override {
    std::lock_guard lock(mutex_);
    if (!format_)
      return hresult(mf::kInvalidRequest);
    if (f.width != format_->width || f.height != format_->height)
      return hresult(mf::kInvalidMediaType);
    input_type_ = true;
    return {};
  }

  EncoderStreamInfo stream_info() override {
    std::lock_guard lock(mutex_);
    // The driver hands out its own samples, as hardware encoders do.
    return {.provides_samples = true,
            .buffer_size =
                format_ ? static_cast<uint32_t>(nv12_size(format_->width, format_->height)) : 0};
  }

  Outcome<void> begin_streaming() override {
    std::unique_lock lock(mutex_);
    if (!format_ || !input_type_ || streaming_ || ended_)
      return hresult(mf::kInvalidRequest);
    if (!open_codec(*format_, *bitrate_))
      return hresult(mf::kEFail);
    streaming_ = true;
    if (knobs_.fail_status_after == 0u) {
      fail_locked();
    } else {
      announce_input_locked();
    }
    worker_ = std::thread([this] { work(); });
    return {};
  }

  Outcome<EncoderEvent> next_event() override {
    std::lock_guard lock(mutex_);
    if (events_.empty())
      return hresult(mf::kNoEventsAvailable);
    EncoderEvent e = events_.front();
    events_.pop_front();
    return e;
  }

  Outcome<void> input(const Nv12Frame& frame, uint64_t time, uint64_t duration) override {
    std::lock_guard lock(mutex_);
    if (!streaming_ || failed_)
      return hresult(mf::kInvalidRequest);
    if (input_credit_ == 0)
      return hresult(mf::kNotAccepting);
    Sample s{.time = time, .duration = duration, .keyframe = force_keyframe_ || samples_in_ == 0};
    const size_t want = nv12_size(format_->width, format_->height);
    if (frame.texture) {
      if (!textures_ || *frame.texture > 1 || textures_->input[*frame.texture].size() != want)
        return hresult(mf::kEInvalidArg);
      s.nv12 = textures_->input[*frame.texture];
    } else {
      if (frame.bytes.size() != want)
        return hresult(mf::kEInvalidArg);
      s.nv12.assign(frame.bytes.begin(), frame.bytes.end());
    }
    force_keyframe_ = false;
    --input_credit_;
    ++samples_in_;
    samples_.push_back(std::move(s));
    if (knobs_.fail_status_after && samples_in_ > *knobs_.fail_status_after) {
      fail_locked();
      changed_.notify_all();
      return {};
    }
    // The output is announced as the sample goes in, as quick hardware would have it at once;
    // a ProcessOutput that comes before the worker's libaom is done waits for it.
    if (!knobs_.have_output_first && !knobs_.never_outputs)
      announce_output_locked();
    // A pipelined encoder asks for the next sample as soon as it took one, while it has room.
    if (!knobs_.have_output_first) {
      if (samples_in_ - taken_ < kPipelineDepth)
        announce_input_locked();
      else
        request_owed_ = true;
    }
    changed_.notify_all();
    return {};
  }

  Outcome<EncoderOutputItem> output(std::optional<uint32_t> buffer_size) override {
    std::unique_lock lock(mutex_);
    if (!streaming_)
      return hresult(mf::kInvalidRequest);
    if (must_renegotiate_)
      return EncoderOutputItem(StreamChange{});
    if (stream_changes_left_ > 0) {
      --stream_changes_left_;
      must_renegotiate_ = true;
      return EncoderOutputItem(StreamChange{});
    }
    stream_changes_left_ = 0;
    // Only an announced output may be taken; it may still be in libaom's hands.
    if (announced_ == 0)
      return hresult(mf::kTransformNeedMoreInput);
    changed_.wait_for(lock, kOutputWait, [&] {
      return !outputs_.empty() || stop_ || failed_ || encoded_ == samples_in_;
    });
    if (outputs_.empty())
      return hresult(mf::kTransformNeedMoreInput);
    if (buffer_size && outputs_.front().bytes.size() > *buffer_size)
      return hresult(mf::kBufferTooSmall);
    EncodedPacket p = std::move(outputs_.front());
    outputs_.pop_front();
    --announced_;
    ++taken_;
    if (request_owed_ && samples_in_ - taken_ < kPipelineDepth) {
      request_owed_ = false;
      announce_input_locked();
    }
    return EncoderOutputItem(std::move(p));
  }

  Outcome<void> renegotiate_output() override {
    std::lock_guard lock(mutex_);
    must_renegotiate_ = false;
    return {};
  }

  void end_streaming() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      streaming_ = false;
      ended_ = true;
      changed_.notify_all();
    }
    if (worker_.joinable())
      worker_.join();
    if (codec_live_) {
      aom_codec_destroy(&codec_);
      codec_live_ = false;
    }
    if (image_) {
      aom_img_free(image_);
      image_ = nullptr;
    }
  }

 private:
  // An input request; a driver with `have_output_first` announces the output of the sample it
  // asks for before the request.
  void announce_input_locked() {
    if (knobs_.have_output_first && !knobs_.never_outputs)
      announce_output_locked();
    if (!knobs_.never_needs_input) {
      events_.push_back({EncoderEventType::NeedInput, 0});
      ++input_credit_;
    }
  }

  void announce_output_locked() {
    events_.push_back({EncoderEventType::HaveOutput, 0});
    ++announced_;
  }

  void fail_locked() {
    events_.push_back({EncoderEventType::Other, mf::kEFail});
    failed_ = true;
  }

  bool open_codec(const EncoderFormat& f, uint32_t bitrate) {
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    if (aom_codec_enc_config_default(iface, &config_, AOM_USAGE_REALTIME) != AOM_CODEC_OK)
      return false;
    config_.g_w = f.width;
    config_.g_h = f.height;
    config_.g_timebase = {1, 10'000'000};  // sample times are in 100 ns units
    config_.g_threads = 2;
    config_.g_lag_in_frames = 0;
    config_.g_pass = AOM_RC_ONE_PASS;
    config_.rc_end_usage = AOM_CBR;
    config_.rc_dropframe_thresh = 0;
    config_.rc_target_bitrate = std::max(1u, bitrate / 1000);
    config_.kf_mode = AOM_KF_DISABLED;  // keyframes only first and where forced
    if (aom_codec_enc_init(&codec_, iface, &config_, 0) != AOM_CODEC_OK)
      return false;
    codec_live_ = true;
    aom_codec_control(&codec_, AOME_SET_CPUUSED, kAomSpeed);
    image_ = aom_img_alloc(nullptr, AOM_IMG_FMT_I420, f.width, f.height, 16);
    if (!image_)
      return false;
    // libaom makes most of its state on the first frame, which costs several frames' time; a
    // hardware encoder is ready when it starts streaming. One grey frame, thrown away, takes that
    // cost here; the first real sample is a keyframe, so the stream starts clean after it.
    fill_image(std::vector<uint8_t>(nv12_size(f.width, f.height), 128));
    if (aom_codec_encode(&codec_, image_, 0, kWarmUpDuration, AOM_EFLAG_FORCE_KF) != AOM_CODEC_OK)
      return false;
    aom_codec_iter_t iter = nullptr;
    while (aom_codec_get_cx_data(&codec_, &iter)) {
    }
    return true;
  }

  // NV12 into the I420 image.
  void fill_image(const std::vector<uint8_t>& nv12) {
    const uint32_t w = config_.g_w, h = config_.g_h, cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (uint32_t y = 0; y < h; ++y)
      std::memcpy(image_->planes[0] + size_t{y} * image_->stride[0], &nv12[size_t{y} * w], w);
    const uint8_t* uv = nv12.data() + size_t{w} * h;
    for (uint32_t y = 0; y < ch; ++y) {
      uint8_t* u = image_->planes[1] + size_t{y} * image_->stride[1];
      uint8_t* v = image_->planes[2] + size_t{y} * image_->stride[2];
      for (uint32_t x = 0; x < cw; ++x) {
        const size_t at = size_t{y} * w + 2 * x;
        u[x] = uv[at];
        v[x] = x * 2 + 1 < w ? uv[at + 1] : uv[at];
      }
    }
  }

  // The worker: encodes each sample in turn.
  void work() {
    bool first_packet = true;
    for (;;) {
      Sample s;
      std::optional<uint32_t> bitrate;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !samples_.empty(); });
        if (stop_)
          return;
        s = std::move(samples_.front());
        samples_.pop_front();
        bitrate = std::exchange(pending_bitrate_, std::nullopt);
      }
      if (bitrate && std::max(1u, *bitrate / 1000) != config_.rc_target_bitrate) {
        config_.rc_target_bitrate = std::max(1u, *bitrate / 1000);
        aom_codec_enc_config_set(&codec_, &config_);
      }
      fill_image(s.nv12);
      EncodedPacket packet;
      bool keyframe = false;
      const bool encoded =
          aom_codec_encode(&codec_, image_, static_cast<aom_codec_pts_t>(s.time + kWarmUpDuration),
                           std::max<uint64_t>(1, s.duration),
                           s.keyframe ? AOM_EFLAG_FORCE_KF : 0) == AOM_CODEC_OK;
      aom_codec_iter_t iter = nullptr;
      while (const aom_codec_cx_pkt_t* pkt =
                 encoded ? aom_codec_get_cx_data(&codec_, &iter) : nullptr) {
        if (pkt->kind != AOM_CODEC_CX_FRAME_PKT)
          continue;
        const auto* bytes = static_cast<const uint8_t*>(pkt->data.frame.buf);
        packet.bytes.insert(packet.bytes.end(), bytes, bytes + pkt->data.frame.sz);
        keyframe = keyframe || (pkt->data.frame.flags & AOM_FRAME_IS_KEY);
      }
      if (keyframe && !first_packet && knobs_.strip_sequence_header)
        packet.bytes = without_sequence_header(packet.bytes);
      if (knobs_.non_obu_output)
        packet.bytes = without_obu_sizes(packet.bytes);
      if (!knobs_.no_clean_point)
        packet.clean_point = keyframe ? 1 : 0;
      first_packet = first_packet && packet.bytes.empty();

      std::lock_guard lock(mutex_);
      if (!encoded) {
        fail_locked();
        changed_.notify_all();
        continue;
      }
      outputs_.push_back(std::move(packet));
      ++encoded_;
      if (knobs_.have_output_first)
        announce_input_locked();
      changed_.notify_all();
    }
  }

  const EncoderKnobs knobs_;
  const std::vector<GpuAdapter> adapters_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::shared_ptr<TextureStore> textures_;
  std::optional<EncoderFormat> format_;
  bool input_type_ = false;
  std::optional<uint32_t> bitrate_;
  std::optional<uint32_t> pending_bitrate_;  // for the worker's next sample
  bool force_keyframe_ = false;
  bool streaming_ = false, ended_ = false, stop_ = false, failed_ = false;
  bool must_renegotiate_ = false;
  uint32_t stream_changes_left_ = 0;
  uint32_t input_credit_ = 0;  // input requests announced and not yet answered
  uint32_t samples_in_ = 0, encoded_ = 0, taken_ = 0;
  uint32_t announced_ = 0;     // outputs announced and not yet taken
  bool request_owed_ = false;  // an input request held back until an output is taken
  std::deque<EncoderEvent> events_;
  std::deque<Sample> samples_;
  std::deque<EncodedPacket> outputs_;

  // The codec: made before the worker starts, then the worker's alone until it is joined.
  aom_codec_ctx_t codec_{};
  aom_codec_enc_cfg_t config_{};
  bool codec_live_ = false;
  aom_image_t* image_ = nullptr;
  std::thread worker_;
};

}  // namespace

std::vector<uint8_t> without_sequence_header(std::span<const uint8_t> unit) {
  const auto obus = obus_of(unit);
  if (!obus)
    return {unit.begin(), unit.end()};
  std::vector<uint8_t> out;
  for (const Obu& o : *obus) {
    if (o.type != 1)
      out.insert(out.end(), unit.begin() + o.header, unit.begin() + o.end);
  }
  return out;
}

std::vector<uint8_t> without_obu_sizes(std::span<const uint8_t> unit) {
  const auto obus = obus_of(unit);
  if (!obus)
    return {unit.begin(), unit.end()};
  std::vector<uint8_t> out;
  for (const Obu& o : *obus) {
    out.push_back(static_cast<uint8_t>(unit[o.header] & ~0x02));
    if (o.header_len == 2)
      out.push_back(unit[o.header + 1]);
    out.insert(out.end(), unit.begin() + o.payload, unit.begin() + o.end);
  }
  return out;
}

std::unique_ptr<HwEncoder> make_sim_hw_encoder(EncoderKnobs knobs,
                                               std::vector<GpuAdapter> adapters) {
  return std::make_unique<SimHwEncoder>(std::move(knobs), std::move(adapters));
}

}  // namespace kestrovan::platform::sim
