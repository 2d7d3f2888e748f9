#include "media/capture_encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "lock/lock_checks.h"
#include "media/av1_choice.h"
#include "media/capture_source.h"
#include "media/scale.h"
#include "media/vp9_encoder.h"
#include "platform/services.h"

namespace kestrovan::media {

namespace {

using platform::SteadyTime;

constexpr const char* kTarget = "kestrovan_streamer::pipeline";
constexpr std::chrono::seconds kOutputReportGap{5};

enum class EncodeKind : uint8_t { Ordinary, Sharpening, KeepAlive };

// What a tick took: a new picture, or none this time.
struct TickPicture {
  std::optional<CapturedFrame> picture;
};

// Ends the loop quietly: the window is gone, the session went away or stop was asked for.
struct EndQuietly {};

// The thread's own state; nothing of it is shared.
class CaptureEncodeLoop {
 public:
  CaptureEncodeLoop(CaptureEncodeStart start,
                    platform::WindowId window,
                    CaptureRegion region,
                    LockView lock_view)
      : start_(std::move(start)),
        window_(window),
        region_(std::move(region)),
        lock_view_(std::move(lock_view)),
        open_bitrate_(start_.bitrate),
        last_bitrate_(start_.bitrate) {}

  void run() {
    if (!lock_view_.locked())
      track_app_window();
    interval_ = tick_interval(start_.fps);
    if (start_.control->held.load(std::memory_order_relaxed))
      prepare_while_held();
    due_ = clock().steady_now();
    output_since_ = due_;
    while (!stopped()) {
      tick();
    }
  }

 private:
  static platform::Clock& clock() { return platform::clock(); }
  bool stopped() const { return start_.control->stop.load(std::memory_order_relaxed); }

  // Sends an event; ends the loop when the session has gone or stop was asked for meanwhile.
  void send(PipelineEvent event) {
    if (!start_.events.send(std::move(event), start_.control->stop_token()))
      throw EndQuietly{};
  }

  void track_app_window() {
    auto capture = open_app_capture(window_, region_);
    if (capture) {
      app_capture_.emplace(std::move(*capture));
      return;
    }
    const auto facts = platform::desktop().facts(window_);
    if (facts && facts->pid != 0)
      throw Error(capture.error());
    KLOG_INFO(kTarget, fmt::format("the window {:#x} is gone before its capture began: {}", window_,
                                   capture.error().joined()));
    send(PipelineEvent::WindowGone{});
    throw EndQuietly{};
  }

  // While held: the window's pictures taken, one an interval, so that the release finds a picture
  // of the moment and a capture with no pause to wait out after it; the encoder opened for the
  // picture's size and run once on it (an encoder's first frame costs it far more than a later
  // keyframe: its set-up done on first use). Then, at the release, the newest picture goes out
  // as a keyframe. The app's window is not looked at while the PC is locked. A stop ends the
  // wait.
  void prepare_while_held() {
    const auto released = start_.control->release_token();
    while (start_.control->held.load(std::memory_order_relaxed) && !stopped()) {
      if (app_capture_ && !lock_view_.locked())
        take_held_picture();
      clock().sleep_for(current_ ? interval_ : std::chrono::nanoseconds(std::chrono::seconds(1)),
                        released);
    }
    // What happened while held counts from the release.
    if (current_) {
      still_until_ = clock().steady_now() + kSharpeningPeriod;
      first_after_hold_ = true;
      keyframe_pending_ = true;
    }
  }

