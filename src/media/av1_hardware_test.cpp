#include "media/av1_hardware.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "base/error.h"
#include "base/testing/recorded_log_test_support.h"
#include "media/testing/encoder_test_support.h"
#include "media/testing/hw_av1_test_support.h"

namespace kestrovan::media {
namespace {

using namespace testing_support;
using nlohmann::json;
using platform::GpuAdapter;
using platform::Outcome;

std::string open_error(uint32_t w, uint32_t h) {
  return error_of([&] { av1_mf_open(w, h, 1'000'000); });
}

// The value of a named field of a log line; empty when it has none.
std::string field(const RecordedLine& line, std::string_view name) {
  for (const auto& [n, v] : line.fields) {
    if (n == name)
      return v;
  }
  return "";
}

std::vector<RecordedLine> lines_with(RecordedLog& sink, std::string_view needle) {
  std::vector<RecordedLine> out;
  for (auto& l : sink.lines()) {
    if (l.message.find(needle) != std::string::npos)
      out.push_back(l);
  }
  return out;
}

TEST(Av1Hardware, VendorTextChoosesTheAdapter) {
  const std::vector<GpuAdapter> adapters = {
      {.index = 0, .vendor = 0x8086, .description = "Intel"},
      {.index = 1, .vendor = 0x10de, .description = "NVIDIA"},
      {.index = 2, .vendor = 0x1002, .description = std::nullopt},  // unreadable
      {.index = 3, .vendor = 0x1234, .description = "Sim"},
  };
  struct Case {
    std::optional<std::string> text;
    std::optional<uint32_t> vendor;
    uint32_t chosen;
  } cases[] = {
      {"VEN_10DE", 0x10de, 1},
      {"VEN_10de", 0x10de, 1},
      {"VEN_+10DE", 0x10de, 1},
      {"VEN_1234", 0x1234, 3},
      {"VEN_8086", 0x8086, 0},
      {"VEN_1002", 0x1002, 0},
      {"VEN_", std::nullopt, 0},
      {"VEN_G10D", std::nullopt, 0},
      {"VEN_10DEx", std::nullopt, 0},
      {"VEN_+", std::nullopt, 0},
      {"VEN_123456789", std::nullopt, 0},
      {"ven_10DE", std::nullopt, 0},
      {"VEN", std::nullopt, 0},
      {std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto vendor = c.text ? wanted_vendor(*c.text) : std::nullopt;
    EXPECT_EQ(vendor, c.vendor) << c.text.value_or("(none)");
    const auto chosen = choose_adapter(adapters, vendor);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->index, c.chosen) << c.text.value_or("(none)");
  }
  // The first adapter whose description can be read is the fall-back; no adapter, none.
  EXPECT_EQ(choose_adapter({adapters[2], adapters[1]}, std::nullopt)->index, 1u);
  EXPECT_FALSE(choose_adapter({adapters[2]}, 0x1002));
}

TEST(Av1Hardware, FirstFrameHeaderByteTellsKeyframes) {
  struct Case {
    std::vector<uint8_t> unit;
    bool key;
  } cases[] = {
      {{0x12, 0x00, 0x32, 0x01, 0x10}, true},   // TD, OBU_FRAME 0x10: key frame, shown
      {{0x12, 0x00, 0x32, 0x01, 0x30}, false},  // 0x30: frame_type INTER
      {{0x12, 0x00, 0x1a, 0x01, 0x1f}, true},   // OBU_FRAME_HEADER
      {{0x32, 0x01, 0x80}, false},              // show_existing_frame
      {{0x32, 0x00}, false},                    // no payload byte
      {{0x12, 0x00}, false},                    // no frame at all
      {{0x10, 0x00}, false},                    // not OBUs with sizes
  };
  for (const Case& c : cases)
    EXPECT_EQ(first_frame_header_is_key(c.unit), c.key) << testing::PrintToString(c.unit);
}

TEST(Av1Hardware, OpeningFailsBeforeAndDuringTheSearch) {
  {
    HardwareMachine m(std::nullopt);
    EXPECT_EQ(open_error(kW, kH), "no hardware AV1 encoder MFT");
    EXPECT_TRUE(list_hardware_av1_mfts().empty());
  }
  {
    // An odd size fails before the search could meet the start-up failure.
    HardwareMachine m(sim_encoder({{"start_failure", "0x80004005"}}));
    EXPECT_EQ(open_error(1365, 768), "frame size must be even");
    EXPECT_EQ(open_error(1366, 767), "frame size must be even");
    EXPECT_EQ(open_error(kW, kH), "starting Media Foundation: Unspecified error (0x80004005)");
  }
}

TEST(Av1Hardware, StartFailureIsKeptForEverySearch) {
  HardwareMachine m(sim_encoder({{"start_failure", "0xC00D36B2"}}));
  RecordedLog sink;
  const std::string want =
      "starting Media Foundation: The request is invalid in the current state. (0xC00D36B2)";
  EXPECT_EQ(open_error(kW, kH), want);
  // The machine mends; this process does not start Media Foundation again.
  m.machine().write_json("desktop/encoders.json", json::array({sim_encoder()}));
  EXPECT_EQ(open_error(kW, kH), want);
  EXPECT_TRUE(list_hardware_av1_mfts().empty());
  EXPECT_EQ(sink.count_containing(log::Level::Info, "no hardware AV1 encoder: " + want), 1u);
  reset_media_foundation_startup_for_testing();
  EXPECT_EQ(list_hardware_av1_mfts(), std::vector<std::string>{"Sim AV1 (VEN_1234)"});
}

TEST(Av1Hardware, OpeningSaysHowItIsFed) {
  struct Case {
    json encoder;
    std::string name, input;
    bool warned;
  } cases[] = {
      {sim_encoder(), "Sim AV1", "NV12 textures on Simulated display adapter", false},
      {sim_encoder({{"no_texture_input", true}}), "Sim AV1", "NV12 in system memory", true},
      {sim_encoder(json::object(), false), kUnnamedAv1Mft,
       "NV12 textures on Simulated display adapter", false},
  };
  for (const Case& c : cases) {
    HardwareMachine m(c.encoder);
    RecordedLog sink;
    auto enc = av1_mf_open(kW, kH, 2'000'000);
    EXPECT_EQ(enc->name, c.name);
    EXPECT_EQ(enc->texture_input.has_value(), !c.warned);
    const auto info = lines_with(sink, "(hardware MFT), CBR, low latency");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, log::Level::Info);
    EXPECT_EQ(info[0].target, kAv1MfLogTarget);
    EXPECT_EQ(info[0].message, "AV1 encoder: " + c.name + " (hardware MFT), CBR, low latency");
    EXPECT_EQ(field(info[0], "input"), c.input);
    EXPECT_EQ(field(info[0], "width"), std::to_string(kW));
    EXPECT_EQ(field(info[0], "height"), std::to_string(kH));
    EXPECT_EQ(field(info[0], "bitrate"), "2000000");
    EXPECT_EQ(
        sink.count_containing(log::Level::Warn,
                              "Sim AV1: no D3D11 device (MFT_MESSAGE_SET_D3D_MANAGER: The Direct3D "
                              "device type is not supported. (0xC00D6D76)); giving it frames in "
                              "system memory"),
        c.warned ? 1u : 0u);
    EXPECT_FALSE(enc->encode(moving_picture(kW, kH, 0), true, kFrameUs).bytes.empty());
  }
}

TEST(Av1Hardware, RefusedCodecValuesAreLoggedAndTheEncoderStillWorks) {
  HardwareMachine m(sim_encoder({{"refuse",
                                  {"rate_control_mode", "low_latency", "b_frames", "gop_size",
                                   "mean_bitrate", "force_keyframe"}}}));
  RecordedLog sink;
  auto enc = av1_mf_open(kW, kH, 1'000'000);
  enc->set_bitrate(3'000'000);
  const EncoderOutput first = enc->encode(moving_picture(kW, kH, 0), true, kFrameUs);
  EXPECT_TRUE(first.keyframe);
  for (const char* label : {"CBR", "low latency", "no B-frames", "a long GOP", "the bitrate",
                            "a new bitrate", "a keyframe request"}) {
    EXPECT_EQ(
        sink.count_containing(log::Level::Warn, fmt::format("the hardware AV1 encoder refused {}: "
                                                            "Not implemented (0x80004001)",
                                                            label)),
        1u)
        << label;
  }
}

TEST(Av1Hardware, SimulatedEncoderGivesRealAv1WithKeyframesWhereAsked) {
  ASSERT_TRUE(have_program("aomdec")) << "aomdec (Debian aom-tools) is needed";
  constexpr int kFrames = 30, kKeyEvery = 10;
  constexpr double kPsnrFloorDb = 30.0;
  const json knob_sets[] = {
      json::object(),
      {{"no_texture_input", true}},
      {{"strip_sequence_header", true}},
      {{"no_clean_point", true}},
      {{"have_output_first", true}},
      {{"stream_changes", 1}},
  };
  for (const json& knobs : knob_sets) {
    SCOPED_TRACE(knobs.dump());
    HardwareMachine m(sim_encoder(knobs));
    RecordedLog sink;
    const auto dir = temp_folder();
    auto enc = av1_mf_open(kW, kH, 2'000'000);
    IvfWriter ivf(dir / "out.ivf", "AV01", kW, kH);
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> want;
    for (int i = 0; i < kFrames; ++i) {
      const CapturedFrame picture = moving_picture(kW, kH, static_cast<uint32_t>(i));
      const EncoderOutput out = enc->encode(picture, i % kKeyEvery == 0, kFrameUs);
      ASSERT_FALSE(out.dropped);
      EXPECT_EQ(out.keyframe, i % kKeyEvery == 0) << "frame " << i;
      ivf.write(out.bytes);
      units.push_back(out.bytes);
      const auto yuv = planar(picture, 1);
      want.insert(want.end(), yuv.begin(), yuv.end());
    }
    ivf.close();
    EXPECT_EQ(enc->sample_time, uint64_t{kFrames} * kFrameUs * 10);

    const auto keys = decoded_keyframes(units);
    for (int i = 0; i < kFrames; ++i)
      EXPECT_EQ(keys[i], i % kKeyEvery == 0) << "frame " << i;

    ASSERT_TRUE(
        run("aomdec --rawvideo -o " + (dir / "out.yuv").string() + " " + (dir / "out.ivf").string(),
            dir / "aomdec.log"));
    const auto decoded = read_file(dir / "out.yuv");
    const size_t frame_bytes = size_t{kW} * kH * 3 / 2;
    ASSERT_EQ(decoded.size(), kFrames * frame_bytes);
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_GT(psnr(decoded.data() + i * frame_bytes, want.data() + i * frame_bytes, kW * kH),
                kPsnrFloorDb)
          << "frame " << i;
    }
    EXPECT_EQ(sink.count_containing(log::Level::Info,
                                    "Sim AV1: a keyframe came without its sequence "
                                    "header; adding it"),
              knobs.contains("strip_sequence_header") ? 1u : 0u);
  }
}

