#include "media/codec_choice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "base/error.h"
#include "base/testing/recorded_log_test_support.h"
#include "media/session_activity.h"
#include "media/testing/encoder_test_support.h"
#include "media/testing/hw_av1_test_support.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::HardwareMachine;
using testing_support::sim_encoder;

Fingerprint fingerprint(std::optional<std::string> hardware = std::nullopt) {
  return {"Test CPU",
          8,
          {{0x1234, 0x1111, "Simulated display adapter"}},
          std::move(hardware),
          "libaom 3.6.0 / measurement 2"};
}

Measurement measured(double median_ms, uint32_t width = 1920, uint32_t height = 1080) {
  return {width, height, 4, median_ms, 30.5, 20};
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rounds that give the medians asked for (a NaN included) or fail, and count their calls.
struct ScriptedRounds {
  std::vector<std::optional<double>> medians;  // none: the round fails
  int calls = 0;
  CodecTrials trials() {
    CodecTrials t;
    t.round = [this](int round, uint32_t w, uint32_t h) {
      EXPECT_EQ(round, calls + 1);
      const auto median = medians.at(static_cast<size_t>(calls++));
      if (!median)
        throw Error("aom_codec_encode failed: Out of memory").with_context("round");
      return measured(*median, w, h);
    };
    t.open_hardware = [](uint32_t, uint32_t, uint32_t) -> std::unique_ptr<MfAv1Encoder> {
      throw Error("no hardware AV1 encoder MFT");
    };
    return t;
  }
};

TEST(CodecChoice, MeasurementSize) {
  using Size = std::pair<uint32_t, uint32_t>;
  struct Case {
    std::optional<Size> monitor;
    Size size;
  };
  const Case cases[] = {
      {Size{3840, 2160}, {1920, 1080}},
      {Size{2560, 1440}, {1920, 1080}},
      {Size{2560, 1600}, {1820, 1138}},
      {Size{3440, 1440}, {2224, 930}},
      {Size{1366, 768}, {1366, 768}},
      {Size{1920, 1080}, {1920, 1080}},
      {Size{1365, 767}, {1364, 766}},
      {Size{1, 1}, {2, 2}},
      {Size{3, 2}, {2, 2}},
      {std::nullopt, {1920, 1080}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(measurement_size(c.monitor), c.size) << testing::PrintToString(c.monitor);
}

TEST(CodecChoice, RoundTimingAndMedian) {
  struct Case {
    std::vector<int> encode_ms;  // how long each encode takes
    uint64_t frames;
    double keyframe_ms, median_ms;
  };
  const Case cases[] = {
      // Five timed: the third-smallest of the four later times.
      {{100, 150, 90, 120, 300}, 5, 100, 150},
      // Two timed: the second time, even though the first alone passed 600 ms.
      {{700, 20}, 2, 700, 20},
      // Four later times (an even count): the upper of the two middle ones.
      {{10, 160, 170, 150, 140}, 5, 10, 160},
  };
  // A pause of 2 s before each encode (a session running) changes neither the round's pictures
  // nor their times.
  for (const bool paused : {false, true}) {
    for (const Case& c : cases) {
      std::chrono::nanoseconds clock{5'000'000'000};
      size_t called = 0;
      int pauses = 0;
      const Measurement m = time_encodes(
          [&](uint64_t i) {
            EXPECT_EQ(i, called);
            clock += std::chrono::milliseconds(c.encode_ms.at(called++));
          },
          [&] { return clock; }, kRoundLength,
          [&]() -> std::chrono::nanoseconds {
            if (!paused)
              return {};
            ++pauses;
            clock += 2s;
            return 2s;
          });
      EXPECT_EQ(m.frames, c.frames);
      EXPECT_EQ(called, c.frames);
      EXPECT_EQ(pauses, paused ? static_cast<int>(c.frames) : 0);
      EXPECT_DOUBLE_EQ(m.keyframe_ms, c.keyframe_ms);
      EXPECT_DOUBLE_EQ(m.median_ms, c.median_ms);
    }
  }
}

TEST(CodecChoice, DecisionFromTheBestRound) {
  struct Case {
    std::vector<std::optional<double>> medians;
    CodecDecision decision;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{20.0, 16.0, 17.0}, Av1SoftwareDecision{measured(16.0)}},
      {{16.01, 30.0, 16.5}, Vp9MeasuredDecision{measured(16.01)}},
      {{nan, nan, nan}, Vp9MeasuredDecision{measured(nan)}},
      {{nan, 12.0, 14.0}, Av1SoftwareDecision{measured(12.0)}},
      {{10.0, std::nullopt, 5.0},
       Vp9UnmeasuredDecision{"round: aom_codec_encode failed: Out of memory"}},
  };
  HardwareMachine machine(std::nullopt);
  for (const Case& c : cases) {
    ScriptedRounds rounds{c.medians};
    const CodecDecision d = decide_video_codec(std::nullopt, fingerprint(), false, rounds.trials());
    EXPECT_EQ(codec_choice_reason(d), codec_choice_reason(c.decision));
    // Always all three rounds, unless one fails.
    EXPECT_EQ(rounds.calls, std::holds_alternative<Vp9UnmeasuredDecision>(d) ? 2 : 3);
  }
}

TEST(CodecChoice, ReasonTexts) {
  EXPECT_EQ(codec_choice_reason(Av1HardwareDecision{"Kestrovan Sim AV1 (VEN_1234)"}),
            "AV1 by hardware: Kestrovan Sim AV1 (VEN_1234)");
  EXPECT_EQ(codec_choice_reason(Av1SoftwareDecision{{1920, 1080, 4, 12.25, 40.04, 31}}),
            "AV1 in software: measured 12.2 ms/frame (1920x1080, 4 thread(s), 31 frames, "
            "keyframe 40.0 ms; limit 16 ms)");
  EXPECT_EQ(codec_choice_reason(Vp9MeasuredDecision{{1820, 1138, 1, 16.06, 99.96, 2}}),
            "VP9: AV1 in software too slow: 16.1 ms/frame (1820x1138, 1 thread(s), 2 frames, "
            "keyframe 100.0 ms; limit 16 ms)");
  EXPECT_EQ(codec_choice_reason(Vp9UnmeasuredDecision{"aom_img_alloc failed for 2x2"}),
            "VP9: AV1 in software could not be measured: aom_img_alloc failed for 2x2");
}

class StoredDecision : public ::testing::Test {
 protected:
  HardwareMachine machine_{std::nullopt};
  fs::path path_ = machine_.machine().root() / "codec-choice.json";

  void store(const Fingerprint& f, const CodecDecision& d) { write_codec_choice(path_, f, d); }
  CodecDecision decide(ScriptedRounds& rounds, bool force = false) {
    return decide_video_codec(path_, fingerprint(), force, rounds.trials());
  }
};

// A new measurement always measures; a decision it cannot keep is its error, while the decide of
// a start warns and goes on.
TEST_F(StoredDecision, ANewMeasurementFailsWhenItCannotKeepTheDecision) {
  store(fingerprint(), Vp9MeasuredDecision{measured(25.0)});
  ScriptedRounds rounds{{9.0, 8.0, 10.0}};
  EXPECT_EQ(measure_codec_choice(path_, fingerprint(), rounds.trials()),
            CodecDecision(Av1SoftwareDecision{measured(8.0)}));
  EXPECT_EQ(rounds.calls, 3);
  EXPECT_NE(slurp(path_).find("\"av1-software\""), std::string::npos);

  const fs::path nowhere = machine_.machine().root() / "no-folder" / "codec-choice.json";
  ScriptedRounds again{{9.0, 8.0, 10.0}};
  try {
    (void)measure_codec_choice(nowhere, fingerprint(), again.trials());
    ADD_FAILURE() << "kept nowhere, yet no error";
  } catch (const Error& e) {
    EXPECT_TRUE(
        e.joined().starts_with("could not keep the codec decision in " + nowhere.string() + ": "))
        << e.joined();
  }
  ScriptedRounds at_start{{9.0, 8.0, 10.0}};
  EXPECT_EQ(decide_video_codec(nowhere, fingerprint(), true, at_start.trials()),
            CodecDecision(Av1SoftwareDecision{measured(8.0)}));
  // A failed measurement is not kept, and is no error.
  ScriptedRounds failing{{10.0, std::nullopt}};
  EXPECT_TRUE(std::holds_alternative<Vp9UnmeasuredDecision>(
      measure_codec_choice(nowhere, fingerprint(), failing.trials())));
}

// While a session runs the measurement waits before its rounds (and between a real round's
// encodes): the cell stays empty, so a session starting meanwhile reads no decision and takes
// the default codec without waiting; once the session has gone the measurement finishes and
// is stored.
TEST_F(StoredDecision, TheMeasurementWaitsWhileASessionRunsThenFinishesAndIsStored) {
  std::optional<SessionActivityMark> session;
  session.emplace();
  EXPECT_EQ(active_session_count(), 1u);
  {
    // Copies count, moved-from marks do not.
    SessionActivityMark copy = *session;
    EXPECT_EQ(active_session_count(), 2u);
    SessionActivityMark moved = std::move(copy);
    EXPECT_EQ(active_session_count(), 2u);
    moved = SessionActivityMark(std::move(moved));
    EXPECT_EQ(active_session_count(), 2u);
  }
  EXPECT_EQ(active_session_count(), 1u);

  ScriptedRounds rounds{{9.0, 8.0, 10.0}};
  CodecDecisionCell cell;
  std::thread deciding([&] { cell.get_or_decide([&] { return decide(rounds); }); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cell.peek(), nullptr);
  EXPECT_FALSE(fs::exists(path_));
  session.reset();
  deciding.join();
  EXPECT_EQ(rounds.calls, 3);
  ASSERT_NE(cell.peek(), nullptr);
  EXPECT_EQ(*cell.peek(), CodecDecision(Av1SoftwareDecision{measured(8.0)}));
  EXPECT_NE(slurp(path_).find("\"av1-software\""), std::string::npos);
  EXPECT_EQ(pause_while_sessions_run(), 0ns);
}

TEST_F(StoredDecision, ReusedForTheSameHardwareOnly) {
  RecordedLog sink;
  store(fingerprint(), Vp9MeasuredDecision{measured(25.0)});
  const std::string kept = slurp(path_);
  ScriptedRounds none{{}};
  EXPECT_EQ(decide(none), CodecDecision(Vp9MeasuredDecision{measured(25.0)}));
  EXPECT_EQ(none.calls, 0);
  EXPECT_EQ(slurp(path_), kept);
  EXPECT_EQ(sink.count_containing(
                log::Level::Info,
                "VP9: AV1 in software too slow: 25.0 ms/frame (1920x1080, 4 thread(s), 20 "
                "frames, keyframe 30.5 ms; limit 16 ms) (decided before, " +
                    path_.string() + "; same hardware)"),
            1u);

  // Forced: measured again and written over.
  ScriptedRounds forced{{9.0, 8.0, 10.0}};
  EXPECT_EQ(decide(forced, true), CodecDecision(Av1SoftwareDecision{measured(8.0)}));
  EXPECT_EQ(forced.calls, 3);
  EXPECT_NE(slurp(path_).find("\"av1-software\""), std::string::npos);

  // Other hardware: told, measured again.
  Fingerprint other = fingerprint();
  other.logical_cores = 2;
  store(other, Av1SoftwareDecision{measured(8.0)});
  ScriptedRounds again{{30.0, 31.0, 32.0}};
  EXPECT_EQ(decide(again), CodecDecision(Vp9MeasuredDecision{measured(30.0)}));
  const auto lines = sink.lines();
  const auto changed = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.message.starts_with("the hardware changed since the codec was decided (was ");
  });
  ASSERT_NE(changed, lines.end());
  EXPECT_EQ(changed->target, kCodecChoiceLogTarget);
  EXPECT_NE(changed->message.find("logical_cores: 2,"), std::string::npos) << changed->message;
  EXPECT_NE(changed->message.find("now Fingerprint { cpu: \"Test CPU\", logical_cores: 8,"),
            std::string::npos)
      << changed->message;
  EXPECT_TRUE(changed->message.ends_with("): measuring again"));
}

TEST_F(StoredDecision, UnusableOrUnreadableFilesAreMeasuredAgain) {
  store(fingerprint(), Vp9MeasuredDecision{measured(25.0)});
  const std::string good = slurp(path_);
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  const std::string decided_at = good.substr(good.find("\"decided_at\""));
  struct Case {
    std::string text;
    bool warned;
  };
  const Case cases[] = {
      // A decision that needs a measurement without one; a hardware decision without a name.
      {edited("\"measurement\": {", "\"measurement\": null, \"x\": {"), false},
      {edited("\"decision\": \"vp9\"", "\"decision\": \"av1-hardware\""), false},
      // Not a file of this program's.
      {edited("\"decision\": \"vp9\"", "\"decision\": \"vp9\", \"decision\": \"vp9\""), true},
      {edited(decided_at, "\"decided_at\": -1\n}"), true},
      {good + " x", true},
      {"", true},
  };
  for (const Case& c : cases) {
    RecordedLog sink;
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.text;
    ScriptedRounds rounds{{12.0, 12.0, 12.0}};
    EXPECT_EQ(decide(rounds), CodecDecision(Av1SoftwareDecision{measured(12.0)})) << c.text;
    EXPECT_EQ(sink.count_containing(log::Level::Warn, path_.string() + " is unreadable ("),
              c.warned ? 1 : 0)
        << c.text;
    EXPECT_EQ(sink.count_containing(log::Level::Warn, "): measuring again"), c.warned ? 1 : 0);
  }

  // An unknown key is read past.
  std::ofstream(path_, std::ios::binary | std::ios::trunc)
      << edited("\"decision\": \"vp9\"", "\"later\": [1, {}], \"decision\": \"vp9\"");
  ScriptedRounds none{{}};
  EXPECT_EQ(decide(none), CodecDecision(Vp9MeasuredDecision{measured(25.0)}));
}

TEST_F(StoredDecision, AFailedMeasurementKeepsTheFile) {
  store(fingerprint(), Vp9MeasuredDecision{measured(25.0)});
  const std::string kept = slurp(path_);
  ScriptedRounds failing{{10.0, std::nullopt}};
  EXPECT_TRUE(std::holds_alternative<Vp9UnmeasuredDecision>(decide(failing, true)));
  EXPECT_EQ(slurp(path_), kept);
}

TEST_F(StoredDecision, FileFormat) {
  store(fingerprint("Kestrovan Sim AV1 (VEN_1234)"),
        Av1HardwareDecision{"Kestrovan Sim AV1 (VEN_1234)"});
  const std::string text = slurp(path_);
  const auto decided = json::parse(text).at("decided_at").get<uint64_t>();
  EXPECT_NEAR(static_cast<double>(decided),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              60.0);
  EXPECT_EQ(text,
            "{\n  \"fingerprint\": {\n    \"cpu\": \"Test CPU\",\n    \"logical_cores\": 8,\n"
            "    \"adapters\": [\n      {\n        \"vendor_id\": 4660,\n        \"device_id\": "
            "4369,\n        \"description\": \"Simulated display adapter\"\n      }\n    ],\n"
            "    \"av1_hardware_encoder\": \"Kestrovan Sim AV1 (VEN_1234)\",\n"
            "    \"encoder\": \"libaom 3.6.0 / measurement 2\"\n  },\n"
            "  \"decision\": \"av1-hardware\",\n"
            "  \"hardware_encoder\": \"Kestrovan Sim AV1 (VEN_1234)\",\n"
            "  \"measurement\": null,\n  \"decided_at\": " +
                std::to_string(decided) + "\n}");
  // The shortest text that reads back to the same double.
  store(fingerprint(), Av1SoftwareDecision{{2, 2, 1, 0.1 + 0.2, 1e-7, 2}});
  EXPECT_NE(slurp(path_).find("\"median_ms\": 0.30000000000000004,\n    \"keyframe_ms\": 1e-7"),
            std::string::npos)
      << slurp(path_);
  // Nothing is kept of a failed measurement, and no temporary file is left.
  fs::remove(path_);
  store(fingerprint(), Vp9UnmeasuredDecision{"x"});
  EXPECT_FALSE(fs::exists(path_));
  for (const auto& entry : fs::directory_iterator(path_.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(CodecChoice, HardwareTrialDecidesOrFallsBack) {
  RecordedLog sink;
  {
    HardwareMachine m(sim_encoder());
    ScriptedRounds none{{}};
    CodecTrials trials = none.trials();
    trials.open_hardware = av1_mf_open;
    trials.trial_size = {testing_support::kW, testing_support::kH};
    const auto d =
        decide_video_codec(std::nullopt, fingerprint("Sim AV1 (VEN_1234)"), false, trials);
    EXPECT_EQ(d, CodecDecision(Av1HardwareDecision{"Sim AV1 (VEN_1234)"}));
    EXPECT_EQ(none.calls, 0);
    EXPECT_EQ(sink.count_containing(log::Level::Info,
                                    "trying the hardware AV1 encoder: Sim AV1 (VEN_1234)"),
              1u);
  }
  {
    HardwareMachine m(sim_encoder({{"never_needs_input", true}}));
    ScriptedRounds rounds{{14.0, 13.0, 15.0}};
    CodecTrials trials = rounds.trials();
    trials.open_hardware = av1_mf_open;
    trials.trial_size = {testing_support::kW, testing_support::kH};
    const auto d =
        decide_video_codec(std::nullopt, fingerprint("Sim AV1 (VEN_1234)"), false, trials);
    EXPECT_EQ(d, CodecDecision(Av1SoftwareDecision{measured(13.0)}));
    EXPECT_EQ(sink.count_containing(
                  log::Level::Warn,
                  "the hardware AV1 encoder (Sim AV1 (VEN_1234)) did not work: the hardware "
                  "AV1 encoder did not ask for a frame: nothing in 200 ms. Measuring AV1 in "
                  "software instead"),
              1u);
    EXPECT_EQ(sink.count_containing(
                  log::Level::Info,
                  "the AV1 hardware encoder failed: measuring AV1 in software at 1920x1080"),
              1u);
  }
  try {
    hardware_trial({}, av1_mf_open);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "no frames to try");
  }
}

TEST(CodecChoice, ARealRoundTimesLibaom) {
  const Measurement m = measurement_round(1, 160, 96);
  EXPECT_EQ(m.width, 160u);
  EXPECT_EQ(m.height, 96u);
  EXPECT_EQ(m.threads, aom_thread_count(160, 96));
  EXPECT_GE(m.frames, 2u);
  EXPECT_GT(m.median_ms, 0.0);
  EXPECT_GT(m.keyframe_ms, 0.0);
}

TEST(CodecChoice, AStoppedRoundEndsWithoutAMeasurement) {
  std::stop_source stop;
  stop.request_stop();
  try {
    (void)measurement_round(1, 160, 96, stop.get_token());
    ADD_FAILURE() << "a stopped round measured";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "the measurement was stopped");
  }
}

TEST(CodecChoice, PerSessionCheck) {
  RecordedLog sink;
  const CodecDecision sw = Av1SoftwareDecision{measured(10.0)};
  struct Case {
    CodecDecision decision;
    std::optional<uint64_t> pixels;
    Av1Fit fit;
  };
  const Case cases[] = {
      {sw, 3840ull * 2160, {false, false}},  // about 40 ms
      {sw, 1280ull * 720, {true, false}},
      {sw, 1920ull * 1080 * 16 / 10, {true, false}},  // exactly 16 ms
      {sw, std::nullopt, {true, false}},
      {Av1SoftwareDecision{measured(50.0, 0, 0)}, 3840ull * 2160, {true, false}},
      {Av1HardwareDecision{"x"}, 3840ull * 2160, {true, true}},
      {Vp9MeasuredDecision{measured(10.0)}, 640, {false, false}},
      {Vp9UnmeasuredDecision{"x"}, std::nullopt, {false, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(av1_software_fits_session(c.decision, c.pixels), c.fit)
        << codec_choice_reason(c.decision);
  EXPECT_EQ(sink.count_containing(
                log::Level::Info,
                "VP9 for this session: a 8294400-pixel picture would take about 40.0 "
                "ms/frame in AV1 software (measured 10.0 ms at 1920x1080; limit 16 ms)"),
            1u);
}

TEST(CodecChoice, DisplayLabels) {
  EXPECT_EQ(video_codec_label(VideoCodec::Av1{true}), "AV1 (hardware)");
  EXPECT_EQ(video_codec_label(VideoCodec::Av1{false}), "AV1");
  EXPECT_EQ(video_codec_label(VideoCodec::Vp9{ChromaFormat::I444, true}), "VP9 lossless");
  EXPECT_EQ(video_codec_label(VideoCodec::Vp9{ChromaFormat::I444, false}), "VP9 4:4:4");
  EXPECT_EQ(video_codec_label(VideoCodec::Vp9{ChromaFormat::I420, false}), "VP9");
}

TEST(CodecChoice, TheCellDecidesOnceAndReadersNeverWait) {
  CodecDecisionCell cell;
  EXPECT_EQ(cell.peek(), nullptr);
  std::atomic<int> decided{0};
  std::atomic<bool> release{false};
  auto slow_decision = [&] {
    ++decided;
    while (!release)
      std::this_thread::sleep_for(1ms);
    return CodecDecision(Vp9UnmeasuredDecision{"first"});
  };
  std::vector<std::thread> deciders;
  for (int i = 0; i < 4; ++i) {
    deciders.emplace_back([&] {
      EXPECT_EQ(codec_choice_reason(cell.get_or_decide(slow_decision)),
                "VP9: AV1 in software could not be measured: first");
    });
  }
  while (decided == 0)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cell.peek(), nullptr);  // deciding: a reader sees no decision and does not wait
  release = true;
  for (auto& t : deciders)
    t.join();
  EXPECT_EQ(decided, 1);
  ASSERT_NE(cell.peek(), nullptr);
  EXPECT_EQ(cell.get_or_decide([] { return CodecDecision(Av1HardwareDecision{"later"}); }),
            *cell.peek());
}

}  // namespace
}  // namespace kestrovan::media
