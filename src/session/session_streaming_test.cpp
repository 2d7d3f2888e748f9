// The session loop once the viewer is connected, on a scripted peer connection, a scripted
// capture thread and the manual clock: when streaming starts, how pictures leave as RTP, the
// frame_size announcements, the link estimate, the input channel's messages and events, and the
// session's sound thread.
#include "session/session_streaming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <future>
#include <regex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/eventually_test_support.h"
#include "base/testing/recorded_log_test_support.h"
#include "media/capture_encode.h"
#include "media/ivf_writer.h"
#include "media/testing/opus_tools_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "protocol/viewer_messages.h"
#include "session/media/testing/rtp_video_test_support.h"
#include "session/session_loop.h"
#include "session/testing/scripted_peer_test_support.h"
#include "session/testing/session_services_test_support.h"

namespace kestrovan::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using State = webrtc::RTCPeerConnectionState;
namespace se = protocol::streamer_event;

const media::VideoCodec kVp9 = media::VideoCodec::Vp9{media::ChromaFormat::I420, false};

// The viewer's answer: VP9 (payload type 98) and an audio section as given.
std::string answer_sdp(std::string_view audio) {
  return "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 98\r\n" + std::string(audio);
}

struct MediaPeer final : testing::QuietPeer {
  std::mutex mutex;
  std::vector<rtc::RtpPacket> video;                 // guarded by mutex
  std::vector<std::string> texts;                    // guarded by mutex
  std::string answer = answer_sdp("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n");
  bool answered = false;                             // guarded by mutex

  std::vector<rtc::RtpPacket> written() {
    std::lock_guard lock(mutex);
    return video;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return texts;
  }

  asio::awaitable<std::string> create_offer() override { co_return std::string("v=0\r\n"); }
  asio::awaitable<void> apply_answer(std::string) override {
    std::lock_guard lock(mutex);
    answered = true;
    co_return;
  }
  asio::awaitable<std::optional<std::string>> remote_description() override {
    std::lock_guard lock(mutex);
    if (!answered)
      co_return std::nullopt;
    co_return answer;
  }
  asio::awaitable<VideoSendInfo> video_send_info() override {
    VideoSendInfo info;
    info.ssrc = 0x1234;
    info.payload_type = 98;
    info.header_extensions.push_back({kVideoOrientationUri, 3, {}});
    co_return info;
  }
  asio::awaitable<std::optional<std::string>> write_video(rtc::RtpPacket packet) override {
    std::lock_guard lock(mutex);
    video.push_back(std::move(packet));
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<std::string>> send_input_text(std::string text) override {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
    co_return std::nullopt;
  }
};

// A VP9 picture the payloader takes: a key frame's first header byte, then filler.
media::EncodedFrame picture(uint32_t w, uint32_t h, uint8_t rotation, bool key, size_t bytes) {
  auto data = std::make_shared<std::vector<uint8_t>>(bytes, uint8_t{0x5A});
  (*data)[0] = key ? 0x82 : 0x86;
  media::EncodedFrame f;
  f.data = data;
  f.encoded_at = platform::clock().steady_now();
  f.width = w;
  f.height = h;
  f.rotation = rotation;
  f.keyframe = key;
  return f;
}

using SpawnPipeline = std::function<media::CaptureEncodeHandle(platform::WindowId window,
                                                               const media::VideoCodec& codec,
                                                               float fps,
                                                               uint32_t bitrate,
                                                               media::EventSender events)>;

// The session's services with the capture-encode thread the case gives.
class PipelineServices final : public session::testing::TestSessionServices {
 public:
  explicit PipelineServices(SpawnPipeline spawn)
      : TestSessionServices(nullptr), spawn_(std::move(spawn)) {}
  media::CaptureEncodeHandle spawn_pipeline(platform::WindowId window,
                                            const media::VideoCodec& codec,
                                            float fps,
                                            uint32_t bitrate,
                                            media::EventSender events) override {
    return spawn_(window, codec, fps, bitrate, std::move(events));
  }

