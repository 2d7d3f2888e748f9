#include "platform/sim/audio_sim.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/audio.h"
#include "platform/services.h"

namespace kestrovan::platform::sim {
namespace {

using namespace std::chrono_literals;

class SimAudioTest : public testing::Test {
 protected:
  SimAudioTest() {
    char pattern[] = "/tmp/kestrovan-sim-audio-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "audio");
    auto s = std::make_unique<Services>();
    auto clock = std::make_unique<ManualClock>();
    clock_ = clock.get();
    s->clock = std::move(clock);
    s->audio = make_sim_audio(root_);
    scope_ = std::make_unique<ScopedServices>(std::move(s));
  }
  ~SimAudioTest() override {
    scope_.reset();
    std::filesystem::remove_all(root_);
  }

  void write(const char* name, const std::string& text) { std::ofstream(root_ / name) << text; }

  // A started whole-machine loopback stream on the default endpoint.
  std::pair<std::unique_ptr<AudioClient>, std::unique_ptr<AudioCaptureService>> loopback() {
    auto ep = audio().default_render_endpoint();
    EXPECT_TRUE(ep.ok());
    auto client = audio().activate(*ep);
    EXPECT_TRUE(client.ok());
    auto mix = (*client)->mix_format();
    EXPECT_TRUE((*client)->initialize({.loopback = true, .format = *mix}).ok());
    auto service = (*client)->capture_service();
    EXPECT_TRUE(service.ok());
    EXPECT_TRUE((*client)->start().ok());
    return {std::move(*client), std::move(*service)};
  }

  int drain(AudioCaptureService& service) {
    int packets = 0;
    while (*service.next_packet_size() > 0) {
      auto p = service.get_buffer();
      EXPECT_TRUE(p.ok());
      EXPECT_TRUE(service.release_buffer(p->frames).ok());
      ++packets;
    }
    return packets;
  }

  std::filesystem::path root_;
  ManualClock* clock_ = nullptr;
  std::unique_ptr<ScopedServices> scope_;
};

TEST_F(SimAudioTest, DefaultMachineHasOneFloatSpeaker) {
  auto eps = audio().render_endpoints();
  ASSERT_TRUE(eps.ok());
  ASSERT_EQ(eps->size(), 1u);
  EXPECT_EQ((*eps)[0].name, "Speakers (Simulated Audio)");
  auto client = audio().activate((*eps)[0]);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(*(*client)->mix_format(), WaveFormat{});
}

TEST_F(SimAudioTest, LoopbackPacketsFollowTheClockAndOnlyABufferWaits) {
  write("audio/sources.json", R"({"sounds":[{"machine":true,"hz":1000}]})");
  auto [client, service] = loopback();
  EXPECT_EQ(*service->next_packet_size(), 0u);
  clock_->advance(35ms);
  EXPECT_EQ(*service->next_packet_size(), 480u);  // 10 ms at 48 kHz
  EXPECT_EQ(drain(*service), 3);
  clock_->advance(10s);  // nobody read: the 100 ms buffer keeps its last 10 packets
  EXPECT_EQ(drain(*service), 10);
}

TEST_F(SimAudioTest, NothingPlayingMakesNoPacketsAndDigitalSilenceIsFlagged) {
  auto [client, service] = loopback();
  clock_->advance(100ms);
  EXPECT_EQ(drain(*service), 0);
  write("audio/sources.json", R"({"sounds":[{"machine":true,"silent":true}]})");
  clock_->advance(20ms);
  auto p = service->get_buffer();
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->silent);
  EXPECT_EQ(p->frames, 480u);
}

TEST_F(SimAudioTest, FaultsCountDownAfterAndTimes) {
  write(
      "faults.json",
      R"([{"point":"audio.activate","match":{"pid":"7"},"error":"0x80070005","after":1,"times":2}])");
  auto at = [&](uint32_t pid) { return audio().activate_process_loopback(pid, true).ok(); };
  EXPECT_TRUE(at(8));   // does not match
  EXPECT_TRUE(at(7));   // skipped by "after"
  EXPECT_FALSE(at(7));  // 1 of 2
  auto failed = audio().activate_process_loopback(7, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, audio_hr::kAccessDenied);
  EXPECT_TRUE(at(7));  // used up
}

TEST_F(SimAudioTest, RenderConsumesAtTheEndpointRate) {
  auto eps = audio().render_endpoints();
  auto client = audio().activate((*eps)[0]);
  ASSERT_TRUE((*client)->initialize({.format = WaveFormat{}}).ok());
  auto render = (*client)->render_service();
  ASSERT_TRUE(render.ok());
  ASSERT_TRUE((*client)->start().ok());
  EXPECT_EQ(*(*client)->buffer_frames(), 4'800u);
  ASSERT_TRUE((*render)->get_buffer(4'800).ok());
  ASSERT_TRUE((*render)->release_buffer(4'800).ok());
  EXPECT_FALSE((*render)->get_buffer(1).ok());  // full
  clock_->advance(25ms);
  EXPECT_EQ(*(*client)->current_padding(), 3'600u);
  clock_->advance(1s);  // drained; an underrun does not bank time
  EXPECT_EQ(*(*client)->current_padding(), 0u);
  EXPECT_EQ(std::filesystem::file_size(root_ / "audio/played/sim-speakers.raw"), 4'800u * 8);
}

}  // namespace
}  // namespace kestrovan::platform::sim
