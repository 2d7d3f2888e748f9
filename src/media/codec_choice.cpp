#include "media/codec_choice.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <aom/aom_image.h>
#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "media/aom_encoder.h"
#include "media/session_activity.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "platform/thread_priority.h"
#include "runtime/blocking.h"

namespace kestrovan::media {
namespace {

constexpr const char* kTarget = kCodecChoiceLogTarget;

std::string measurement_text(const Measurement& m) {
  return fmt::format(
      "{:.1f} ms/frame ({}x{}, {} thread(s), {} frames, keyframe {:.1f} ms; limit 16 ms)",
      m.median_ms, m.width, m.height, m.threads, m.frames, m.keyframe_ms);
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string adapters_text(const std::vector<DisplayAdapter>& adapters) {
  std::string out = "[";
  for (size_t i = 0; i < adapters.size(); ++i) {
    const auto& a = adapters[i];
    out += fmt::format("{}DisplayAdapter {{ vendor_id: {}, device_id: {}, description: {} }}",
                       i ? ", " : "", a.vendor_id, a.device_id, quoted(a.description));
  }
  return out + "]";
}

// Every field by name and value.
std::string fingerprint_text(const Fingerprint& f) {
  return fmt::format(
      "Fingerprint {{ cpu: {}, logical_cores: {}, adapters: {}, av1_hardware_encoder: {}, "
      "encoder: {} }}",
      quoted(f.cpu), f.logical_cores, adapters_text(f.adapters),
      f.av1_hardware_encoder ? "Some(" + quoted(*f.av1_hardware_encoder) + ")" : "None",
      quoted(f.encoder));
}

std::string error_text(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e))
    return error->joined();
  return e.what();
}

uint32_t scaled_side(uint32_t side, double scale) {
  const double scaled = std::trunc(side * scale);
  uint32_t v = scaled <= 0                 ? 0
               : scaled >= 4'294'967'295.0 ? std::numeric_limits<uint32_t>::max()
                                           : static_cast<uint32_t>(scaled);
  v &= ~uint32_t{1};
  return v < 3 ? 2 : v;
}

double to_ms(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const double seconds = static_cast<double>(ns / 1'000'000'000);
  const double nanos = static_cast<double>(ns % 1'000'000'000);
  return (seconds + nanos / 1e9) * 1000.0;
}

std::chrono::nanoseconds wall_now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

}  // namespace

std::chrono::nanoseconds pause_while_sessions_run(std::stop_token stop) {
  if (active_session_count() == 0)
    return {};
  KLOG_DEBUG(kTarget, "the codec measurement waits while a session runs");
  const auto waited = wait_while_sessions_active(stop);
  KLOG_DEBUG(
      kTarget, "the codec measurement goes on",
      {"waited_ms",
       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())});
  return std::chrono::duration_cast<std::chrono::nanoseconds>(waited);
}

namespace {

std::optional<CodecDecision> stored_decision(const state::CodecStored& s) {
  if (!state::is_usable(s))
    return std::nullopt;
  if (s.decision == state::kDecisionVp9)
    return Vp9MeasuredDecision{*s.measurement};
  if (s.decision == state::kDecisionAv1Software)
    return Av1SoftwareDecision{*s.measurement};
  return Av1HardwareDecision{*s.hardware_encoder};
}

CodecDecision measure_in_software(const Fingerprint& fingerprint, const CodecTrials& trials) {
  const auto [width, height] = measurement_size(largest_monitor_size());
  const char* why = fingerprint.av1_hardware_encoder ? "the AV1 hardware encoder failed"
                                                     : "no AV1 hardware encoder";
  KLOG_INFO(kTarget, fmt::format("{}: measuring AV1 in software at {}x{}", why, width, height),
            {"cpu", fingerprint.cpu}, {"cores", std::to_string(fingerprint.logical_cores)},
            {"adapters", adapters_text(fingerprint.adapters)});
  std::vector<Measurement> rounds;
  try {
    for (int r = 1; r <= kMeasurementRounds; ++r) {
      if (trials.pause)
        (void)trials.pause();
      rounds.push_back(trials.round(r, width, height));
    }
  } catch (const std::exception& e) {
    return Vp9UnmeasuredDecision{error_text(e)};
  }
  const Measurement* best = &rounds.front();
  for (const Measurement& m : rounds) {
    if (m.median_ms < best->median_ms || (std::isnan(best->median_ms) && !std::isnan(m.median_ms)))
      best = &m;
  }
  if (best->median_ms <= kAv1SoftwareLimitMs)
    return Av1SoftwareDecision{*best};
  return Vp9MeasuredDecision{*best};
}

}  // namespace

std::string codec_choice_reason(const CodecDecision& decision) {
  struct Reason {
    std::string operator()(const Av1HardwareDecision& d) const {
      return "AV1 by hardware: " + d.name;
    }
    std::string operator()(const Av1SoftwareDecision& d) const {
      return "AV1 in software: measured " + measurement_text(d.measurement);
    }
    std::string operator()(const Vp9MeasuredDecision& d) const {
      return "VP9: AV1 in software too slow: " + measurement_text(d.measurement);
    }
    std::string operator()(const Vp9UnmeasuredDecision& d) const {
      return "VP9: AV1 in software could not be measured: " + d.error;
    }
  };
  return std::visit(Reason{}, decision);
}

std::pair<uint32_t, uint32_t> measurement_size(
    std::optional<std::pair<uint32_t, uint32_t>> monitor) {
  const auto [w, h] = monitor.value_or(std::pair<uint32_t, uint32_t>{1920, 1080});
  const uint64_t area = uint64_t{w} * h;
  const double scale =
      area > kMeasurementArea
          ? std::sqrt(static_cast<double>(kMeasurementArea) / static_cast<double>(area))
          : 1.0;
  return {scaled_side(w, scale), scaled_side(h, scale)};
}

void hardware_trial(const std::vector<SampleFrame>& frames,
                    const HardwareAv1Opener& open_hardware) {
  if (frames.empty())
    throw Error("no frames to try");
  auto picture = [&](size_t i) {
    return CapturedFrame{frames[i].bgra, frames[i].width, frames[i].height, 0};
  };
  auto encoder = open_hardware(frames[0].width, frames[0].height, kTrialBitrate);
  for (size_t i = 0; i < frames.size(); ++i) {
    const EncoderOutput out = av1_mf_encode(*encoder, picture(i), false, kFrameDurationUs);
    if (out.bytes.empty())
      throw Error::format("frame {} came out empty", i);
    if (i == 0 && !out.keyframe)
      throw Error("the first frame is not a keyframe");
  }
  if (!av1_mf_encode(*encoder, picture(0), true, kFrameDurationUs).keyframe)
    throw Error("a requested keyframe did not come");
}

Measurement time_encodes(const std::function<void(uint64_t)>& encode,
                         const std::function<std::chrono::nanoseconds()>& now,
                         std::chrono::nanoseconds length,
                         const std::function<std::chrono::nanoseconds()>& pause) {
  std::vector<std::chrono::nanoseconds> times;
  auto start = now();
  for (uint64_t i = 0;; ++i) {
    if (now() - start >= length && times.size() > 1)
      break;
    // A pause between two encodes is no part of the round's length.
    if (pause)
      start += pause();
    const auto before = now();
    encode(i);
    times.push_back(now() - before);
  }
  Measurement m;
  m.frames = times.size();
  m.keyframe_ms = to_ms(times.front());
  std::vector<double> later;
  for (size_t i = 1; i < times.size(); ++i)
    later.push_back(to_ms(times[i]));
  std::sort(later.begin(), later.end());
  m.median_ms = later[later.size() / 2];
  return m;
}

Measurement measurement_round(int round, uint32_t width, uint32_t height, std::stop_token stop) {
  const auto stopped = [&] {
    if (stop.stop_requested())
      throw Error("the measurement was stopped");
  };
  stopped();
  const uint32_t threads = aom_thread_count(width, height);
  AomEncoder encoder = open_aom_encoder(width, height, kMeasurementBitrate, threads);
  std::vector<AomImage> images;
  for (const SampleFrame& f : make_sample_frames(width, height, kRoundPictures)) {
    stopped();
    images.push_back(sample_frame_to_i420(f));
  }
  const auto made = wall_now();
  Measurement m = time_encodes(
      [&](uint64_t i) {
        stopped();
        aom_encode_image(encoder, images[i % images.size()].get(), false, kFrameDurationUs);
      },
      &wall_now, kRoundLength, [&] { return pause_while_sessions_run(stop); });
  m.width = width;
  m.height = height;
  m.threads = threads;
  KLOG_DEBUG(kTarget, fmt::format("measured {} frames in {:.1f} s", m.frames,
                                  to_ms(wall_now() - made) / 1000.0));
  KLOG_DEBUG(kTarget, "AV1 measurement round", {"round", std::to_string(round)},
             {"median_ms", fmt::format("{}", m.median_ms)});
  return m;
}

namespace {

// The hardware encoder's trial when there is one, else (or when it fails) the rounds in software.
CodecDecision measure_new_decision(const Fingerprint& fingerprint, const CodecTrials& trials) {
  std::optional<CodecDecision> decision;
  if (const auto& name = fingerprint.av1_hardware_encoder) {
    KLOG_INFO(kTarget, fmt::format("trying the hardware AV1 encoder: {}", *name));
    try {
      hardware_trial(
          make_sample_frames(trials.trial_size.first, trials.trial_size.second, kTrialPictures),
          trials.open_hardware);
      decision = Av1HardwareDecision{*name};
    } catch (const std::exception& e) {
      KLOG_WARN(kTarget, fmt::format("the hardware AV1 encoder ({}) did not work: {}. Measuring "
                                     "AV1 in software instead",
                                     *name, error_text(e)));
    }
  }
  if (!decision)
    decision = measure_in_software(fingerprint, trials);
  KLOG_INFO(kTarget, codec_choice_reason(*decision));
  return *decision;
}

}  // namespace

CodecDecision decide_video_codec(const std::optional<std::filesystem::path>& path,
                                 const Fingerprint& fingerprint,
                                 bool force,
                                 const CodecTrials& trials) {
  if (path && !force) {
    if (auto stored = state::read_codec_choice(*path)) {
      if (auto decision = stored_decision(*stored)) {
        if (stored->fingerprint == fingerprint) {
          KLOG_INFO(kTarget, fmt::format("{} (decided before, {}; same hardware)",
                                         codec_choice_reason(*decision), path->string()));
          return *decision;
        }
        KLOG_INFO(kTarget, fmt::format("the hardware changed since the codec was decided (was "
                                       "{}, now {}): measuring again",
                                       fingerprint_text(stored->fingerprint),
                                       fingerprint_text(fingerprint)));
      }
    }
  }

  CodecDecision decision = measure_new_decision(fingerprint, trials);
  if (path)
    (void)write_codec_choice(*path, fingerprint, decision);
  return decision;
}

CodecDecision measure_codec_choice(const std::filesystem::path& path,
                                   const Fingerprint& fingerprint,
                                   const CodecTrials& trials) {
  CodecDecision decision = measure_new_decision(fingerprint, trials);
  if (auto warning = write_codec_choice(path, fingerprint, decision))
    throw Error(std::move(*warning));
  return decision;
}

std::optional<std::string> write_codec_choice(const std::filesystem::path& path,
                                              const Fingerprint& fingerprint,
                                              const CodecDecision& decision) {
  state::CodecStored s;
  s.fingerprint = fingerprint;
  if (const auto* hw = std::get_if<Av1HardwareDecision>(&decision)) {
    s.decision = state::kDecisionAv1Hardware;
    s.hardware_encoder = hw->name;
  } else if (const auto* sw = std::get_if<Av1SoftwareDecision>(&decision)) {
    s.decision = state::kDecisionAv1Software;
    s.measurement = sw->measurement;
  } else if (const auto* vp9 = std::get_if<Vp9MeasuredDecision>(&decision)) {
    s.decision = state::kDecisionVp9;
    s.measurement = vp9->measurement;
  } else {
    return std::nullopt;  // a failed measurement is measured again at the next start
  }
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
      platform::clock().system_now().time_since_epoch());
  s.decided_at = since_epoch.count() > 0 ? static_cast<uint64_t>(since_epoch.count()) : 0;
  return state::write_codec_choice_file(path, s);
}

