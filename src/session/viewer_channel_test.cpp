// The viewer's sound decision, the dispatch of the viewer's messages, the clipboard pieces and
// the event send.
#include "session/viewer_channel.h"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "session/paths/testing/turn_tcp_test_support.h"
#include "session/session_log.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using testing::FieldLogCapture;
namespace vi = protocol::viewer_input;
namespace se = protocol::streamer_event;

TEST(ViewerWantsAudio, TheLastAudioSectionDecides) {
  struct Case {
    const char* sdp;
    bool wants;
  };
  const Case cases[] = {
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=recvonly\r\n", false},  // no audio section
      {"m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=recvonly\r\n", false},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=sendonly\r\n", false},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=inactive\r\n", false},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=recvonly\r\n", true},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\na=sendrecv\n", true},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111", true},
      {"m=audio\r\n", false},                          // no port
      {"m=audio 00 RTP/AVP 111\r\n", true},            // not exactly 0
      // a=sendonly of the video section does not touch the sound.
      {"m=audio 9 RTP 111\r\na=recvonly\r\nm=video 9 RTP 96\r\na=sendonly\r\n", true},
      {"m=audio 9 RTP 111\r\na=recvonly\r\nm=audio 0 RTP 111\r\n", false},
      {"m=audio 9 RTP 111\r\na=inactive\r\nm=audio 9 RTP 111\r\na=recvonly\r\n", true},
      {"m=audio 9 RTP 111\r\nm=video 9 RTP 96\r\nm=application 9 UDP/DTLS/SCTP x\r\n", true},
      {"", false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(viewer_wants_audio(k.sdp), k.wants) << k.sdp;
}

TEST(ClipboardPieces, CutAtCharacterStarts) {
  const std::string ascii(40'000, 'a');
  auto pieces = protocol::split_clipboard_text(ascii);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].text.size(), 16'384u);
  EXPECT_EQ(pieces[1].text.size(), 16'384u);
  EXPECT_EQ(pieces[2].text.size(), 7'232u);
  EXPECT_TRUE(pieces[0].more);
  EXPECT_TRUE(pieces[1].more);
  EXPECT_FALSE(pieces[2].more);

  // A three-byte character starting at byte 16,383 would be cut by the piece's end.
  const std::string wide = std::string(16'383, 'b') + "\xE2\x82\xAC";  // 16,386 bytes
  pieces = protocol::split_clipboard_text(wide);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, std::string(16'383, 'b'));
  EXPECT_EQ(pieces[1].text, "\xE2\x82\xAC");
  EXPECT_EQ(pieces[0].text + pieces[1].text, wide);

  pieces = protocol::split_clipboard_text("");
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], (protocol::ClipboardPiece{"", false}));
}

struct DispatchFixture : ::testing::Test {
  DispatchFixture() {
    targets.viewport = &viewport;
    targets.post_viewport = [this](const protocol::Viewport& v) { posted.push_back(v); };
    targets.last_input = &last_input;
    targets.to_input_thread = [this](protocol::ViewerInput in) { handed.push_back(in); };
  }
  void send(std::string_view text) {
    dispatch_viewer_message(text, clock.steady_now(), targets, "s7");
  }

  FieldLogCapture logs{kSessionLogTarget};
  platform::ManualClock clock;
  protocol::Viewport viewport{800, 600, 100, true};
  std::vector<protocol::Viewport> posted;
  std::optional<platform::SteadyTime> last_input;
  std::vector<protocol::ViewerInput> handed;
  ViewerInputTargets targets;
};

TEST_F(DispatchFixture, InputsGoToTheirPlacesAndPressesMarkActivity) {
  struct Case {
    const char* json;
    bool activity;
  };
  const Case cases[] = {
      {R"({"type":"mouse_move","x":0.5,"y":0.5})", false},
      {R"({"type":"mouse_button","x":0.1,"y":0.2,"button":"left","down":false})", false},
      {R"({"type":"mouse_button","x":0.1,"y":0.2,"button":"right","down":true})", true},
      {R"({"type":"key","vk":65,"down":false})", false},
      {R"({"type":"key","vk":65,"down":true})", true},
      {R"({"type":"text","text":""})", true},
      {R"({"type":"wheel","x":0.5,"y":0.5,"dx":0,"dy":120})", false},
      {R"({"type":"clipboard","text":"hi","more":false})", false},
  };
  size_t n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.json);
    clock.advance(1s);
    last_input.reset();
    send(k.json);
    ASSERT_EQ(handed.size(), ++n);
    EXPECT_EQ(protocol::de_viewer_input(k.json).value(), handed.back());
    EXPECT_EQ(last_input.has_value(), k.activity);
    if (k.activity) {
      EXPECT_EQ(*last_input, clock.steady_now());
    }
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DispatchFixture, ViewportGoesToTheWindowControlAndKeyframesToThePipeline) {
  send(R"({"type":"viewport","viewport":{"width":1080,"height":2340,"scale_pct":300,"span":false}})");
  const protocol::Viewport expected{1080, 2340, 300, false};
  EXPECT_EQ(viewport, expected);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], expected);

  send(R"({"type":"request_keyframe"})");  // no pipeline yet: nothing
  media::PipelineControl control;
  targets.pipeline = &control;
  EXPECT_FALSE(control.keyframe_wanted.load());
  send(R"({"type":"request_keyframe"})");
  EXPECT_TRUE(control.keyframe_wanted.load());
  EXPECT_TRUE(handed.empty());
  EXPECT_FALSE(last_input);
}