 private:
  SpawnPipeline spawn_;
};

// A capture thread that sends the given pictures and then waits to be stopped; it keeps the
// control block so the test can read what the loop wrote.
struct ScriptedPipeline {
  std::mutex mutex;
  std::vector<media::EncodedFrame> frames;  // guarded by mutex
  std::shared_ptr<media::PipelineControl> control;  // guarded by mutex
  std::atomic<int> spawned{0};
  std::vector<platform::WindowId> windows;  // guarded by mutex: each pipeline's window

  SpawnPipeline spawner() {
    return [this](platform::WindowId window, const media::VideoCodec& codec, float fps,
                  uint32_t bitrate, media::EventSender events) {
      {
        std::lock_guard lock(mutex);
        windows.push_back(window);
      }
      ++spawned;
      return media::spawn_capture_encode_thread(
          codec, fps, bitrate, std::move(events), [this](media::CaptureEncodeStart start) {
            std::vector<media::EncodedFrame> to_send;
            {
              std::lock_guard lock(mutex);
              control = start.control;
              to_send = frames;
            }
            for (auto& f : to_send)
              start.events.send(media::PipelineEvent::Frame{f}, start.control->stop_token());
            while (!start.control->stop.load())
              std::this_thread::sleep_for(1ms);
          });
    };
  }
  std::vector<platform::WindowId> spawned_on() {
    std::lock_guard lock(mutex);
    return windows;
  }
  std::shared_ptr<media::PipelineControl> taken_control() {
    std::lock_guard lock(mutex);
    return control;
  }
};

// Services that start the capture-encode thread held once the answer is in: the thread waits
// for its release and then sends the given pictures.
class HeldPipelineServices final : public session::testing::TestSessionServices {
 public:
  explicit HeldPipelineServices(std::vector<media::EncodedFrame> frames)
      : TestSessionServices(nullptr), frames_(std::move(frames)) {}
  media::CaptureEncodeHandle spawn_pipeline(platform::WindowId,
                                            const media::VideoCodec&,
                                            float,
                                            uint32_t,
                                            media::EventSender) override {
    ++spawned;
    throw Error("the held thread should have been taken").with_context("spawning capture thread");
  }
  std::optional<media::CaptureEncodeHandle> spawn_held_pipeline(
      platform::WindowId window,
      const media::VideoCodec& codec,
      float fps,
      uint32_t bitrate,
      media::EventSender events) override {
    ++held_spawned;
    held_window = window;
    return media::spawn_capture_encode_thread(
        codec, fps, bitrate, std::move(events),
        [frames = frames_, this](media::CaptureEncodeStart start) {
          while (start.control->held.load() && !start.control->stop.load())
            std::this_thread::sleep_for(1ms);
          released = !start.control->stop.load();
          for (auto& f : frames)
            start.events.send(media::PipelineEvent::Frame{f}, start.control->stop_token());
          while (!start.control->stop.load())
            std::this_thread::sleep_for(1ms);
        },
        /*held=*/true);
  }
  std::atomic<int> spawned{0};
  std::atomic<int> held_spawned{0};
  std::atomic<bool> released{false};
  std::atomic<platform::WindowId> held_window{0};

 private:
  std::vector<media::EncodedFrame> frames_;
};

// What the scripted machine pieces of a test share with it; it outlives the loop.
struct Script {
  std::mutex m;
  std::vector<protocol::ViewerInput> inputs;
  std::vector<protocol::Viewport> viewports;
  std::deque<protocol::InputRefusal> refusals;
  uint32_t pc_sequence = 0;
  std::string pc_text;
  int cursor_looks = 0;
};

struct StreamingFixture : ::testing::Test, testing::OnTestMachine, testing::LoopRun<MediaPeer> {
  Script script;
  std::shared_ptr<LinkEstimateCell> estimate = LinkEstimateCell::make(kStartBitrate);
  ScriptedPipeline pipeline;
  StreamingServices services;
  std::vector<media::VideoCodec> codecs = {kVp9};
  std::string video_pt = "98";
  platform::WindowId in_window = 77;
  std::shared_ptr<apps::WindowFollowing> follow;
  RecordedLog log;

