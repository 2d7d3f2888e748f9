// The codec decision, once per machine: the graphics card's AV1 encoder when it passes a short
// trial, else AV1 in software when a timed libaom test shows this PC encodes a full-HD-sized
// screen picture within 16 ms, else VP9. The decision is kept in codec-choice.json with the
// machine's fingerprint and reused while the fingerprint stays the same.
//
// The run mode decides on a thread of its own ("codec-choice") into the process-wide decision
// cell, which sessions read without waiting; codec-check measures again and prints the result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "media/av1_choice.h"
#include "media/machine_fingerprint.h"
#include "media/pipeline.h"
#include "media/sample_frames.h"
#include "state/codec_choice_file.h"

namespace kestrovan::media {

inline constexpr const char* kCodecChoiceLogTarget = "kestrovan_streamer::encoder::av1_choice";
// The slowest median encode time at which AV1 in software is chosen.
inline constexpr double kAv1SoftwareLimitMs = 16.0;
// The measurement's picture area is capped at full HD.
inline constexpr uint64_t kMeasurementArea = 1920ull * 1080;
inline constexpr uint32_t kMeasurementBitrate = 4'000'000;
inline constexpr std::chrono::milliseconds kRoundLength{600};
inline constexpr int kMeasurementRounds = 3;
inline constexpr uint32_t kRoundPictures = 8;
inline constexpr uint32_t kTrialWidth = 1280, kTrialHeight = 720, kTrialPictures = 4;
inline constexpr uint32_t kTrialBitrate = 2'000'000;
inline constexpr uint64_t kFrameDurationUs = 33'333;

using state::Measurement;

struct Av1HardwareDecision {
  std::string name;
  bool operator==(const Av1HardwareDecision&) const = default;
};
struct Av1SoftwareDecision {
  Measurement measurement;
  bool operator==(const Av1SoftwareDecision&) const = default;
};
// AV1 in software too slow.
struct Vp9MeasuredDecision {
  Measurement measurement;
  bool operator==(const Vp9MeasuredDecision&) const = default;
};
// The measurement failed; never stored.
struct Vp9UnmeasuredDecision {
  std::string error;
  bool operator==(const Vp9UnmeasuredDecision&) const = default;
};
using CodecDecision = std::
    variant<Av1HardwareDecision, Av1SoftwareDecision, Vp9MeasuredDecision, Vp9UnmeasuredDecision>;

// The one-line text of a decision.
std::string codec_choice_reason(const CodecDecision& decision);

// The picture size to measure at: the largest monitor (else 1920 x 1080) scaled down to at most
// 1920 x 1080 pixels in area, each side even and at least 2.
std::pair<uint32_t, uint32_t> measurement_size(
    std::optional<std::pair<uint32_t, uint32_t>> monitor);

// The hardware trial: opens the encoder at the first picture's size with 2,000,000 bit/s, encodes
// every picture, then the first again with a keyframe request. Throws Error: "no frames to try",
// "frame {} came out empty", "the first frame is not a keyframe", "a requested keyframe did not
// come", or the encoder's own.
void hardware_trial(const std::vector<SampleFrame>& frames, const HardwareAv1Opener& open_hardware);

// The timing of one round: encodes pictures 0, 1, 2 ... until at least `length` has passed and
// more than one has been timed. `encode(i)` encodes picture i; `now` is the clock read around
// each call. `frames` and the times come from the calls; width, height and threads are left 0.
// `pause`, when given, runs before each encode and says how long it waited; that time is not
// part of the round's length.
Measurement time_encodes(const std::function<void(uint64_t)>& encode,
                         const std::function<std::chrono::nanoseconds()>& now,
                         std::chrono::nanoseconds length = kRoundLength,
                         const std::function<std::chrono::nanoseconds()>& pause = {});

// The measurement's step aside: waits while any session of this process starts or streams
// (media/session_activity.h), or until `stop` is requested; how long it waited.
std::chrono::nanoseconds pause_while_sessions_run(std::stop_token stop = {});

// One real measurement round with libaom at that size, stepping aside between its encodes while
// a session runs. Throws the encoder's Error, and an Error "the measurement was stopped" once
// `stop` is requested (checked between pictures).
Measurement measurement_round(int round,
                              uint32_t width,
                              uint32_t height,
                              std::stop_token stop = {});

// What the decision runs; tests give their own (and a smaller trial picture).
struct CodecTrials {
  HardwareAv1Opener open_hardware = av1_mf_open;
  std::function<Measurement(int round, uint32_t width, uint32_t height)> round =
      [](int round, uint32_t width, uint32_t height) {
        return measurement_round(round, width, height);
      };
  std::pair<uint32_t, uint32_t> trial_size{kTrialWidth, kTrialHeight};
  // Runs before each round (and the real round runs it before each encode).
  std::function<std::chrono::nanoseconds()> pause = [] { return pause_while_sessions_run(); };
};

// Reuses the stored decision of `path` for an equal fingerprint unless `force`; otherwise runs the
// trial and the three rounds and stores the result in `path` (none: nothing is read or written).
// Never fails: a failed measurement is Vp9UnmeasuredDecision.
CodecDecision decide_video_codec(const std::optional<std::filesystem::path>& path,
                                 const Fingerprint& fingerprint,
                                 bool force,
                                 const CodecTrials& trials = {});

// A new measurement for `path` (what codec-check asks for): the decision, stored in `path`. A
// decision that could not be kept is the error of the warning "could not keep the codec decision
// in {}: {}"; a failed measurement (Vp9UnmeasuredDecision) is never stored and is no error.
CodecDecision measure_codec_choice(const std::filesystem::path& path,
                                   const Fingerprint& fingerprint,
                                   const CodecTrials& trials = {});

// Stores a decision with its fingerprint and the time (not Vp9UnmeasuredDecision); a failure is
// only the warning "could not keep the codec decision in {}: {}", whose text it returns.
std::optional<std::string> write_codec_choice(const std::filesystem::path& path,
                                              const Fingerprint& fingerprint,
                                              const CodecDecision& decision);

// Whether a session of `pixels` (when known) may use AV1, and whether that AV1 is the hardware
// encoder.
struct Av1Fit {
  bool av1 = false;
  bool hardware = false;
  bool operator==(const Av1Fit&) const = default;
};
Av1Fit av1_software_fits_session(const CodecDecision& decision, std::optional<uint64_t> pixels);

// "AV1 (hardware)", "AV1", "VP9 lossless", "VP9 4:4:4", "VP9".
std::string_view video_codec_label(const VideoCodec& codec);

// A once-only slot: the first caller of get_or_decide() that finds it empty decides while later
// callers wait for it; peek() never waits.
class CodecDecisionCell {
 public:
  const CodecDecision* peek() const { return published_.load(std::memory_order_acquire); }
  const CodecDecision& get_or_decide(const std::function<CodecDecision()>& decide);

 private:
  std::mutex deciding_;
  std::optional<CodecDecision> value_;  // written once, under deciding_, before publishing
  std::atomic<const CodecDecision*> published_{nullptr};
};

// The process's cell, shared with the thread that fills it.
std::shared_ptr<CodecDecisionCell> codec_decision_cell();

// The body of the "codec-choice" thread: fills the cell (unless filled) with the stored or a new
// decision for `path` and this machine; a measurement cut short by `stop` decides VP9 unmeasured
// (kept nowhere, so the next start measures again).
void codec_choice_thread(std::shared_ptr<CodecDecisionCell> cell,
                         std::filesystem::path path,
                         std::stop_token stop = {});

// Starts the "codec-choice" thread (joined at the process's end) on the process's cell; a thread
// that cannot start leaves the cell empty (sessions keep VP9) and logs a warning.
void start_codec_choice_thread(const std::filesystem::path& path);

}  // namespace kestrovan::media