TEST_F(DispatchFixture, ABadMessageIsDroppedAndTheNextHandled) {
  send(R"({"type":"key","vk":65,)");
  send(R"({"type":"teleport"})");
  EXPECT_TRUE(handed.empty());
  ASSERT_EQ(logs.lines().size(), 2u);
  for (const auto& line : logs.lines()) {
    EXPECT_TRUE(line.message.starts_with("bad input message: ")) << line.message;
    EXPECT_GT(line.message.size(), std::string_view("bad input message: ").size());
    EXPECT_EQ(line.level, log::Level::Debug);
    EXPECT_EQ(line.fields.at("session_id"), "s7");
  }
  send(R"({"type":"text","text":"x"})");
  EXPECT_EQ(handed.size(), 1u);
}

// A channel whose second send fails.
struct FakeChannel {
  std::vector<std::string> sent;
  int calls = 0;
  boost::asio::awaitable<std::optional<std::string>> operator()(std::string text) {
    ++calls;
    std::optional<std::string> error;
    if (calls == 2)
      error = "channel closed";
    else
      sent.push_back(std::move(text));
    co_return error;
  }
};

boost::asio::awaitable<void> send_three(FakeChannel* channel, std::string clipboard) {
  const protocol::StreamerEvent first{se::FrameSize{1280, 720}};
  const protocol::StreamerEvent second{se::Clipboard{std::move(clipboard), false}};
  const protocol::StreamerEvent third{se::CursorHidden{}};
  co_await send_streamer_event(*channel, first, "s1");
  co_await send_streamer_event(*channel, second, "s1");
  co_await send_streamer_event(*channel, third, "s1");
}

TEST(SendStreamerEvent, SendsInOrderAndLogsAFailureWithoutItsContent) {
  FieldLogCapture logs{kSessionLogTarget};
  FakeChannel channel;
  const std::string secret = "my bank password";
  boost::asio::io_context io;
  boost::asio::co_spawn(io, send_three(&channel, secret), boost::asio::detached);
  io.run();
  const auto& sent = channel.sent;

  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], protocol::encode_streamer_event(se::FrameSize{1280, 720}));
  EXPECT_EQ(sent[1], protocol::encode_streamer_event(se::CursorHidden{}));
  ASSERT_EQ(logs.lines().size(), 1u);
  const auto line = logs.lines()[0];
  const size_t bytes = protocol::encode_streamer_event(se::Clipboard{secret, false}).size();
  EXPECT_EQ(line.message, "could not send clipboard event (" + std::to_string(bytes) +
                              " bytes): channel closed");
  EXPECT_EQ(line.message.find(secret), std::string::npos);
  EXPECT_EQ(line.level, log::Level::Debug);
  EXPECT_EQ(line.fields.at("session_id"), "s1");
}

TEST(SendStreamerEvent, NamesEveryEventType) {
  const std::pair<protocol::StreamerEvent, std::string_view> cases[] = {
      {se::FrameSize{}, "frame_size"},   {se::AppClosed{}, "app_closed"},
      {se::Cursor{}, "cursor"},          {se::CursorHidden{}, "cursor_hidden"},
      {se::Clipboard{}, "clipboard"},    {se::InputRefused{}, "input_refused"},
      {se::LockScreen{}, "lock_screen"},
  };
  for (const auto& [event, name] : cases) {
    EXPECT_EQ(streamer_event_type(event), name);
    // The name is the tag the viewer reads.
    EXPECT_NE(protocol::encode_streamer_event(event).find("\"type\":\"" + std::string(name) + "\""),
              std::string::npos)
        << name;
  }
}

}  // namespace
}  // namespace kestrovan::session
