// The session loop on a scripted peer connection and the manual clock: its set-up, the viewer's
// answer and candidates, and every end it can reach so far.
#include "session/session_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/eventually_test_support.h"
#include "base/testing/recorded_log_test_support.h"
#include "media/codec_choice.h"
#include "platform/sim/testing/testing.h"
#include "runtime/blocking.h"
#include "session/testing/scripted_peer_test_support.h"

namespace kestrovan::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using State = webrtc::RTCPeerConnectionState;
namespace sp = protocol::signal_payload;

const media::VideoCodec kAv1 = media::VideoCodec::Av1{false};
const media::VideoCodec kVp9 = media::VideoCodec::Vp9{media::ChromaFormat::I420, false};

// An offer the PIN binding can read: one media section with its fingerprint.
const std::string kOfferSdp =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=setup:actpass\r\na=fingerprint:sha-256 "
    "5C:13:A9:1E:88:0F:4B:7D:22:E6:93:C1:0A:5F:B8:34:D2:71:6E:9C:03:AB:58:F4:27:80:1D:C6:E9:3B:"
    "72:A5\r\n";

// Records what the loop asks and answers as the test says; shared with the loop's thread.
struct ScriptedPeer final : testing::RecordingPeer {
  std::optional<std::string> applied;  // guarded by mutex: the answer's SDP
  bool video_without_sender = false;
  std::optional<SelectedPair> pair = SelectedPair{protocol::NetworkPath::Direct, {}};
  std::optional<std::pair<uint64_t, uint64_t>> bytes = std::pair<uint64_t, uint64_t>{1234, 567};

  asio::awaitable<void> add_video(std::span<const media::VideoCodec> codecs,
                                  uint32_t ssrc) override {
    (void)ssrc;
    if (video_without_sender)
      throw Error("the video line has no sender");
    note("add_video " + std::to_string(codecs.size()));
    co_return;
  }
  asio::awaitable<void> add_audio(uint32_t) override {
    note("add_audio");
    co_return;
  }
  asio::awaitable<void> create_input_channel() override {
    note("create_input_channel");
    co_return;
  }
  asio::awaitable<std::string> create_offer() override {
    note("create_offer");
    co_return kOfferSdp;
  }
  asio::awaitable<void> switch_video_codec(const media::VideoCodec& codec) override {
    note(std::string("switch ") + std::string(media::video_codec_label(codec)));
    co_return;
  }
  asio::awaitable<void> apply_answer(std::string sdp) override {
    note("apply_answer");
    std::lock_guard lock(mutex);
    applied = std::move(sdp);
    co_return;
  }
  asio::awaitable<std::optional<std::string>> remote_description() override {
    std::lock_guard lock(mutex);
    co_return applied;
  }
  asio::awaitable<Result<void, webrtc::WebrtcError>> add_remote_candidate(
      webrtc::RTCIceCandidateInit candidate) override {
    note("add_candidate " + candidate.candidate);
    co_return Result<void, webrtc::WebrtcError>();
  }
  asio::awaitable<std::optional<SelectedPair>> selected_pair() override {
    note("selected_pair");
    co_return pair;
  }
  asio::awaitable<ConnectionReading> read_connection() override {
    note("read_connection");
    co_return ConnectionReading{pair, bytes};
  }
};

std::string answer_sdp(std::string_view types) {
  return "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF " + std::string(types) + "\r\n";
}

protocol::SignalPayload answer(std::string_view types) {
  sp::Answer a;
  a.sdp = answer_sdp(types);
  return a;
}
protocol::SignalPayload ice(std::string line) {
  return sp::Ice{std::move(line), "0", uint16_t{0}};
}

// Streaming, once it starts, looks at the machine (the pointer's shape, the clock).
struct LoopHarness : testing::OnTestMachine, testing::LoopRun<ScriptedPeer> {
  std::vector<std::optional<uint8_t>> paths;
  std::shared_ptr<apps::WindowFollowing> follow;