  // One look at the app's window while held; the first waits for its picture.
  void take_held_picture() {
    auto outcome =
        next_capture_picture(*app_capture_, current_ ? std::chrono::milliseconds(0) : kPictureWait);
    if (!outcome)
      throw Error(outcome.error());
    if (outcome->kind == CaptureOutcome::Kind::WindowGone) {
      send(PipelineEvent::WindowGone{});
      throw EndQuietly{};
    }
    if (outcome->kind != CaptureOutcome::Kind::Picture)
      return;
    if (current_)
      reuse_picture_bytes(*app_capture_, std::move(current_->pixels));
    current_ = std::move(outcome->picture);
    held_picture_at_ = clock().steady_now();
    const uint8_t pct = start_.control->scale_pct.load(std::memory_order_relaxed);
    std::optional<CapturedFrame> scaled;
    if (pct <= 99)
      scaled.emplace(scale_frame_percent(*current_, pct));
    const CapturedFrame& picture = scaled ? *scaled : *current_;
    if (encoder_fits(picture))
      return;
    ensure_encoder(picture);
    (void)encode(picture, /*keyframe=*/true, static_cast<uint64_t>(interval_.count() / 1000));
  }

  // Pacing, then the lock screen's picture first, else the app's. None: the tick ends.
  std::optional<TickPicture> take_picture() {
    if (const SteadyTime wake = wake_for_picture(due_, interval_); clock().steady_now() < wake)
      clock().sleep_until(wake, start_.control->stop_token());
    if (stopped())
      return std::nullopt;
    auto lock = next_lock_view_frame(lock_view_, kPictureWait);
    if (!lock)
      throw Error(lock.error()).with_context("lock-screen capture stopped");
    switch (lock->kind) {
      case LockViewOutcome::Kind::NotLocked:
        break;
      case LockViewOutcome::Kind::LockOver:
        KLOG_INFO(kTarget, "the lock screen is over; capturing the app again");
        current_.reset();
        app_capture_.reset();
        return std::nullopt;
      case LockViewOutcome::Kind::Picture: {
        app_capture_.reset();
        check_presentation_frame(lock->picture);
        return TickPicture{crop_to_even(std::move(lock->picture))};
      }
      case LockViewOutcome::Kind::NoPicture:
        app_capture_.reset();
        return TickPicture{};
    }
    if (!app_capture_)
      track_app_window();
    // Right after a hold the picture taken while held is encoded: it is at most an interval old,
    // else the newest there is.
    if (first_after_hold_ && held_picture_at_ &&
        clock().steady_now() - *held_picture_at_ < interval_)
      return TickPicture{};
    auto outcome = next_capture_picture(
        *app_capture_, first_after_hold_ ? std::chrono::milliseconds(0) : kPictureWait);
    if (!outcome)
      throw Error(outcome.error());
    switch (outcome->kind) {
      case CaptureOutcome::Kind::Picture:
        return TickPicture{std::move(outcome->picture)};
      case CaptureOutcome::Kind::NoPicture:
        return TickPicture{};
      case CaptureOutcome::Kind::WindowGone:
        send(PipelineEvent::WindowGone{});
        throw EndQuietly{};
    }
    return TickPicture{};
  }

  void tick() {
    std::optional<TickPicture> taken = take_picture();
    const bool first_after_hold = std::exchange(first_after_hold_, false);
    if (!taken)
      return;
    const SteadyTime now = clock().steady_now();

    // A keyframe request inside the quiet time of the last keyframe is dropped.
    bool keyframe = false;
    if (start_.control->take_keyframe_request()) {
      if (keyframe_quiet_until_ && now < *keyframe_quiet_until_) {
        KLOG_DEBUG(kTarget, "keyframe request dropped: the last one is still being sent");
      } else {
        keyframe = true;
      }
    }
    // A request granted while there was no picture waits for the first one.
    keyframe = keyframe || keyframe_pending_;
    keyframe_pending_ = false;

    // What to encode: a new picture, else a keyframe, a retry, a sharpening or a keep-alive
    // re-encode of the last one.
    EncodeKind kind = EncodeKind::Ordinary;
    if (taken->picture) {
      still_until_ = now + kSharpeningPeriod;
      passes_ = 0;
      if (current_ && app_capture_)
        reuse_picture_bytes(*app_capture_, std::move(current_->pixels));
      current_ = std::move(*taken->picture);
    } else if (first_after_hold && current_) {
      // The picture taken while held goes out now as the first one.
    } else if (keyframe) {
      if (!current_) {
        keyframe_pending_ = true;
        return;
      }
    } else if (retry_ && current_) {
    } else if (current_ && still_until_ && now < *still_until_ &&
               (!last_encode_ || now - *last_encode_ >= kSharpeningGap)) {
      kind = EncodeKind::Sharpening;
    } else if (current_ && last_encode_ && now - *last_encode_ >= kKeepAliveGap) {
      kind = EncodeKind::KeepAlive;
    } else {
      return;  // due_ stays: the next tick starts at once, paced by the 100 ms waits
    }
    encode_current(keyframe, kind);
  }