Av1Fit av1_software_fits_session(const CodecDecision& decision, std::optional<uint64_t> pixels) {
  if (std::holds_alternative<Av1HardwareDecision>(decision))
    return {true, true};
  const auto* sw = std::get_if<Av1SoftwareDecision>(&decision);
  if (!sw)
    return {false, false};
  const Measurement& m = sw->measurement;
  const uint64_t area = uint64_t{m.width} * m.height;
  if (pixels && area > 0 && *pixels > area) {
    const double estimate = static_cast<double>(*pixels) * m.median_ms / static_cast<double>(area);
    if (estimate > kAv1SoftwareLimitMs) {
      KLOG_INFO(kTarget,
                fmt::format("VP9 for this session: a {}-pixel picture would take about {:.1f} "
                            "ms/frame in AV1 software (measured {:.1f} ms at {}x{}; limit 16 ms)",
                            *pixels, estimate, m.median_ms, m.width, m.height));
      return {false, false};
    }
  }
  return {true, false};
}

std::string_view video_codec_label(const VideoCodec& codec) {
  if (const auto* av1 = std::get_if<VideoCodec::Av1>(&codec.kind))
    return av1->hardware ? "AV1 (hardware)" : "AV1";
  const auto& vp9 = std::get<VideoCodec::Vp9>(codec.kind);
  if (vp9.lossless)
    return "VP9 lossless";
  return vp9.chroma == ChromaFormat::I444 ? "VP9 4:4:4" : "VP9";
}