  LoopHarness() : LoopRun(7) {}
  ~LoopHarness() { stop(); }

  void start(SessionBinding binding = {}, std::vector<media::VideoCodec> codecs = {kAv1, kVp9}) {
    SessionLoopInputs in = inputs(1);
    in.codecs = std::move(codecs);
    in.binding = std::move(binding);
    in.status_set_path = [this](std::optional<uint8_t> p) { paths.push_back(p); };
    in.follow = follow;
    run(std::move(in));
  }
  bool settled(std::chrono::milliseconds wait = 100ms) {
    return result.wait_for(wait) == std::future_status::ready;
  }
  NegotiationOutcome finish() {
    auto ended = outcome(60s);
    runner.join();
    return ended;
  }
  // Advances the manual clock in steps, so the loop sees each one.
  void advance(std::chrono::nanoseconds total) { advance_in_steps(total, 100ms, 1ms); }
  // Advances the manual clock by `total`, then on in steps until the loop has ended. The loop
  // reads the clock for a timer when its thread gets to it, which on a loaded machine may be a few
  // steps into the advance: the timer is then due that much later.
  void advance_until_ended(std::chrono::nanoseconds total) {
    advance(total);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!settled(1ms) && std::chrono::steady_clock::now() < give_up)
      clock.advance(100ms);
  }
  std::vector<protocol::StreamerToServer> sent() {
    auto all = outbox->take_all();
    return {all.begin(), all.end()};
  }
  // The viewer answers with AV1 and VP9; once the answer is applied the connection comes up and
  // its input channel opens, so streaming starts.
  bool answer_and_stream() {
    channel.sender.send(SessionSignal{answer("45 98")});
    if (!wait_for_call("apply_answer"))
      return false;
    events->push(StateChangeEvent{State::Connected});
    events->push(InputChannelEvent{InputChannelEvent::Kind::Open, ""});
    return true;
  }
  // The offer is out and the loop's timers are set.
  bool wait_for_offer() {
    if (!wait_for_call("create_offer"))
      return false;
    const bool out = eventually([&] { return !outbox->empty(); }, 30s, 1ms);
    std::this_thread::sleep_for(10ms);
    return out;
  }
};

struct LoopFixture : ::testing::Test, LoopHarness {};

bool eventually_no_blocking_threads() {
  return eventually([] { return runtime::blocking_jobs_running() == 0; });
}

std::string describe(const NegotiationOutcome& o) {
  if (auto* e = std::get_if<NegotiationEnded>(&o))
    return e->may_return ? "Ended(true)" : "Ended(false)";
  if (auto* r = std::get_if<NegotiationReason>(&o))
    return "Reason(" + r->text + ")";
  return "Error(" + std::get<NegotiationError>(o).error.joined() + ")";
}

TEST_F(LoopFixture, SetsUpInOrderAndSendsTheOffer) {
  start();
  ASSERT_TRUE(wait_for_offer());
  EXPECT_EQ(peer->taken(), (std::vector<std::string>{"add_video 2", "add_audio",
                                                     "create_input_channel", "create_offer"}));
  for (int i = 0; i < 200 && outbox->empty(); ++i)
    std::this_thread::sleep_for(1ms);
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  const auto& signal = std::get<protocol::to_server::Signal>(messages[0]);
  const auto& offer = std::get<sp::Offer>(signal.payload);
  EXPECT_TRUE(offer.ice_restart);
  EXPECT_EQ(offer.generation, 0u);
  EXPECT_FALSE(offer.bind);
}