  StreamingFixture() : LoopRun(11) {}
  ~StreamingFixture() override { stop(); }

  void start() {
    SessionLoopInputs in = inputs(2);
    in.codecs = codecs;
    in.estimate = estimate;
    in.window = in_window;
    in.follow = follow;
    if (!services.session_services)
      services.session_services = std::make_shared<PipelineServices>(pipeline.spawner());
    in.streaming = services;
    run(std::move(in));
  }
  void answer() {
    protocol::signal_payload::Answer a;
    a.sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF " + video_pt + "\r\n";
    channel.sender.send(SessionSignal{a});
  }
  void connect_and_open() {
    answer();
    events->push(StateChangeEvent{State::Connected});
    events->push(InputChannelEvent{InputChannelEvent::Kind::Open, ""});
  }
  // The loop runs its passes: an event pushed now has been taken.
  bool running() {
    events->push(StateChangeEvent{State::Connecting});
    return eventually([&] { return events->empty(); });
  }
  template <class Pred>
  bool eventually(Pred pred) {
    return kestrovan::eventually(pred, 30s, 1ms);
  }
  // Advances the manual clock in small steps, so the loop sees each one.
  void advance(std::chrono::milliseconds total) { advance_in_steps(total, 10ms, 1ms); }
};

TEST_F(StreamingFixture, StartsOnceConnectedAndOpenAndSendsPicturesInOrder) {
  pipeline.frames = {picture(1280, 720, 1, true, 3000), picture(1280, 720, 1, false, 1500),
                     picture(640, 360, 0, false, 800)};
  start();
  answer();
  events->push(StateChangeEvent{State::Connected});
  ASSERT_TRUE(running());
  EXPECT_EQ(pipeline.spawned.load(), 0) << "no streaming while the input channel is closed";

  events->push(InputChannelEvent{InputChannelEvent::Kind::Open, ""});
  ASSERT_TRUE(eventually([&] { return peer->written().size() >= 6; }));
  EXPECT_EQ(pipeline.spawned.load(), 1);

  // Consecutive sequence numbers from the packetizer's start, one SSRC and payload type, the
  // marker on each picture's last packet, the rotation in the orientation extension.
  const auto packets = peer->written();
  ASSERT_EQ(packets.size(), 3u + 2u + 1u);
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    EXPECT_EQ(p.header.ssrc, 0x1234u);
    EXPECT_EQ(p.header.payload_type, 98);
    EXPECT_EQ(p.header.sequence_number, static_cast<uint16_t>(packets[0].header.sequence_number + i));
    const auto* ext = p.extension(3);
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(ext->data.size(), 1u);
    EXPECT_EQ(std::to_integer<int>(ext->data[0]), i < 5 ? 1 : 0);
  }
  EXPECT_TRUE(packets[2].header.marker);
  EXPECT_TRUE(packets[4].header.marker);
  EXPECT_TRUE(packets[5].header.marker);

  // frame_size for the first picture (turned) and for the size change only (the sim machine's
  // pointer goes out beside them).
  std::vector<std::string> sent;
  for (const auto& e : peer->events()) {
    if (e.find(R"("type":"frame_size")") != std::string::npos)
      sent.push_back(e);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      protocol::encode_streamer_event(se::FrameSize{720, 1280, 100, true}),
                      protocol::encode_streamer_event(se::FrameSize{640, 360, 100, true})}));

  auto streaming = log.with_message("connected; streaming");
  ASSERT_EQ(streaming.size(), 1u);
  EXPECT_EQ(streaming[0].field("codec"), "VP9");
  auto key = log.with_message("sent keyframe 720x1280");
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0].field("bytes"), "3000");
  EXPECT_EQ(log.with_message("the viewer did not want audio").size(), 1u);

  // The control block got the session's start bitrate and full size.
  auto control = pipeline.taken_control();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->bitrate.load(), kStartBitrate);
  EXPECT_EQ(control->scale_pct.load(), 100);

  // A further connected state or input open starts nothing again.
  events->push(StateChangeEvent{State::Connected});
  ASSERT_TRUE(running());
  EXPECT_EQ(pipeline.spawned.load(), 1);
}