  // The control block's bitrate, on ticks that encode.
  void apply_bitrate() {
    const uint32_t b = start_.control->bitrate.load(std::memory_order_relaxed);
    if (b == 0 || b == last_bitrate_)
      return;
    last_bitrate_ = b;
    open_bitrate_ = b;
    if (av1_) {
      if (MfAv1Encoder* hw = av1_->hardware())
        hw->set_bitrate(b);
      else
        aom_set_bitrate(*av1_->libaom(), b);
    } else if (vp9_) {
      vp9_set_bitrate(*vp9_, b);
    }
  }

  bool& hardware_flag() { return std::get<VideoCodec::Av1>(start_.codec.kind).hardware; }
  bool is_av1() const { return std::holds_alternative<VideoCodec::Av1>(start_.codec.kind); }

  bool encoder_fits(const CapturedFrame& picture) const {
    if (is_av1())
      return av1_ && av1_->width() == picture.width && av1_->height() == picture.height;
    return vp9_ && vp9_->width() == picture.width && vp9_->height() == picture.height;
  }

  // An encoder for the picture's size.
  void ensure_encoder(const CapturedFrame& picture) {
    if (encoder_fits(picture))
      return;
    if (is_av1()) {
      av1_.reset();
      av1_.emplace(open_av1_encoder(picture, open_bitrate_, hardware_flag()));
      return;
    }
    const auto& vp9 = std::get<VideoCodec::Vp9>(start_.codec.kind);
    vp9_.reset();
    vp9_.emplace(open_vp9_encoder(
        picture.width, picture.height,
        {.bitrate = open_bitrate_, .threads = 1, .chroma = vp9.chroma, .lossless = vp9.lossless}));
  }

  // One encode; a failing hardware encoder gives way to libaom with the same picture as a
  // keyframe.
  EncoderOutput encode(const CapturedFrame& picture, bool keyframe, uint64_t duration_us) {
    if (vp9_)
      return vp9_encode_frame(*vp9_, picture, keyframe, duration_us);
    MfAv1Encoder* hw = av1_->hardware();
    if (!hw)
      return aom_encode_frame(*av1_->libaom(), picture, keyframe, duration_us);
    try {
      return av1_mf_encode(*hw, picture, keyframe, duration_us);
    } catch (const Error& e) {
      KLOG_WARN(
          kEncoderLogTarget,
          fmt::format("the hardware AV1 encoder failed ({}); switching to libaom", e.joined()));
    }
    hardware_flag() = false;
    av1_.reset();
    av1_.emplace(open_av1_encoder(picture, open_bitrate_, hardware_flag()));
    return aom_encode_frame(*av1_->libaom(), picture, true, duration_us);
  }

  // Is the picture as sharp as this encoder makes it?
  bool sharpening_done() {
    if (av1_)
      return av1_->hardware() || !aom_needs_sharpening(*av1_->libaom());
    return !vp9_needs_sharpening(*vp9_);
  }