TEST_F(LoopFixture, EndsAsTheTableSays) {
  struct Case {
    const char* what;
    std::function<void(LoopHarness&)> act;
    std::string expected;
  } cases[] = {
      {"connect deadline", [](LoopHarness& f) { f.advance_until_ended(30s); },
       "Reason(viewer did not connect in time)"},
      {"connected, input never opened",
       [](LoopHarness& f) {
         f.events->push(StateChangeEvent{State::Connected});
         f.advance_until_ended(30s);
       },
       "Reason(viewer did not connect in time)"},
      {"connection closed, then the linger passes",
       [](LoopHarness& f) {
         f.events->push(StateChangeEvent{State::Closed});
         f.advance_until_ended(2s);
       },
       "Reason(connection closed)"},
      {"connection failed", [](LoopHarness& f) {
         f.events->push(StateChangeEvent{State::Failed});
         f.advance_until_ended(2s);
       },
       "Reason(connection failed)"},
      {"closed, then End(false) within the linger",
       [](LoopHarness& f) {
         f.events->push(StateChangeEvent{State::Closed});
         std::this_thread::sleep_for(20ms);
         f.advance(1500ms);
         f.channel.sender.send(SessionSignal{ice("candidate:1 1 udp 1 10.0.0.1 9 typ host")});
         f.channel.sender.send(SessionEnd{false});
       },
       "Ended(false)"},
      {"input channel closed",
       [](LoopHarness& f) {
         f.events->push(InputChannelEvent{InputChannelEvent::Kind::Closed, ""});
         f.advance_until_ended(2s);
       },
       "Reason(input channel closed)"},
      {"End(true)", [](LoopHarness& f) { f.channel.sender.send(SessionEnd{true}); },
       "Ended(true)"},
      {"End(false)", [](LoopHarness& f) { f.channel.sender.send(SessionEnd{false}); },
       "Ended(false)"},
      {"the command channel closed",
       [](LoopHarness& f) { f.channel.sender = SessionCommandSender(); }, "Ended(true)"},
      {"an answer without a video section",
       [](LoopHarness& f) {
         sp::Answer a;
         a.sdp = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
         f.channel.sender.send(SessionSignal{a});
       },
       "Error(the answer has no video media section)"},
      {"an answer that refuses video",
       [](LoopHarness& f) { f.channel.sender.send(SessionSignal{answer("0")}); },
       "Error(the viewer accepted none of the offered codecs (AV1, VP9))"},
      {"the outbox gone when a candidate is sent",
       [](LoopHarness& f) {
         f.outbox->close();
         f.events->push(LocalCandidateEvent{{"candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host",
                                             "0", uint16_t{0}, {}, {}},
                                            ""});
       },
       "Error(sending a candidate: the hub connection is gone)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopHarness f;
    f.start();
    ASSERT_TRUE(f.wait_for_offer());
    c.act(f);
    EXPECT_EQ(describe(f.finish()), c.expected);
  }
}

TEST_F(LoopFixture, ARefusedVideoLineIsAnErrorAtSetUp) {
  peer->video_without_sender = true;
  start();
  EXPECT_EQ(describe(finish()), "Error(the video line has no sender)");
}

TEST_F(LoopFixture, AnAnswerWithoutBindInABoundSessionIsPinWrong) {
  auto keys = std::make_shared<pin::SessionKeys>();
  keys->binding = pin::SecretBytes(std::vector<uint8_t>(32, 1));
  RecordedLog log;
  start(SessionBinding{keys, {}});
  ASSERT_TRUE(wait_for_offer());
  for (int i = 0; i < 200 && outbox->empty(); ++i)
    std::this_thread::sleep_for(1ms);
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  const auto& offer =
      std::get<sp::Offer>(std::get<protocol::to_server::Signal>(messages[0]).payload);
  EXPECT_TRUE(offer.bind);  // a bound session's offer carries its bind
  channel.sender.send(SessionSignal{answer("45")});
  EXPECT_EQ(describe(finish()), "Reason(pin wrong)");
  EXPECT_EQ(log.with_message("the session's DTLS binding does not hold: the answer has no bind")
                .size(),
            1u);
  EXPECT_EQ(peer->taken().back(), "create_offer");  // nothing of the answer was applied
}

TEST_F(LoopFixture, CandidatesBeforeTheAnswerAreAppliedAfterItInOrder) {
  RecordedLog log;
  start();
  ASSERT_TRUE(wait_for_offer());
  const std::string a = "candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host";
  const std::string b = "candidate:2 1 udp 1686052607 203.0.113.9 40000 typ srflx raddr "
                        "192.168.1.5 rport 50000";
  channel.sender.send(SessionSignal{ice(a)});
  channel.sender.send(SessionSignal{ice(b)});
  channel.sender.send(SessionSignal{answer("98 45")});
  const std::string c = "candidate:3 1 udp 2122260223 192.168.1.6 50001 typ host";
  channel.sender.send(SessionSignal{ice(c)});
  ASSERT_TRUE(wait_for_call("add_candidate " + c));
  EXPECT_EQ(peer->taken(),
            (std::vector<std::string>{"add_video 2", "add_audio", "create_input_channel",
                                      "create_offer", "switch VP9", "apply_answer",
                                      "add_candidate " + a, "add_candidate " + b,
                                      "add_candidate " + c}));
  EXPECT_EQ(log.with_message("the viewer did not take AV1 (it cannot decode it, or prefers VP9)")
                .size(),
            1u);
  const auto picked = log.with_message("the viewer's answer picked VP9");
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].field("codec"), "VP9");
}