// The moving picture with faint noise: detail that costs what the rate control allows.
CapturedFrame noisy_picture(std::mt19937& rng, uint32_t t) {
  CapturedFrame f = moving_picture(kW, kH, t);
  for (auto& p : f.pixels)
    p = static_cast<uint8_t>(std::min<uint32_t>(255, p + rng() % 12));
  return f;
}

TEST(Av1Hardware, NewBitrateReachesTheRunningEncoder) {
  HardwareMachine m(sim_encoder());
  std::mt19937 rng(7);
  auto enc = av1_mf_open(kW, kH, 200'000);
  uint32_t t = 0;
  auto bytes_of = [&](int frames) {
    size_t total = 0;
    for (int i = 0; i < frames; ++i)
      total += enc->encode(noisy_picture(rng, t++), false, kFrameUs).bytes.size();
    return total;
  };
  bytes_of(10);  // the first keyframe and the rate control settling
  const size_t low = bytes_of(10);
  enc->set_bitrate(4'000'000);
  bytes_of(5);
  const size_t high = bytes_of(10);
  EXPECT_GT(high, 4 * low) << "200 kbit/s: " << low << " bytes, 4 Mbit/s: " << high;
}

TEST(Av1Hardware, StuckOrBrokenEncodersFailTheCall) {
  struct Case {
    json knobs;
    int failing_call;
    std::string error;
  } cases[] = {
      {{{"never_needs_input", true}},
       0,
       "the hardware AV1 encoder did not ask for a frame: nothing in 200 ms"},
      {{{"never_outputs", true}},
       0,
       "the hardware AV1 encoder gave nothing back for a frame: nothing in 200 ms"},
      {{{"stream_changes", 2}}, 0, "the encoder kept changing its output type"},
      {{{"non_obu_output", true}}, 0, "the hardware AV1 encoder's output is not OBUs with sizes"},
      {{{"fail_status_after", 2}}, 2, "the encoder reported an error: HRESULT 0x80004005"},
      {{{"fail_status_after", 0}}, 0, "the encoder reported an error: HRESULT 0x80004005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs.dump());
    HardwareMachine m(sim_encoder(c.knobs));
    auto enc = av1_mf_open(kW, kH, 1'000'000);
    for (int i = 0; i < c.failing_call; ++i)
      EXPECT_FALSE(enc->encode(moving_picture(kW, kH, i), i == 0, kFrameUs).bytes.empty());
    platform::RealClock clock;
    const auto t0 = clock.steady_now();
    EXPECT_EQ(error_of([&] { enc->encode(moving_picture(kW, kH, 9), false, kFrameUs); }), c.error);
    if (c.error.ends_with("nothing in 200 ms")) {
      EXPECT_GT(clock.steady_now() - t0, kAv1MfWait);
    }
  }
  HardwareMachine m(sim_encoder());
  auto enc = av1_mf_open(kW, kH, 1'000'000);
  EXPECT_EQ(error_of([&] { enc->encode(moving_picture(kW + 2, kH, 0), true, kFrameUs); }),
            fmt::format("frame is {}x{}, encoder was made for {}x{}", kW + 2, kH, kW, kH));
}

// A transform whose events and outputs a test lays down, counting the polls.
class ScriptedTransform final : public platform::HwEncoder {
 public:
  std::deque<platform::EncoderEvent> events;
  std::deque<platform::EncoderOutputItem> outputs;
  int polls = 0, inputs = 0;

  Outcome<std::unique_ptr<platform::Nv12Textures>> use_device(uint32_t,
                                                              uint32_t,
                                                              uint32_t) override {
    return platform::sys_error(platform::mf::kENotImpl, "no device");
  }
  Outcome<void> set(platform::EncoderSetting, uint32_t) override { return {}; }
  Outcome<void> set_output_type(const platform::EncoderFormat&) override { return {}; }
  Outcome<void> set_input_type(const platform::EncoderFormat&) override { return {}; }
  platform::EncoderStreamInfo stream_info() override { return {.provides_samples = true}; }
  Outcome<void> begin_streaming() override { return {}; }
  Outcome<platform::EncoderEvent> next_event() override {
    ++polls;
    if (events.empty())
      return platform::sys_error(platform::mf::kNoEventsAvailable, "no events");
    auto e = events.front();
    events.pop_front();
    return e;
  }
  Outcome<void> input(const platform::Nv12Frame&, uint64_t, uint64_t) override {
    ++inputs;
    return {};
  }
  Outcome<platform::EncoderOutputItem> output(std::optional<uint32_t>) override {
    if (outputs.empty())
      return platform::sys_error(platform::mf::kTransformNeedMoreInput, "need more input");
    auto o = std::move(outputs.front());
    outputs.pop_front();
    return o;
  }
  Outcome<void> renegotiate_output() override { return {}; }
  void end_streaming() override {}
};

class ScriptedEncoders final : public platform::HardwareEncoders {
 public:
  explicit ScriptedEncoders(std::unique_ptr<ScriptedTransform> t) : transform_(std::move(t)) {}
  Outcome<void> start() override { return {}; }
  Outcome<std::vector<platform::EncoderInfo>> list() override {
    return std::vector<platform::EncoderInfo>{{.adapter = 0, .name = "Scripted"}};
  }
  Outcome<std::vector<GpuAdapter>> adapters() override { return std::vector<GpuAdapter>{}; }
  Outcome<std::unique_ptr<platform::HwEncoder>> open(const platform::EncoderInfo&) override {
    return std::unique_ptr<platform::HwEncoder>(std::move(transform_));
  }

 private:
  std::unique_ptr<ScriptedTransform> transform_;
};

// A keyframe unit: temporal delimiter, a one-byte sequence header, a frame OBU.
const std::vector<uint8_t> kKeyUnit = {0x12, 0x00, 0x0a, 0x01, 0x00, 0x32, 0x01, 0x10};

struct ScriptedRun {
  ScriptedTransform* transform = nullptr;
  std::unique_ptr<platform::ScopedServices> scope;
  std::unique_ptr<MfAv1Encoder> encoder;
};

ScriptedRun scripted(const std::function<void(ScriptedTransform&)>& script) {
  auto t = std::make_unique<ScriptedTransform>();
  script(*t);
  ScriptedRun run;
  run.transform = t.get();
  auto s = std::make_unique<platform::Services>();
  s->clock = std::make_unique<platform::RealClock>();
  s->hardware_encoders = std::make_unique<ScriptedEncoders>(std::move(t));
  run.scope = std::make_unique<platform::ScopedServices>(std::move(s));
  reset_media_foundation_startup_for_testing();
  run.encoder = av1_mf_open(16, 16, 100'000);
  return run;
}

TEST(Av1Hardware, EventsAnnouncedEarlyAreUsedWithoutPolling) {
  using platform::EncoderEventType;
  {
    // The output announced before the input request: after ProcessInput it is taken at once.
    ScriptedRun r = scripted([](ScriptedTransform& t) {
      t.events = {{EncoderEventType::HaveOutput, 0}, {EncoderEventType::NeedInput, 0}};
      t.outputs.push_back(platform::EncodedPacket{kKeyUnit, 1});
    });
    const EncoderOutput out = r.encoder->encode(moving_picture(16, 16, 0), true, kFrameUs);
    EXPECT_TRUE(out.keyframe);
    EXPECT_EQ(r.transform->polls, 2);
    EXPECT_EQ(r.encoder->have_output, 0u);
  }
  {
    // An input request met while waiting for the output serves the next call.
    ScriptedRun r = scripted([](ScriptedTransform& t) {
      t.events = {{EncoderEventType::NeedInput, 0},
                  {EncoderEventType::Other, 0},
                  {EncoderEventType::NeedInput, 0},
                  {EncoderEventType::HaveOutput, 0}};
      t.outputs.push_back(platform::EncodedPacket{kKeyUnit, std::nullopt});
    });
    EXPECT_TRUE(r.encoder->encode(moving_picture(16, 16, 0), true, kFrameUs).keyframe);
    EXPECT_EQ(r.encoder->need_input, 1u);
    const int polls = r.transform->polls;
    r.transform->events = {{EncoderEventType::HaveOutput, 0}};
    r.transform->outputs.push_back(platform::EncodedPacket{{0x12, 0x00, 0x32, 0x01, 0x30}, 0});
    const EncoderOutput second = r.encoder->encode(moving_picture(16, 16, 1), false, kFrameUs);
    EXPECT_FALSE(second.keyframe);
    EXPECT_EQ(r.encoder->need_input, 0u);
    EXPECT_EQ(r.transform->polls, polls + 1);
    EXPECT_EQ(r.transform->inputs, 2);
  }
  {
    ScriptedRun r = scripted([](ScriptedTransform& t) {
      t.events = {{EncoderEventType::NeedInput, 0}, {EncoderEventType::HaveOutput, 0}};
      t.outputs.push_back(platform::NoSample{});
    });
    EXPECT_EQ(error_of([&] { r.encoder->encode(moving_picture(16, 16, 0), true, kFrameUs); }),
              "ProcessOutput gave no sample");
  }
}

}  // namespace
}  // namespace kestrovan::media