const CodecDecision& CodecDecisionCell::get_or_decide(
    const std::function<CodecDecision()>& decide) {
  if (const CodecDecision* d = peek())
    return *d;
  std::lock_guard lock(deciding_);
  if (const CodecDecision* d = peek())
    return *d;
  value_.emplace(decide());
  published_.store(&*value_, std::memory_order_release);
  return *value_;
}

std::shared_ptr<CodecDecisionCell> codec_decision_cell() {
  static const auto cell = std::make_shared<CodecDecisionCell>();
  return cell;
}

void codec_choice_thread(std::shared_ptr<CodecDecisionCell> cell,
                         std::filesystem::path path,
                         std::stop_token stop) {
  CodecTrials trials;
  trials.round = [stop](int round, uint32_t width, uint32_t height) {
    return measurement_round(round, width, height, stop);
  };
  trials.pause = [stop] { return pause_while_sessions_run(stop); };
  cell->get_or_decide(
      [&] { return decide_video_codec(path, machine_fingerprint(), false, trials); });
}

void start_codec_choice_thread(const std::filesystem::path& path) {
  try {
    // The process's end waits for a measurement under way.
    runtime::start_process_thread([cell = codec_decision_cell(), path](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "codec-choice");
      // The measurement and its encoder's workers (which take this thread's priority) run only
      // on processors nothing else wants, so that they never slow a session.
      if (auto lowered = platform::lower_current_thread_to_idle(); !lowered)
        KLOG_WARN(kTarget, fmt::format("the codec decision runs at normal priority: {}",
                                       lowered.error().text));
      codec_choice_thread(cell, path, std::move(stop));
    });
  } catch (const std::system_error& e) {
    KLOG_WARN(kTarget, fmt::format("could not start the codec decision: {}", e.what()));
  }
}

}  // namespace kestrovan::media