// The app's window 0x10010 (process 42) is replaced by 0x10020 of the same process.
apps::FollowMachine replaced_window_machine() {
  apps::FollowMachine m;
  m.top_level_windows = [] { return std::vector<platform::WindowId>{0x10010}; };
  m.list_open_windows = [] {
    return std::vector<protocol::AppInfo>{{.id = 0x10010, .title = "app", .exe = "App.exe"}};
  };
  m.list_processes = [] { return std::vector<platform::ProcessEntry>{{"App.exe", 100, 42, 1}}; };
  m.parent_pairs = [] { return std::vector<platform::ParentPair>{{42, 1}}; };
  m.window_process = [](platform::WindowId) { return std::optional<uint32_t>(42); };
  m.image_path = [](uint32_t) { return std::optional<std::string>("C:\\Acme\\App.exe"); };
  m.frame = [](platform::WindowId) {
    return std::optional<platform::Rect>(platform::Rect{0, 0, 800, 600});
  };
  m.foreground = [] { return platform::WindowId{0x10010}; };
  m.window_above = [](platform::WindowId) { return platform::WindowId{0}; };
  m.tool_or_console = [](platform::WindowId) { return false; };
  m.is_window = [](platform::WindowId) { return true; };
  m.self = [] { return uint32_t{1}; };
  m.filetime_now = [] { return uint64_t{500}; };
  m.app_for_window = [](const protocol::AppInfo&) { return std::optional<state::AppSpec>{}; };
  m.configured_apps = [] { return std::vector<state::AppSpec>{}; };
  m.classify_game = [](const std::string&, const std::vector<std::string>&) {
    return std::optional<apps::GameReason>{};
  };
  m.remember_game = [](const std::string&) { return false; };
  return m;
}

// The machine's side of the following; the pipeline, the picture size and the frame_size are the
// session's own.
apps::FollowSeams replacing_seams(std::atomic<int>& takes) {
  apps::FollowSeams s;
  s.wait_for_window_back = [](const apps::WindowFollow&, bool, auto) {
    return apps::ReplacementWatch{runtime::start_blocking_job([] {
                                    apps::ReplacementCandidate c;
                                    c.info = {.id = 0x10020, .title = "app 2", .exe = "App.exe"};
                                    c.pid = 42;
                                    c.image_path = "C:\\Acme\\App.exe";
                                    return std::optional<apps::ReplacementCandidate>(c);
                                  }),
                                  std::make_shared<std::atomic<bool>>(false)};
  };
  s.current_game = [] { return std::optional<apps::GameOutcome>{}; };
  s.take_window = [&takes](platform::WindowId, const std::optional<apps::GameOutcome>&,
                           apps::WindowEventSink) {
    ++takes;
    return std::optional<std::string>{};
  };
  s.register_session = [](platform::WindowId) {};
  s.start_input_thread = [](platform::WindowId) {};
  s.repoint_audio = [](platform::WindowId, auto) {};
  s.send_app_closed = [] {};
  s.note_window_process = [](uint32_t, uint64_t, const std::string&) { return false; };
  s.session_app_exe = [] { return std::optional<std::string>{}; };
  return s;
}