TEST_F(LoopFixture, ConnectedLogsThePathAndStreamingLiftsTheDeadline) {
  RecordedLog log;
  start();
  ASSERT_TRUE(wait_for_offer());
  channel.sender.send(SessionSignal{answer("45 98")});
  ASSERT_TRUE(wait_for_call("apply_answer"));
  advance(1200ms);
  events->push(StateChangeEvent{State::Connected});
  events->push(InputChannelEvent{InputChannelEvent::Kind::Open, ""});
  ASSERT_TRUE(wait_for_call("read_connection"));
  advance(31s);
  EXPECT_FALSE(settled());
  const auto connected = log.with_message("connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].field("path"), "direct");
  EXPECT_GE(std::stoll(connected[0].field("ms")), 1200);
  EXPECT_EQ(paths, (std::vector<std::optional<uint8_t>>{kPathDirect}));
  // The 5 s sample ran meanwhile, several times.
  size_t samples = 0;
  for (const auto& call : peer->taken())
    samples += call == "selected_pair";
  EXPECT_GE(samples, 5u);
  channel.sender.send(SessionEnd{false});
  EXPECT_EQ(describe(finish()), "Ended(false)");
  // The connected reading took the transport's counters with the path.
  EXPECT_EQ(tally.path(), protocol::NetworkPath::Direct);
  EXPECT_EQ(tally.bytes_sent(), 1234u);
  EXPECT_EQ(tally.bytes_received(), 567u);
}

// Keeps the loop's event queue busy with keyframe requests from a thread of its own until it
// ends.
class KeyframeFlood {
 public:
  explicit KeyframeFlood(SessionEventQueue& events)
      : thread_([this, &events] {
          while (!ending_) {
            if (events.empty()) {
              for (int i = 0; i < 64; ++i)
                events.push(KeyframeRequestedEvent{});
            }
            std::this_thread::yield();
          }
        }) {}
  ~KeyframeFlood() { end(); }
  void end() {
    ending_ = true;
    if (thread_.joinable())
      thread_.join();
  }

 private:
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

TEST_F(LoopFixture, ABusySourceStarvesNeitherTheCommandsNorTheDeadline) {
  start();
  ASSERT_TRUE(wait_for_offer());
  KeyframeFlood flood(*events);
  advance_until_ended(30s);
  const auto outcome = finish();
  flood.end();
  EXPECT_EQ(describe(outcome), "Reason(viewer did not connect in time)");

  // The same flood with an End from the hub.
  LoopHarness f;
  f.start();
  ASSERT_TRUE(f.wait_for_offer());
  KeyframeFlood flood2(*f.events);
  std::this_thread::sleep_for(20ms);
  f.channel.sender.send(SessionEnd{false});
  const auto ended = f.finish();
  flood2.end();
  EXPECT_EQ(describe(ended), "Ended(false)");
}

// What the window following asked of the session, from the loop's thread.
using FollowCalls = testing::CallRecord;

apps::FollowSeams recording_seams(FollowCalls& calls) {
  apps::FollowSeams s;
  s.wait_for_window_back = [&calls](const apps::WindowFollow&, bool, auto) {
    calls.note("wait");
    return apps::ReplacementWatch{
        runtime::start_blocking_job([] { return std::optional<apps::ReplacementCandidate>{}; }),
        std::make_shared<std::atomic<bool>>(false)};
  };
  s.current_game = [] { return std::optional<apps::GameOutcome>{}; };
  s.take_window = [&calls](WindowId w, const std::optional<apps::GameOutcome>&,
                           apps::WindowEventSink) {
    calls.note(fmt::format("take {:#x}", w));
    return std::optional<std::string>{};
  };
  s.register_session = [](WindowId) {};
  s.reset_picture_size = [] {};
  s.start_input_thread = [](WindowId) {};
  s.restart_pipeline = [&calls](WindowId w) { calls.note(fmt::format("pipeline {:#x}", w)); };
  s.repoint_audio = [](WindowId, auto) {};
  s.resend_frame_size = [] {};
  s.send_app_closed = [&calls] { calls.note("app_closed"); };
  s.note_window_process = [](uint32_t, uint64_t, const std::string&) { return false; };
  s.session_app_exe = [] { return std::optional<std::string>{}; };
  return s;
}

// A desktop of two windows: the app's (0x10010, pid 42) and one its process started
// (0x10020, pid 43) that covers it.
apps::FollowMachine two_window_machine(std::shared_ptr<std::atomic<bool>> second_open) {
  apps::FollowMachine m;
  auto open = [second_open] {
    std::vector<WindowId> out{0x10010};
    if (*second_open)
      out.insert(out.begin(), 0x10020);
    return out;
  };
  m.top_level_windows = open;
  m.list_open_windows = [open] {
    std::vector<protocol::AppInfo> out;
    for (WindowId w : open())
      out.push_back({.id = w, .title = fmt::format("w{:#x}", w), .exe = "App.exe"});
    return out;
  };
  m.list_processes = [] {
    return std::vector<platform::ProcessEntry>{{"App.exe", 100, 42, 1}, {"Game.exe", 900, 43, 42}};
  };
  m.parent_pairs = [] { return std::vector<platform::ParentPair>{{42, 1}, {43, 42}}; };
  m.window_process = [](WindowId w) { return std::optional<uint32_t>(w == 0x10010 ? 42 : 43); };
  m.image_path = [](uint32_t pid) {
    return std::optional<std::string>(pid == 42 ? "C:\\Acme\\App.exe" : "C:\\Acme\\Game.exe");
  };
  m.frame = [](WindowId) { return std::optional<platform::Rect>(platform::Rect{0, 0, 800, 600}); };
  m.foreground = [] { return WindowId{0x10020}; };
  m.window_above = [](WindowId w) { return w == 0x10010 ? WindowId{0x10020} : WindowId{0}; };
  m.tool_or_console = [](WindowId) { return false; };
  m.is_window = [open](WindowId w) {
    const auto all = open();
    return std::find(all.begin(), all.end(), w) != all.end();
  };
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

// The following of the app's window 0x10010 for the loop, recorded on `recorded` and followed on
// `machine`.
std::shared_ptr<apps::WindowFollowing> follow_app_window(const apps::FollowMachine& recorded,
                                                         const apps::FollowMachine& machine,
                                                         apps::FollowSeams seams,
                                                         platform::Clock& clock) {
  auto first = apps::make_window_follow(recorded, protocol::Uuid{}, 0x10010, 500);
  return std::make_shared<apps::WindowFollowing>(protocol::Uuid{}, first, machine, std::move(seams),
                                                 clock);
}

TEST_F(LoopFixture, TheAppWindowGoneWithNothingToFollowEndsWithAppClosed) {
  RecordedLog log;
  FollowCalls calls;
  auto second = std::make_shared<std::atomic<bool>>(false);
  const auto machine = two_window_machine(second);
  follow = follow_app_window(machine, machine, recording_seams(calls), clock);
  start();
  ASSERT_TRUE(wait_for_offer());
  follow->event_sink()(0);
  EXPECT_EQ(describe(finish()), "Reason(app closed)");
  EXPECT_EQ(calls.taken(), (std::vector<std::string>{"wait", "app_closed"}));
  EXPECT_EQ(log.with_message("no window replaced it; the app closed").size(), 1u);
  EXPECT_TRUE(eventually_no_blocking_threads());
}

TEST_F(LoopFixture, WhileStreamingTheScanFollowsALaunchedWindowAtTheHeadOfAPass) {
  RecordedLog log;
  FollowCalls calls;
  auto second = std::make_shared<std::atomic<bool>>(false);
  const auto machine = two_window_machine(second);
  follow = follow_app_window(machine, machine, recording_seams(calls), clock);
  *second = true;
  start();
  ASSERT_TRUE(wait_for_offer());
  // Not streaming yet: no scan.
  advance(2s);
  EXPECT_TRUE(calls.taken().empty());
  ASSERT_TRUE(answer_and_stream());
  for (int i = 0; i < 500 && calls.taken().size() < 2; ++i)
    advance(100ms);
  EXPECT_EQ(calls.taken(), (std::vector<std::string>{"take 0x10020", "pipeline 0x10020"}));
  const auto line = log.with_message(
      "following a window the app launched: 0x10010 \u2192 0x10020, exe C:\\Acme\\Game.exe");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("link"), "child");
  channel.sender.send(SessionEnd{false});
  EXPECT_EQ(describe(finish()), "Ended(false)");
  EXPECT_TRUE(eventually_no_blocking_threads());
}

TEST_F(LoopFixture, ALaunchedWindowThatVanishesBeforeItIsTakenLeavesTheLauncherFollowed) {
  RecordedLog log;
  FollowCalls calls;
  auto second = std::make_shared<std::atomic<bool>>(false);
  const auto machine = two_window_machine(second);
  auto seams = recording_seams(calls);
  seams.take_window = [&calls, second](WindowId w, const std::optional<apps::GameOutcome>&,
                                       apps::WindowEventSink) -> std::optional<std::string> {
    calls.note(fmt::format("take {:#x}", w));
    if (w != 0x10020)
      return std::nullopt;
    *second = false;  // gone as it was taken
    return "window 0x10020 does not exist";
  };
  // The vanished window's process reads 0 once it is gone.
  auto vanishing = machine;
  vanishing.window_process = [second](WindowId w) -> std::optional<uint32_t> {
    if (w == 0x10010)
      return 42;
    if (*second)
      return 43;
    return std::nullopt;
  };
  follow = follow_app_window(machine, vanishing, seams, clock);
  *second = true;
  start();
  ASSERT_TRUE(wait_for_offer());
  ASSERT_TRUE(answer_and_stream());
  for (int i = 0; i < 500 && calls.taken().size() < 3; ++i)
    advance(100ms);
  EXPECT_EQ(calls.taken(),
            (std::vector<std::string>{"take 0x10020", "take 0x10010", "pipeline 0x10010"}));
  EXPECT_EQ(log.with_message("the new window 0x10020 went before it could be taken (window "
                             "0x10020 does not exist): looking for the next")
                .size(),
            1u);
  channel.sender.send(SessionEnd{false});
  EXPECT_EQ(describe(finish()), "Ended(false)");
  EXPECT_EQ(follow->followed().window, 0x10010u);
  EXPECT_TRUE(follow->launcher_stack().empty());
  EXPECT_TRUE(eventually_no_blocking_threads());
}

}  // namespace
}  // namespace kestrovan::session
