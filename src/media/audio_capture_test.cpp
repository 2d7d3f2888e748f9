#include "media/audio_capture.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/audio_encode_step.h"
#include "media/testing/audio_test_support.h"
#include "platform/sim/testing/audio_testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using platform::WaveFormat;
using platform::WaveSubFormat;
using platform::sim::AudioTestMachine;
using platform::sim::tone_level;

std::vector<float> channel(const std::vector<float>& v, size_t c) {
  std::vector<float> out;
  for (size_t i = c; i < v.size(); i += 2)
    out.push_back(v[i]);
  return out;
}

// Pulls `frames` frames, all of which must succeed.
std::vector<float> pull(AudioCapture& capture, int frames) {
  std::vector<float> all;
  for (int i = 0; i < frames; ++i) {
    auto f = next_audio_frame(capture);
    EXPECT_TRUE(f.ok()) << f.error().joined();
    if (!f.ok())
      break;
    EXPECT_EQ(f->size(), kFrameValues);
    all.insert(all.end(), f->begin(), f->end());
  }
  return all;
}

class AudioCaptureTest : public testing::Test {
 protected:
  AudioTestMachine machine_;
  RecordedLog log_;
};

TEST(AudioSourceChoice, FrameHostAndTheMachineSwitchCaptureTheWholeMachine) {
  struct Case {
    std::optional<std::string> exe;
    const char* env;
    bool per_app;
  };
  const Case cases[] = {
      {"Game.exe", nullptr, true},
      {std::nullopt, nullptr, true},
      {"ApplicationFrameHost.exe", nullptr, false},
      {"applicationFRAMEhost.EXE", nullptr, false},
      {"Game.exe", "machine", false},
      {"Game.exe", "Machine", true},
      {"Game.exe", "machine ", true},
  };
  for (const Case& c : cases) {
    RecordedLog log;
    EXPECT_EQ(wants_per_app_audio(c.exe, c.env), c.per_app)
        << c.exe.value_or("-") << " " << (c.env ? c.env : "-");
    EXPECT_EQ(log.contains("a UWP app; sending the whole machine's sound"),
              !c.per_app && c.env == nullptr);
  }
}