// A window switch made before the viewer is connected: streaming starts on the new window, and
// its first picture's size is the first frame_size.
TEST_F(StreamingFixture, AnEarlySwitchIsTheWindowStreamingStartsOn) {
  pipeline.frames = {picture(640, 360, 0, true, 900)};
  std::atomic<int> takes{0};
  const auto machine = replaced_window_machine();
  follow = std::make_shared<apps::WindowFollowing>(
      protocol::Uuid{}, apps::make_window_follow(machine, protocol::Uuid{}, 0x10010, 500), machine,
      replacing_seams(takes), clock);
  in_window = 0x10010;
  start();
  ASSERT_TRUE(running());
  follow->event_sink()(0);  // the app's window is gone
  ASSERT_TRUE(eventually([&] {
    clock.advance(100ms);
    return takes.load() == 1 && !follow->switch_pending();
  }));
  EXPECT_EQ(follow->followed().window, 0x10020u);
  EXPECT_EQ(pipeline.spawned.load(), 0);
  connect_and_open();
  ASSERT_TRUE(eventually([&] { return !peer->written().empty(); }));
  EXPECT_EQ(pipeline.spawned_on(), (std::vector<platform::WindowId>{0x10020}));
  std::vector<std::string> sent;
  for (const auto& e : peer->events()) {
    if (e.find(R"("type":"frame_size")") != std::string::npos)
      sent.push_back(e);
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], protocol::encode_streamer_event(se::FrameSize{640, 360, 100, true}));
}

// The answer starts the capture-encode thread held: nothing is sent while ICE and DTLS run, and
// streaming's start releases that thread instead of starting another.
TEST_F(StreamingFixture, TheAnswerPreparesAHeldThreadThatTheStartReleases) {
  auto held = std::make_shared<HeldPipelineServices>(
      std::vector<media::EncodedFrame>{picture(1280, 720, 0, true, 3000)});
  services.session_services = held;
  start();
  answer();
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return held->held_spawned.load() == 1; }));
  EXPECT_EQ(held->held_window.load(), in_window);
  events->push(StateChangeEvent{State::Connected});
  ASSERT_TRUE(running());
  EXPECT_FALSE(held->released.load());
  EXPECT_TRUE(peer->written().empty());

  events->push(InputChannelEvent{InputChannelEvent::Kind::Open, ""});
  ASSERT_TRUE(eventually([&] { return peer->written().size() >= 3; }));
  EXPECT_TRUE(held->released.load());
  EXPECT_EQ(held->held_spawned.load(), 1);
  EXPECT_EQ(held->spawned.load(), 0);
}

TEST_F(StreamingFixture, NoAnswerWhenStreamingStartsEndsTheSession) {
  start();
  events->push(StateChangeEvent{State::Connected});
  events->push(InputChannelEvent{InputChannelEvent::Kind::Open, ""});
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto outcome = result.get();
  runner.join();
  ASSERT_TRUE(std::holds_alternative<NegotiationError>(outcome));
  EXPECT_EQ(std::get<NegotiationError>(outcome).error.joined(),
            "no answer to check the audio line in");
}