  void encode_current(bool keyframe, EncodeKind kind) {
    apply_bitrate();
    // A smaller picture lives for this encode only.
    const uint8_t pct = start_.control->scale_pct.load(std::memory_order_relaxed);
    std::optional<CapturedFrame> scaled;
    if (pct <= 99)
      scaled.emplace(scale_frame_percent(*current_, pct));
    const CapturedFrame& picture = scaled ? *scaled : *current_;

    const SteadyTime encode_start = clock().steady_now();
    const uint64_t duration_us = frame_duration_us(last_encode_, encode_start, interval_);
    ensure_encoder(picture);
    EncoderOutput out = encode(picture, keyframe, duration_us);

    due_ = next_picture_due(due_, encode_start, interval_);
    last_encode_ = encode_start;
    retry_ = out.dropped && kind == EncodeKind::Ordinary;
    if (out.bytes.empty()) {
      KLOG_TRACE(kTarget, "frame dropped to hold the bitrate; retrying next tick");
      return;
    }
    if (kind == EncodeKind::Sharpening)
      ++passes_;
    if (sharpening_done()) {
      const bool was_sharpening = still_until_.has_value();
      still_until_.reset();
      if (was_sharpening && passes_ != 0)
        KLOG_DEBUG(kTarget, "still picture sharpened", {"passes", passes_});
    }
    if (out.keyframe) {
      keyframe_quiet_until_ =
          encode_start + std::chrono::duration_cast<SteadyTime::duration>(
                             keyframe_quiet_time(out.bytes.size(), last_bitrate_));
    }
    EncodedFrame frame;
    frame.data = std::make_shared<const std::vector<uint8_t>>(std::move(out.bytes));
    frame.encoded_at = encode_start;
    frame.width = picture.width;
    frame.height = picture.height;
    frame.rotation = current_->rotation;
    frame.keyframe = out.keyframe;
    const size_t bytes = frame.data->size();
    send(PipelineEvent::Frame{std::move(frame)});
    note_output(bytes, encode_start);
  }

  // What the encoder put out and the session took, summed over 5 s or more and logged at DEBUG
  // with the milliseconds it covers, so that a stream's rate can be read from the log.
  void note_output(size_t bytes, SteadyTime at) {
    ++output_frames_;
    output_bytes_ += bytes;
    if (at - output_since_ < kOutputReportGap)
      return;
    KLOG_DEBUG(
        kTarget, "the encoder's output in the last 5s", {"frames", output_frames_},
        {"bytes", output_bytes_},
        {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(at - output_since_).count()});
    output_since_ = at;
    output_frames_ = 0;
    output_bytes_ = 0;
  }

  CaptureEncodeStart start_;
  const platform::WindowId window_;
  const CaptureRegion region_;
  const LockView lock_view_;
  std::chrono::nanoseconds interval_{0};
  std::optional<AppCapture> app_capture_;
  std::optional<Av1Encoder> av1_;
  std::optional<Vp9Encoder> vp9_;
  uint32_t open_bitrate_;
  uint32_t last_bitrate_;
  std::optional<CapturedFrame> current_;
  SteadyTime due_;  // when the next picture is due; the tick wakes a little before
  std::optional<SteadyTime> last_encode_;
  std::optional<SteadyTime> still_until_;
  uint32_t passes_ = 0;
  bool retry_ = false;
  bool keyframe_pending_ = false;
  bool first_after_hold_ = false;
  std::optional<SteadyTime> held_picture_at_;  // the last picture taken while held
  std::optional<SteadyTime> keyframe_quiet_until_;
  SteadyTime output_since_{};
  uint32_t output_frames_ = 0;
  uint64_t output_bytes_ = 0;
};

}  // namespace

std::chrono::nanoseconds tick_interval(float fps) {
  const float rate = fps > 1.0f ? fps : 1.0f;  // also takes a NaN rate as 1
  const float seconds = 1.0f / rate;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<float>(seconds));
}