TEST_F(AudioCaptureTest, PerAppCaptureHearsTheAppsProcessTreeOnly) {
  // The streamed app is this test's parent, so this process is one of its children.
  const auto self = static_cast<uint32_t>(::getpid());
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  struct Case {
    platform::sim::SoundSpec sound;
    bool heard;
  };
  const Case cases[] = {
      {{.pid = self}, true},
      {{.exe = exe}, true},
      {{.pid = 0x4000'0099}, false},  // another process
      {{.machine = true}, false},     // the machine's own sounds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sound.pid ? std::to_string(*c.sound.pid) : c.sound.exe.value_or("machine"));
    machine_.silence_all();
    platform::sim::SoundSpec sound = c.sound;
    sound.hz = 1000;
    machine_.play(sound);
    auto capture = open_audio_capture({.pid = static_cast<uint32_t>(::getppid()), .exe_name = "x"});
    auto audio = pull(*capture, 30);
    EXPECT_EQ(capture->state(), AudioCaptureState::PerApp);
    auto l = channel(audio, 0);
    std::span<const float> settled(l.data() + 960, l.size() - 960);
    EXPECT_NEAR(tone_level(settled, kAudioRate, 1000), c.heard ? 0.25 : 0.0, 0.01);
  }
  EXPECT_TRUE(log_.contains("capturing the app's own sound (and its child processes') pid="))
      << log_.all();
}

TEST_F(AudioCaptureTest, ARecordingPlaysAsTheMachinesSound) {
  // 300 ms of 1,500 Hz on the left and 500 Hz on the right.
  std::vector<float> recording;
  for (int i = 0; i < 14'400; ++i) {
    recording.push_back(
        static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 1500 * i / 48'000)));
    recording.push_back(
        static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 500 * i / 48'000)));
  }
  const auto file = machine_.root() / "voice.raw";
  platform::sim::write_recording(file, recording);
  machine_.set_endpoints({{.id = "spk", .name = "S", .format = {.tag = 3, .rate = 44'100}}}, "spk");
  machine_.play({.machine = true, .file = file});
  AudioCapture capture(false, 0);
  auto audio = pull(capture, 30);  // the recording, then silence
  auto l = channel(audio, 0), r = channel(audio, 1);
  std::span<const float> during_l(l.data() + 960, 9'600), during_r(r.data() + 960, 9'600);
  EXPECT_NEAR(tone_level(during_l, kAudioRate, 1500), 0.4, 0.02);
  EXPECT_NEAR(tone_level(during_r, kAudioRate, 500), 0.2, 0.02);
  EXPECT_LT(tone_level(during_l, kAudioRate, 500), 0.02);
  std::span<const float> after(l.data() + 16'000, l.size() - 16'000);
  EXPECT_LT(tone_level(after, kAudioRate, 1500), 0.01);
}

TEST_F(AudioCaptureTest, PerAppFailuresFallBackToTheWholeMachine) {
  const uint32_t pid = 0x4000'0010;
  struct Case {
    platform::sim::AudioFaultSpec fault;
    std::string reason;
  };
  const Case cases[] = {
      {{.point = "audio.activate", .error = 0x80070005},
       "per-app audio capture is not available: simulated activation failure (0x80070005)"},
      {{.point = "audio.activate", .hang_ms = -1}, "per-app audio activation never completed"},
      {{.point = "audio.activate", .result = 0x80004005},
       "per-app audio activation failed: 0x80004005"},
      {{.point = "audio.activate", .interface_kind = "none"},
       "activation returned no audio client"},
      {{.point = "audio.activate", .interface_kind = "other"},
       "activation returned something other than an audio client"},
      {{.point = "audio.activation_result", .error = 0x8000FFFF},
       "reading the activation result: simulated failure reading the activation result "
       "(0x8000FFFF)"},
      {{.point = "audio.initialize",
        .match = std::pair<std::string, std::string>{"pid", "1073741840"},
        .error = 0x88890008},
       "initializing per-app capture: simulated initialisation failure (0x88890008)"},
      {{.point = "audio.start",
        .match = std::pair<std::string, std::string>{"pid", "1073741840"},
        .error = 0x80004005},
       "starting per-app capture: simulated start failure (0x80004005)"},
  };
  machine_.play({.machine = true, .hz = 700});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    machine_.fault({.point = c.fault.point,
                    .match = c.fault.match,
                    .error = c.fault.error,
                    .result = c.fault.result,
                    .interface_kind = c.fault.interface_kind,
                    .hang_ms = c.fault.hang_ms,
                    .times = 1});
    const auto before = machine_.clock().steady_now();
    AudioCapture capture(/*wants_per_app=*/true, pid);
    auto audio = pull(capture, 10);
    EXPECT_EQ(capture.state(), AudioCaptureState::WholeMachine);
    EXPECT_GT(tone_level(channel(audio, 1), kAudioRate, 700), 0.2);
    EXPECT_TRUE(
        log_.contains("no per-app audio (" + c.reason + "); sending the whole machine's sound"))
        << log_.all();
    if (c.fault.hang_ms) {
      EXPECT_GE(machine_.clock().steady_now() - before, 5s);
    }
  }
}

TEST_F(AudioCaptureTest, WholeMachineConvertsTheMixFormat) {
  struct Case {
    WaveFormat format;
    std::string opened;
  };
  const Case cases[] = {
      {{.tag = 1, .channels = 2, .rate = 44'100, .bits = 16},
       "capturing the machine's sound: 44100 Hz, 2 channels, 16-bit"},
      {{.tag = 0xFFFE,
        .sub_format = WaveSubFormat::IeeeFloat,
        .channels = 6,
        .rate = 48'000,
        .bits = 32},
       "capturing the machine's sound: 48000 Hz, 6 channels, float"},
      {{.tag = 1, .channels = 1, .rate = 96'000, .bits = 16},
       "capturing the machine's sound: 96000 Hz, 1 channels, 16-bit"},
  };
  machine_.play({.machine = true, .hz = 1000, .channels = "left"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opened);
    machine_.set_endpoints({{.id = "spk", .name = "Speakers", .format = c.format}}, "spk");
    AudioCapture capture(/*wants_per_app=*/false, 0);
    auto audio = pull(capture, 20);
    ASSERT_EQ(audio.size(), 20 * kFrameValues);
    std::vector<float> l = channel(audio, 0), r = channel(audio, 1);
    std::span<const float> settled_l(l.data() + 960, l.size() - 960);
    EXPECT_NEAR(tone_level(settled_l, kAudioRate, 1000), 0.25, 0.01);
    // A mono device feeds both sides; otherwise the right side stays quiet.
    const double right =
        tone_level(std::span<const float>(r.data() + 960, r.size() - 960), kAudioRate, 1000);
    EXPECT_NEAR(right, c.format.channels == 1 ? 0.25 : 0.0, 0.01);
    EXPECT_TRUE(log_.contains(c.opened)) << log_.all();
  }
}

TEST_F(AudioCaptureTest, OpeningFailuresEndTheCallAndLeaveTheSourceUnopened) {
  struct Case {
    std::vector<platform::sim::EndpointSpec> endpoints;
    std::string default_id;
    std::string error;
  };
  const Case cases[] = {
      {{{.id = "spk", .name = "S", .format = {.tag = 1, .channels = 2, .bits = 24}}},
       "spk",
       "unsupported audio format: 24 bits, tag 1"},
      {{{.id = "spk", .name = "S", .format = {.tag = 3, .channels = 0, .bits = 32}}},
       "spk",
       "the audio endpoint reports no channels"},
      {{}, "", "no audio output device to capture from: no render endpoint (0x80070490)"},
  };
  for (const Case& c : cases) {
    machine_.set_endpoints(c.endpoints, c.default_id);
    AudioCapture capture(false, 0);
    auto frame = next_audio_frame(capture);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().joined(), c.error);
    EXPECT_EQ(capture.state(), AudioCaptureState::Unopened);
  }
}

TEST_F(AudioCaptureTest, TimestampsKeepRealTimeThroughSilence) {
  auto encoder = OpusFrameEncoder::create();
  ASSERT_TRUE(encoder.ok());
  AudioEncodeStep step(std::move(*encoder), 0);
  AudioCapture capture(false, 0);
  const auto start = machine_.clock().steady_now();
  const int64_t start_ms = machine_.now_ms();
  // Nothing plays for 2 s, then a tone.
  machine_.play({.machine = true, .hz = 1000, .from_ms = start_ms + 2'000});
  std::optional<EncodedAudio> first;
  int silent_frames = 0;
  while (!first) {
    auto frame = next_audio_frame(capture);
    ASSERT_TRUE(frame.ok()) << frame.error().joined();
    auto sent = step.push(*frame);
    ASSERT_TRUE(sent.ok());
    if (sent->has_value()) {
      first = std::move(**sent);
    } else {
      ++silent_frames;
    }
    ASSERT_LT(machine_.clock().steady_now() - start, 10s) << "the tone never arrived";
  }
  // The first sound packet carries the time it was played, give or take a frame and the wait.
  EXPECT_NEAR(static_cast<double>(first->rtp_timestamp) / kAudioRate, 2.0, 0.06);
  EXPECT_GE(silent_frames, 95);
}

TEST_F(AudioCaptureTest, DigitalSilenceArrivesAtTheDeviceRate) {
  machine_.set_endpoints({{.id = "spk", .name = "S", .format = {.tag = 3, .rate = 44'100}}}, "spk");
  machine_.play({.machine = true, .silent = true});
  AudioCapture capture(false, 0);
  const auto start = machine_.clock().steady_now();
  auto audio = pull(capture, 50);
  EXPECT_THAT(audio, testing::Each(0.0f));
  // One second of flagged-silent packets makes one second of frames without the 500 ms waits.
  EXPECT_LE(machine_.clock().steady_now() - start, 1'100ms);
}

TEST_F(AudioCaptureTest, LosingTheDeviceEndsTheCall) {
  for (bool unplug : {true, false}) {
    machine_.set_endpoints({{.id = "spk", .name = "S"}}, "spk");
    machine_.play({.machine = true, .hz = 500});
    AudioCapture capture(false, 0);
    pull(capture, 2);
    if (unplug) {
      machine_.set_active("spk", false);
    } else {
      machine_.set_mix_format("spk", {.tag = 1, .channels = 2, .rate = 44'100, .bits = 16});
    }
    auto frame = next_audio_frame(capture);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().joined(),
              "asking for the next packet: the audio device was removed or reconfigured "
              "(0x88890004)");
  }
}

}  // namespace
}  // namespace kestrovan::media