TEST_F(StreamingFixture, TheLinkEstimateSteersThePipeline) {
  start();
  // Before streaming the settings follow the estimate already; the pipeline gets them at start.
  ASSERT_TRUE(running());
  estimate->publish(100'000);
  ASSERT_TRUE(eventually([&] { return log.with_message("link estimate").size() == 1; }));
  connect_and_open();
  ASSERT_TRUE(eventually([&] { return pipeline.taken_control() != nullptr; }));
  auto control = pipeline.taken_control();
  ASSERT_TRUE(eventually([&] { return control->bitrate.load() == 150'000; }))
      << control->bitrate.load() << " " << log.with_message("link estimate").size();
  EXPECT_EQ(control->scale_pct.load(), 50);

  advance(5100ms);
  estimate->publish(350'000);
  ASSERT_TRUE(eventually([&] { return control->bitrate.load() == 350'000; }));
  EXPECT_EQ(control->scale_pct.load(), 75);
  EXPECT_EQ(log.with_message("adapting to the link").size(), 2u);
  EXPECT_EQ(log.with_message("picture size 50% -> 75%").size(), 1u);
}

TEST_F(StreamingFixture, RtcpKeyframeRequestsAreThrottledAndFollowUpsCountDown) {
  start();
  connect_and_open();
  ASSERT_TRUE(eventually([&] { return pipeline.taken_control() != nullptr; }));
  // Two RTCP requests 300 ms apart: one honoured; 600 ms later another.
  events->push(KeyframeRequestedEvent{});
  ASSERT_TRUE(eventually(
      [&] { return log.with_message("viewer requested a keyframe (RTCP)").size() == 1; }));
  advance(300ms);
  events->push(KeyframeRequestedEvent{});
  ASSERT_TRUE(running());
  EXPECT_EQ(log.with_message("viewer requested a keyframe (RTCP)").size(), 1u);
  advance(300ms);
  events->push(KeyframeRequestedEvent{});
  ASSERT_TRUE(eventually(
      [&] { return log.with_message("viewer requested a keyframe (RTCP)").size() == 2; }));
}

TEST_F(StreamingFixture, InputChannelMessagesClipboardCursorAndRefusals) {
  auto& m = script.m;
  auto& inputs = script.inputs;
  auto& viewports = script.viewports;
  auto& refusals = script.refusals;
  auto& pc_sequence = script.pc_sequence;
  auto& pc_text = script.pc_text;
  auto& cursor_looks = script.cursor_looks;
  refusals.push_back(protocol::InputRefusal::Locked);
  pc_sequence = 5;
  pc_text = "there before the session";
  services.to_input_thread = [&](protocol::ViewerInput i) {
    std::lock_guard lock(m);
    inputs.push_back(std::move(i));
  };
  services.post_viewport = [&](const protocol::Viewport& v) {
    std::lock_guard lock(m);
    viewports.push_back(v);
  };
  services.next_refusal = [&]() -> std::optional<protocol::InputRefusal> {
    std::lock_guard lock(m);
    if (refusals.empty())
      return std::nullopt;
    auto r = refusals.front();
    refusals.pop_front();
    return r;
  };
  services.clipboard = std::make_shared<media::ClipboardSync>();
  services.clipboard_sequence = [&] {
    std::lock_guard lock(m);
    return pc_sequence;
  };
  services.read_clipboard = [&](uint32_t& seq) -> std::optional<std::string> {
    std::lock_guard lock(m);
    if (seq == pc_sequence)
      return std::nullopt;
    seq = pc_sequence;
    return pc_text;
  };
  services.cursor_shape = [&](media::LastCursor& last) {
    std::lock_guard lock(m);
    ++cursor_looks;
    media::CursorUpdate u;
    if (last != platform::CursorHandle{0}) {
      last = platform::CursorHandle{0};
      u.kind = media::CursorUpdate::Kind::Hidden;
    }
    return u;
  };
  start();
  // A refusal before the channel opened is not sent later.
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return refusals.empty();
  }));
  connect_and_open();
  ASSERT_TRUE(eventually([&] { return pipeline.taken_control() != nullptr; }));

  auto say = [&](std::string text) {
    events->push(InputChannelEvent{InputChannelEvent::Kind::Message, std::move(text)});
  };
  say(R"({"type":"key","vk":65,"down":false})");
  say("{not json");
  say(R"({"type":"text","text":"hi"})");
  say(R"({"type":"viewport","viewport":{"width":800,"height":600,"scale_pct":150,"span":false}})");
  {
    std::lock_guard lock(m);
    refusals.push_back(protocol::InputRefusal::Covered);
    pc_sequence = 6;
    pc_text = std::string(40'000, 'x');
  }
  advance(600ms);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return inputs.size() == 2 && viewports.size() == 1;
  }));
  ASSERT_TRUE(eventually([&] { return peer->events().size() >= 5; }));
  std::this_thread::sleep_for(30ms);

  // The cursor is reported hidden once; the text that was there before the session never goes,
  // the new one in three pieces one after the other; the refusal after the channel opened only.
  const std::string big(40'000, 'x');
  auto clip = [](std::string text, bool more) {
    return protocol::encode_streamer_event(se::Clipboard{std::move(text), more});
  };
  auto sent = peer->events();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), protocol::encode_streamer_event(se::CursorHidden{})),
            1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), protocol::encode_streamer_event(se::InputRefused{
                                                     protocol::InputRefusal::Covered})),
            1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), protocol::encode_streamer_event(se::InputRefused{
                                                     protocol::InputRefusal::Locked})),
            0);
  auto first = std::find(sent.begin(), sent.end(), clip(big.substr(0, 16'384), true));
  ASSERT_LE(first + 3, sent.end());
  EXPECT_EQ(first[1], clip(big.substr(16'384, 16'384), true));
  EXPECT_EQ(first[2], clip(big.substr(32'768), false));
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(log.with_message("the PC's clipboard to the viewer").size(), 1u);
  {
    std::lock_guard lock(m);
    EXPECT_GE(cursor_looks, 2);
    EXPECT_EQ(viewports[0].width, 800u);
    // A key release does not count as the viewer at the controls; text does (both go on).
    EXPECT_TRUE(std::holds_alternative<protocol::viewer_input::Key>(inputs[0]));
    EXPECT_TRUE(std::holds_alternative<protocol::viewer_input::Text>(inputs[1]));
  }
}

// What the command prints, then "rc=" and its exit code.
std::string run_tool(const std::string& command) {
  return media::opus_tools::run_tool(command + " 2>&1; echo rc=$?");
}

// The simulated app's window through the real capture-encode thread and the loop: the RTP that
// leaves, put back together, decodes in the codec's reference decoder at the announced size.
struct DecoderCase {
  media::VideoCodec codec;
  std::string pt;
  std::string fourcc;
  std::string decoder;
};
struct DecoderFixture : StreamingFixture, ::testing::WithParamInterface<DecoderCase> {};

TEST_P(DecoderFixture, TheWrittenVideoDecodesInTheReferenceDecoder) {
  const auto& k = GetParam();
  if (run_tool("command -v " + k.decoder).find("rc=0") == std::string::npos)
    GTEST_SKIP() << k.decoder << " is not installed";
  machine.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  const platform::WindowId app = machine.open_window(
      {.frame = {100, 100, 420, 340}, .content = {{"kind", "pattern"}, {"fps", 30}}});
  in_window = app;
  codecs = {k.codec};
  video_pt = k.pt;
  services.session_services = std::make_shared<PipelineServices>(
      [](platform::WindowId window, const media::VideoCodec& codec, float fps, uint32_t bitrate,
         media::EventSender sender) {
        return media::spawn_capture_encode_thread(window, media::CaptureRegion(), codec, fps,
                                                  bitrate, std::move(sender), media::LockView());
      });
  start();
  connect_and_open();
  // Ten whole pictures.
  auto pictures = [&] {
    size_t n = 0;
    for (const auto& p : peer->written())
      n += p.header.marker;
    return n;
  };
  // Encoding is slow under the sanitizers; give it time.
  for (int i = 0; i < 20'000 && pictures() < 10; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(pictures(), 10u);
  channel.sender.send(SessionEnd{true});
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  runner.join();

  uint32_t width = 0, height = 0;
  for (const auto& e : peer->events()) {
    std::smatch m;
    if (std::regex_search(e, m, std::regex(R"("type":"frame_size","width":(\d+),"height":(\d+))"))) {
      width = static_cast<uint32_t>(std::stoul(m[1].str()));
      height = static_cast<uint32_t>(std::stoul(m[2].str()));
    }
  }
  ASSERT_GT(width, 0u);
  const auto ivf_path = machine.root() / ("video-" + k.fourcc + ".ivf");
  size_t frames = 0;
  {
    media::IvfWriter ivf(ivf_path, k.fourcc, width, height);
    std::vector<Bytes> payloads;
    for (const auto& p : peer->written()) {
      payloads.push_back(p.payload);
      if (!p.header.marker)
        continue;
      if (k.fourcc == "VP90") {
        ivf.write(testing::vp9_depacketize(payloads));
      } else {
        auto unit = testing::av1_depacketize(payloads);
        ASSERT_TRUE(unit);
        ivf.write(*unit);
      }
      payloads.clear();
      ++frames;
    }
    ivf.close();
  }
  const auto yuv = machine.root() / "out.yuv";
  const std::string out =
      run_tool(k.decoder + " --rawvideo -o " + yuv.string() + " " + ivf_path.string());
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  EXPECT_EQ(std::filesystem::file_size(yuv), frames * width * height * 3 / 2) << out;
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecoderFixture,
                         ::testing::Values(DecoderCase{kVp9, "98", "VP90", "vpxdec"},
                                           DecoderCase{media::VideoCodec::Av1{false}, "45", "AV01",
                                                       "aomdec"}),
                         [](const auto& info) { return info.param.fourcc; });

// The sound thread over a scripted source: packets of PT 111 on consecutive sequence numbers,
// silence skipped while the timestamp runs, and a buffer of the wrong length ending it.
TEST(SessionAudioThread, EncodesUntilTheSourceEndsOrFails) {
  platform::sim::TestMachine machine;
  RecordedLog log;
  std::vector<std::vector<float>> buffers;
  std::vector<float> loud(1920);
  for (size_t i = 0; i < loud.size(); ++i)
    loud[i] = 0.25f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
  buffers.push_back(loud);
  buffers.emplace_back(1920, 0.0f);
  buffers.emplace_back(1920, 0.0f);
  buffers.emplace_back(1920, 0.0f);
  buffers.push_back(loud);
  buffers.emplace_back(1918, 0.1f);
  size_t next = 0;
  AudioFrameSource source = [&]() -> std::optional<Result<std::vector<float>, Error>> {
    if (next == buffers.size())
      return std::nullopt;
    return Result<std::vector<float>, Error>(buffers[next++]);
  };
  auto channel = std::make_shared<AudioPacketChannel>();
  run_audio_encode(source, channel, 0xABCD, 65'535, 1'000, "s");
  std::vector<rtc::RtpPacket> packets;
  while (auto p = channel->try_recv())
    packets.push_back(std::move(*p));
  EXPECT_TRUE(channel->drained());
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].header.payload_type, 111);
  EXPECT_EQ(packets[0].header.ssrc, 0xABCDu);
  EXPECT_EQ(packets[0].header.sequence_number, 65'535);
  EXPECT_EQ(packets[1].header.sequence_number, 0);
  EXPECT_EQ(packets[1].header.timestamp, 1'000u + 4 * 960);
  EXPECT_LE(packets[0].serialized_size(), kAudioMaxRtpPacket);
  EXPECT_EQ(log.with_message("audio encoding failed: expected 1920 samples, got 1918").size(), 1u);
}

TEST(SessionAudioThread, AClosedReceiverEndsTheThreadAtItsNextSend) {
  auto channel = std::make_shared<AudioPacketChannel>(1);
  std::vector<float> loud(1920, 0.2f);
  std::atomic<int> given{0};
  AudioFrameSource source = [&]() -> std::optional<Result<std::vector<float>, Error>> {
    ++given;
    return Result<std::vector<float>, Error>(loud);
  };
  std::thread t([&] { run_audio_encode(source, channel, 1, 0, 0, "s"); });
  // Whether the thread waits on the full channel already or is about to send, the send fails.
  while (given.load() < 1)
    std::this_thread::sleep_for(1ms);
  channel->close_receiving();
  t.join();
  EXPECT_TRUE(channel->drained());
}

}  // namespace
}  // namespace kestrovan::session