platform::SteadyTime next_picture_due(platform::SteadyTime due,
                                      platform::SteadyTime encode_start,
                                      std::chrono::nanoseconds interval) {
  const auto step = std::chrono::duration_cast<SteadyTime::duration>(interval);
  if (encode_start > due)
    return encode_start + step;
  return due + step - step / kCadencePullParts;
}

platform::SteadyTime wake_for_picture(platform::SteadyTime due, std::chrono::nanoseconds interval) {
  return due - std::chrono::duration_cast<SteadyTime::duration>(interval) / kCadenceLeadParts;
}

std::chrono::nanoseconds keyframe_quiet_time(size_t bytes, uint32_t bitrate) {
  const double seconds =
      static_cast<double>(bytes) * 8.0 / static_cast<double>(std::max<uint32_t>(bitrate, 1)) * 1.5;
  const double capped = std::min(seconds, 3.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(capped));
}

uint64_t frame_duration_us(std::optional<platform::SteadyTime> last_encode,
                           platform::SteadyTime encode_start,
                           std::chrono::nanoseconds interval) {
  const platform::SteadyTime from =
      last_encode ? *last_encode
                  : encode_start - std::chrono::duration_cast<SteadyTime::duration>(interval);
  const int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(encode_start - from).count();
  return static_cast<uint64_t>(std::clamp<int64_t>(us, 1, kMaxFrameDurationUs));
}

void check_presentation_frame(const CapturedFrame& frame) {
  auto bytes = lock::lock_frame_byte_length(frame.width, frame.height);
  if (!bytes)
    throw Error(bytes.error());
  if (frame.pixels.size() != *bytes)
    throw Error("invalid native presentation frame");
}

CapturedFrame crop_to_even(CapturedFrame frame) {
  const uint32_t w = frame.width > 1 ? frame.width & ~1u : frame.width;
  const uint32_t h = frame.height > 1 ? frame.height & ~1u : frame.height;
  if (w == frame.width && h == frame.height)
    return frame;
  CapturedFrame out;
  out.width = w;
  out.height = h;
  out.rotation = frame.rotation;
  out.pixels.resize(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    std::memcpy(out.pixels.data() + size_t{y} * w * 4,
                frame.pixels.data() + size_t{y} * frame.width * 4, size_t{w} * 4);
  }
  return out;
}

void run_capture_encode(CaptureEncodeStart start,
                        platform::WindowId window,
                        CaptureRegion region,
                        LockView lock_view) {
  EventSender events = start.events;
  std::shared_ptr<PipelineControl> control = start.control;
  if (control->stop.load(std::memory_order_relaxed))
    return;
  try {
    CaptureEncodeLoop loop(std::move(start), window, std::move(region), std::move(lock_view));
    loop.run();
  } catch (const EndQuietly&) {
  } catch (const Error& e) {
    const std::string text = e.joined();
    KLOG_ERROR(kTarget, fmt::format("capture pipeline failed: {}", text));
    events.send(PipelineEvent::Failed{text}, control->stop_token());
  } catch (const std::exception& e) {
    const std::string text = e.what();
    KLOG_ERROR(kTarget, fmt::format("capture pipeline failed: {}", text));
    events.send(PipelineEvent::Failed{text}, control->stop_token());
  }
}

CaptureEncodeBody capture_encode_body(platform::WindowId window,
                                      CaptureRegion region,
                                      LockView lock_view) {
  return [window, region = std::move(region),
          lock_view = std::move(lock_view)](CaptureEncodeStart start) {
    run_capture_encode(std::move(start), window, region, lock_view);
  };
}

CaptureEncodeHandle spawn_capture_encode_thread(platform::WindowId window,
                                                CaptureRegion region,
                                                VideoCodec codec,
                                                float fps,
                                                uint32_t bitrate,
                                                EventSender events,
                                                LockView lock_view,
                                                bool held) {
  return spawn_capture_encode_thread(
      codec, fps, bitrate, std::move(events),
      capture_encode_body(window, std::move(region), std::move(lock_view)), held);
}

}  // namespace kestrovan::media
