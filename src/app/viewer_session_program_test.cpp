// Whole viewer sessions from outside: the real program's `run` on a simulated machine, a hub
// double sending the session request, and headless Chromium as the phone, each inside a network
// namespace that holds only loopback.
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/testing/viewer_test_harness.h"

namespace kestrovan {
namespace {

using hub::testing::ChromiumViewer;
using hub::testing::logged_regex;
using hub::testing::StreamerUnderTest;
using namespace std::chrono_literals;

// The session's line once its peer connection connected, with the path it took.
constexpr char kConnectedLine[] = R"( connected .*path=)";

// The SDP's lines, without their line ends.
std::vector<std::string> sdp_lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty())
      out.push_back(line);
  }
  return out;
}
std::string sdp_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines)
    out += l + "\r\n";
  return out;
}

// The answer as a viewer that cannot decode AV1 gives it: the video section keeps VP9 (and the
// retransmission formats of what it keeps) only.
std::string answer_without_av1(const std::string& sdp) {
  auto lines = sdp_lines(sdp);
  std::set<std::string> dropped;
  const std::regex av1(R"(^a=rtpmap:(\d+) AV1/90000$)");
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, av1))
      dropped.insert(m[1]);
  }
  const std::regex rtx(R"(^a=fmtp:(\d+) apt=(\d+)$)");
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, rtx) && dropped.contains(m[2]))
      dropped.insert(m[1]);
  }
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with("m=video ")) {
      std::istringstream words(l);
      std::string word;
      std::string line;
      for (int i = 0; words >> word; ++i) {
        if (i >= 3 && dropped.contains(word))
          continue;
        line += (line.empty() ? "" : " ") + word;
      }
      out.push_back(line);
      continue;
    }
    bool drop = false;
    for (const auto& pt : dropped) {
      for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"})
        drop |= l.starts_with(prefix + pt + " ");
    }
    if (!drop)
      out.push_back(l);
  }
  return sdp_text(out);
}

// The answer of a viewer that refuses the data channel: its application section rejected (port
// 0, out of the bundle).
std::string answer_without_data_channel(const std::string& sdp) {
  auto lines = sdp_lines(sdp);
  std::string mid;
  bool in_application = false;
  for (auto& l : lines) {
    if (l.starts_with("m="))
      in_application = l.starts_with("m=application ");
    if (in_application && l.starts_with("m=application ")) {
      const auto first = l.find(' ');
      const auto second = l.find(' ', first + 1);
      l = l.substr(0, first + 1) + "0" + l.substr(second);
    }
    if (in_application && l.starts_with("a=mid:"))
      mid = l.substr(6);
  }
  for (auto& l : lines) {
    if (!mid.empty() && l.starts_with("a=group:BUNDLE")) {
      std::istringstream words(l);
      std::string word;
      std::string line;
      while (words >> word)
        if (word != mid)
          line += (line.empty() ? "" : " ") + word;
      l = line;
    }
  }
  return sdp_text(lines);
}

class ViewerSessionProgram : public ::testing::Test {
 protected:
  // The session's `end_session` reason, once it came within `limit`.
  static std::optional<std::string> end_reason(StreamerUnderTest& pc, ChromiumViewer& viewer,
                                               std::chrono::milliseconds limit) {
    std::optional<std::string> reason;
    viewer.run_until(
        [&] {
          for (const auto& m : pc.sent_of("end_session"))
            reason = m.value("reason", "");
          return reason.has_value();
        },
        limit);
    return reason;
  }
  // Requests a session and moves signals until it is connected with "input" open and the first
  // `frame_size` came on it.
  static bool connect_streaming(StreamerUnderTest& pc, ChromiumViewer& viewer, uint64_t app) {
    pc.request_session(app);
    return viewer.run_until(
        [&] {
          return viewer.saw("channelOpen", "label", "input") &&
                 !viewer.input_events("frame_size").empty();
        },
        30s);
  }
  // Waits until Chromium decoded `more` pictures beyond those it had and shows them at the size
  // of the last `frame_size`; the inbound-rtp entry of the last look.
  static nlohmann::json decoded_at_last_frame_size(ChromiumViewer& viewer, int more,
                                                   std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    nlohmann::json last;
    int64_t base = -1;
    while (std::chrono::steady_clock::now() < until) {
      if (auto video = viewer.inbound_video()) {
        last = *video;
        const auto decoded = video->value("framesDecoded", int64_t{0});
        if (base < 0)
          base = decoded;
        const auto sizes = viewer.input_events("frame_size");
        if (decoded >= base + more && !sizes.empty() &&
            video->value("frameWidth", 0u) == sizes.back().value("width", 0u) &&
            video->value("frameHeight", 0u) == sizes.back().value("height", 0u))
          return last;
      }
      (void)viewer.run_until([] { return false; }, 200ms);
    }
    return last;
  }
  // The simulated window titled `title` in desktop/windows.json.
  static nlohmann::json window_titled(StreamerUnderTest& pc, const std::string& title) {
    const auto file = pc.machine().read_json("desktop/windows.json");
    for (const auto& w : file["windows"])
      if (w.value("title", "") == title)
        return w;
    return nullptr;
  }

  // Starts the program (`run`'s words) with the app "Acme", whose window shows `content`, then
  // opens Chromium's page, kept `page_seconds`: what most cases begin with. Fails, with the
  // program's log, when the program did not offer the app or the page did not come. What it
  // started stays until the next open or the case's end.
  ::testing::AssertionResult open(std::vector<std::string> run,
                                  int page_seconds = 40,
                                  nlohmann::json content = nullptr,
                                  std::map<std::string, std::string> environment = {}) {
    stage_.reset();
    stage_ = std::make_unique<Stage>();
    stage_->pc.add_app("Acme", {100, 100, 900, 700}, std::move(content));
    stage_->pc.start(std::move(run), std::move(environment));
    if (stage_->pc.connect())
      stage_->app = stage_->pc.app_id("Acme");
    if (stage_->app == 0)
      return ::testing::AssertionFailure() << "the program offered no app\n" << stage_->pc.log();
    stage_->viewer.emplace(stage_->pc, page_seconds);
    if (!stage_->viewer->ready())
      return ::testing::AssertionFailure() << "Chromium's page did not come";
    return ::testing::AssertionSuccess();
  }
  // open(), then a session of the app: connected, "input" open and the first `frame_size` come.
  ::testing::AssertionResult open_streaming(std::vector<std::string> run,
                                            int page_seconds = 40,
                                            nlohmann::json content = nullptr) {
    auto opened = open(std::move(run), page_seconds, std::move(content));
    if (!opened)
      return opened;
    if (!connect_streaming(program(), page(), app()))
      return ::testing::AssertionFailure() << program().log() << page().browser_log();
    return ::testing::AssertionSuccess();
  }
  StreamerUnderTest& program() { return stage_->pc; }
  ChromiumViewer& page() { return *stage_->viewer; }
  uint64_t app() const { return stage_->app; }

  // The viewer leaves (the hub's session_ended) and the session ends.
  void viewer_leaves() {
    program().end_session("viewer left");
    EXPECT_TRUE(
        page().run_until([&] { return program().logged("session: session ended id="); }, 10s))
        << program().log();
  }

 private:
  struct Stage {
    StreamerUnderTest pc;
    uint64_t app = 0;
    std::optional<ChromiumViewer> viewer;  // goes before the program
  };
  std::unique_ptr<Stage> stage_;
};

#define KESTROVAN_IN_OWN_NETWORK_NAMESPACE()                                         \
  KESTROVAN_REQUIRE_CHROMIUM_PEER();                                                 \
  if (auto status = ::kestrovan::webrtc::testing::rerun_in_network_namespace()) {    \
    EXPECT_EQ(*status, 0);                                                           \
    return;                                                                          \
  }

TEST_F(ViewerSessionProgram, ChromiumConnectsOnLoopbackAndOpensInput) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  ASSERT_TRUE(open({"run", "--codec", "vp9"}));
  auto& pc = program();
  auto& viewer = page();
  const uint64_t app = this->app();
  const auto started = std::chrono::steady_clock::now();
  pc.request_session(app);
  // The session's own "connected" line, with its path: "peer connection connected" comes first.
  const bool connected = viewer.run_until(
      [&] {
        return logged_regex(pc, kConnectedLine) && viewer.saw("channelOpen", "label", "input");
      },
      30s);
  ASSERT_TRUE(connected) << pc.log() << viewer.browser_log();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  const std::string log = pc.log();
  EXPECT_NE(log.find("offering VP9"), std::string::npos) << log;
  EXPECT_NE(log.find("a candidate of this PC: "), std::string::npos) << log;
  EXPECT_NE(log.find("a candidate of the phone"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"( connected .*path=direct.*ms=\d+)"))) << log;
  EXPECT_TRUE(viewer.saw("connectionState", "state", "connected"));
  // Our offer went first, as generation 0, before any candidate of ours.
  const auto signals = pc.signals();
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals.front().value("kind", ""), "offer");
  EXPECT_TRUE(signals.front().value("ice_restart", false));
  EXPECT_FALSE(signals.front().contains("bind"));
  // The viewer leaves; the session says nothing more of its own.
  viewer_leaves();
  EXPECT_TRUE(pc.sent_of("end_session").empty()) << pc.log();
  EXPECT_EQ(pc.stop(), 0);
}

// A hub that says in its first managed settings whether it takes session statistics: when it does,
// each of two sessions in a row reaches it as one session_stats soon after the session ended;
// when it does not, none is sent and the program says it dropped them.
TEST_F(ViewerSessionProgram, EachSessionsStatisticsReachAHubThatTakesThem) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "session_stats true" : "session_stats false");
    ASSERT_TRUE(open({"run", "--codec", "vp9"}, 40, nullptr,
                     {{"KESTROVAN_LOG",
                       "info,kestrovan_rtc=warn,kestrovan_ice=warn,"
                       "kestrovan_webrtc=warn,kestrovan_streamer::agent=debug"}}));
    auto& pc = program();
    // open_windows keeps the settings file's apps (the hub registers none).
    pc.link().send_text(
        fmt::format(R"({{"type":"managed","config":{{"apps":[],"policy":{{}},"open_windows":true,)"
                    R"("session_stats":{}}}}})",
                    takes));
    for (size_t session = 1; session <= 2; ++session) {
      // A page for each session.
      std::optional<ChromiumViewer> own_page;
      if (session > 1)
        own_page.emplace(pc);
      ChromiumViewer& viewer = own_page ? *own_page : page();
      ASSERT_TRUE(viewer.ready());
      ASSERT_TRUE(connect_streaming(pc, viewer, app())) << pc.log();
      const std::string id = pc.session_id();
      pc.end_session("viewer left");
      const auto ended = [&](const std::string& line) {
        const std::string log = pc.log();
        size_t count = 0;
        for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at)
          ++count;
        return count;
      };
      ASSERT_TRUE(viewer.run_until([&] { return ended("session statistics id=") >= session; }, 15s))
          << pc.log();
      if (!takes) {
        EXPECT_TRUE(viewer.run_until(
            [&] {
              return ended("the server does not take session statistics dropped=1") >= session;
            },
            10s))
            << pc.log();
        continue;
      }
      // No other message of the hub's is needed for it to come.
      ASSERT_TRUE(
          viewer.run_until([&] { return pc.sent_of("session_stats").size() >= session; }, 10s))
          << pc.log();
      const auto stats = pc.sent_of("session_stats").back()["stats"];
      SCOPED_TRACE(stats.dump());
      EXPECT_EQ(stats.value("session_id", ""), id);
      EXPECT_EQ(stats.value("path", ""), "lan");  // loopback
      EXPECT_EQ(stats.value("kind", ""), "direct_lan");
      EXPECT_EQ(stats.value("codec", ""), "vp9");
      EXPECT_GT(stats.value("bytes_sent", uint64_t{0}), 0u);
      EXPECT_GT(stats.value("bytes_received", uint64_t{0}), 0u);
    }
    EXPECT_EQ(pc.sent_of("session_stats").size(), takes ? 2u : 0u);
    EXPECT_EQ(pc.stop(), 0);
  }
}

// AV1 is offered first; a viewer that answers VP9 alone gets VP9 and decodes it.
TEST_F(ViewerSessionProgram, ViewerAnsweringVp9OnlyGetsVp9) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  ASSERT_TRUE(open({"run", "--codec", "av1"}));
  auto& pc = program();
  auto& viewer = page();
  const uint64_t app = this->app();
  viewer.shape_answer = [](nlohmann::json& answer) {
    answer["sdp"] = answer_without_av1(answer["sdp"]);
  };
  pc.request_session(app);
  ASSERT_TRUE(viewer.run_until(
      [&] {
        return logged_regex(pc, kConnectedLine) && viewer.saw("channelOpen", "label", "input");
      },
      30s))
      << pc.log() << viewer.browser_log();
  const std::string log = pc.log();
  EXPECT_NE(log.find("offering AV1, VP9"), std::string::npos) << log;
  EXPECT_NE(log.find("the viewer did not take AV1 (it cannot decode it, or prefers VP9)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("the viewer's answer picked VP9"), std::string::npos) << log;
  ASSERT_TRUE(viewer.run_until([&] { return !viewer.input_events("frame_size").empty(); }, 30s))
      << pc.log();
  const auto video = decoded_at_last_frame_size(viewer, 10, 40s);
  const auto sizes = viewer.input_events("frame_size");
  EXPECT_GE(video.value("framesDecoded", 0), 10) << video.dump() << "\n" << pc.log();
  EXPECT_EQ(video.value("frameWidth", 0u), sizes.back().value("width", 0u)) << video.dump();
  EXPECT_EQ(video.value("frameHeight", 0u), sizes.back().value("height", 0u)) << video.dump();
  EXPECT_EQ(pc.stop(), 0);
}

// ICE and DTLS connect, but the viewer refused the data channel: "input" never opens and the
// session gives up at its connect deadline.
TEST_F(ViewerSessionProgram, ViewerThatNeverOpensInputEndsAtTheDeadline) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  ASSERT_TRUE(open({"run", "--codec", "vp9"}));
  auto& pc = program();
  auto& viewer = page();
  const uint64_t app = this->app();
  viewer.shape_answer = [](nlohmann::json& answer) {
    answer["sdp"] = answer_without_data_channel(answer["sdp"]);
  };
  const auto started = std::chrono::steady_clock::now();
  pc.request_session(app);
  const auto reason = end_reason(pc, viewer, 60s);
  ASSERT_TRUE(reason) << pc.log() << viewer.browser_log();
  EXPECT_EQ(*reason, "viewer did not connect in time") << pc.log();
  const auto took = std::chrono::steady_clock::now() - started;
  // The deadline counts from the offer, which follows the app's start.
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 45s);
  EXPECT_TRUE(pc.logged("peer connection connected")) << pc.log();
  EXPECT_FALSE(viewer.saw("channelOpen", "label", "input"));
  EXPECT_EQ(pc.stop(), 0);
}

// Chromium decodes what the capture-encode pipeline makes of the app's window, with either
// codec, at the size the last `frame_size` announced.
TEST_F(ViewerSessionProgram, ChromiumDecodesTheAppWindowInEitherCodec) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  for (const std::string codec : {"vp9", "av1"}) {
    SCOPED_TRACE(codec);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(open_streaming({"run", "--codec", codec}));
    auto& pc = program();
    auto& viewer = page();
    const auto video = decoded_at_last_frame_size(viewer, 10);
    const auto sizes = viewer.input_events("frame_size");
    ASSERT_FALSE(sizes.empty());
    EXPECT_GE(video.value("framesDecoded", 0), 10) << video.dump() << "\n" << pc.log();
    EXPECT_EQ(video.value("frameWidth", 0u), sizes.back().value("width", 0u)) << video.dump();
    EXPECT_EQ(video.value("frameHeight", 0u), sizes.back().value("height", 0u)) << video.dump();
    const std::string name = codec == "vp9" ? "VP9" : "AV1";
    EXPECT_NE(pc.log().find("connected; streaming"), std::string::npos) << pc.log();
    EXPECT_NE(pc.log().find("the viewer's answer picked " + name), std::string::npos) << pc.log();
    viewer_leaves();
    EXPECT_EQ(pc.stop(), 0) << pc.log();
    std::printf("%s: %.1f s\n", codec.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}

// The viewer's pointer, keys and text reach the app's window through the input thread.
TEST_F(ViewerSessionProgram, ViewerInputLandsOnTheAppWindow) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  ASSERT_TRUE(open_streaming({"run", "--codec", "vp9"}));
  auto& pc = program();
  auto& viewer = page();
  const auto window = window_titled(pc, "Acme");
  ASSERT_TRUE(window.is_object());
  const auto handle = window["id"];

  for (const auto& m : {nlohmann::json{{"type", "mouse_move"}, {"x", 0.5}, {"y", 0.5}},
                        nlohmann::json{{"type", "mouse_button"}, {"x", 0.5}, {"y", 0.5},
                                       {"button", "left"}, {"down", true}},
                        nlohmann::json{{"type", "mouse_button"}, {"x", 0.5}, {"y", 0.5},
                                       {"button", "left"}, {"down", false}},
                        nlohmann::json{{"type", "key"}, {"vk", 0x41}, {"down", true}},
                        nlohmann::json{{"type", "key"}, {"vk", 0x41}, {"down", false}},
                        nlohmann::json{{"type", "text"}, {"text", "h\u00e9"}}})
    viewer.send_input(m);

  // a (the key), then h and \u00e9 (the text) reach the window.
  const bool landed = viewer.run_until(
      [&] { return pc.machine().window(std::stoull(handle.get<std::string>(), nullptr, 16))
                       .received_text() == "ah\u00e9"; },
      10s);
  const auto log = pc.machine().input_log();
  EXPECT_TRUE(landed) << nlohmann::json(log).dump() << "\n" << pc.log();
  // A record's `under` is the window below the pointer before the record moves it.
  int presses = 0;
  int keys = 0;
  for (const auto& line : log) {
    EXPECT_TRUE(line.value("inserted", false)) << line.dump();
    const auto flags = std::stoul(line.value("flags", "0"), nullptr, 16);
    if (line.value("kind", "") == "mouse" && (flags & 0x6) != 0) {  // left down or up
      ++presses;
      EXPECT_EQ(line["under"], handle) << line.dump();
    } else if (line.value("kind", "") == "key") {
      ++keys;
      EXPECT_EQ(line["fg"], handle) << line.dump();
    }
  }
  EXPECT_EQ(presses, 2) << nlohmann::json(log).dump();
  EXPECT_GE(keys, 4) << nlohmann::json(log).dump();
  EXPECT_EQ(pc.stop(), 0) << pc.log();
}

// A press on a point of the app's window that another program's always-on-top window covers is
// not injected: the viewer is told why on "input".
TEST_F(ViewerSessionProgram, APressOnACoveredPointIsRefusedToTheViewer) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  ASSERT_TRUE(open_streaming({"run", "--codec", "vp9"}));
  auto& pc = program();
  auto& viewer = page();
  platform::sim::WindowSpec cover;
  cover.cls = "OnTopNotes";
  cover.title = "Notes on top";
  cover.frame = {0, 0, 4000, 3000};
  cover.topmost = true;
  (void)pc.machine().open_window(cover);
  for (const bool down : {true, false})
    viewer.send_input({{"type", "mouse_button"}, {"x", 0.5}, {"y", 0.5}, {"button", "left"},
                       {"down", down}});
  const bool refused =
      viewer.run_until([&] { return !viewer.input_events("input_refused").empty(); }, 10s);
  ASSERT_TRUE(refused) << nlohmann::json(pc.machine().input_log()).dump() << "\n" << pc.log();
  EXPECT_EQ(viewer.input_events("input_refused").front().value("reason", ""), "covered");
  for (const auto& line : pc.machine().input_log()) {
    const auto flags = std::stoul(line.value("flags", "0"), nullptr, 16);
    EXPECT_FALSE(line.value("kind", "") == "mouse" && (flags & 0x6) != 0) << line.dump();
  }
  EXPECT_EQ(pc.stop(), 0) << pc.log();
}

// The session takes the app's window before it offers: window control fits it to the viewer, and
// with the clipboard shared (the settings' default) a text copied on the PC after the session
// began reaches the viewer, while what was on the clipboard before stays on the PC.
TEST_F(ViewerSessionProgram, TheAppsWindowIsTakenAndTheClipboardShared) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  ASSERT_TRUE(open({"run", "--codec", "vp9"}));
  auto& pc = program();
  auto& viewer = page();
  const uint64_t app = this->app();
  pc.machine().set_clipboard("copied before the session");
  pc.request_session(app);
  ASSERT_TRUE(viewer.run_until(
      [&] {
        return pc.logged("connected; streaming") &&
               pc.logged("the window as found, before it is fitted");
      },
      30s))
      << pc.log() << viewer.browser_log();

  auto clipboard_texts = [&] {
    std::string texts;
    for (const auto& e : viewer.events) {
      if (e.value("event", "") != "message" || !e.contains("text"))
        continue;
      const auto message = nlohmann::json::parse(e.value("text", ""), nullptr, false);
      if (message.is_object() && message.value("type", "") == "clipboard")
        texts += message.value("text", "") + "|";
    }
    return texts;
  };
  pc.machine().set_clipboard("copied on the PC");
  ASSERT_TRUE(viewer.run_until([&] { return !clipboard_texts().empty(); }, 10s))
      << pc.log() << viewer.browser_log();
  EXPECT_EQ(clipboard_texts(), "copied on the PC|");
  // The window is put back as the session's app ends, after "session ended".
  viewer_leaves();
  EXPECT_TRUE(page().run_until([&] { return pc.logged("put window "); }, 10s)) << pc.log();
  EXPECT_EQ(pc.stop(), 0);
}


// The app opens its main window and closes the first one while the session streams: the session
// follows the new window, and Chromium keeps decoding it at the size the last `frame_size` gave.
TEST_F(ViewerSessionProgram, AReplacedAppWindowKeepsStreaming) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  ASSERT_TRUE(open_streaming({"run", "--codec", "vp9"}));
  auto& pc = program();
  auto& viewer = page();
  const auto before = decoded_at_last_frame_size(viewer, 5);
  ASSERT_GE(before.value("framesDecoded", 0), 5) << before.dump() << "\n" << pc.log();
  const auto first = window_titled(pc, "Acme");
  ASSERT_TRUE(first.is_object());
  const platform::WindowId old_window = std::stoull(first["id"].get<std::string>(), nullptr, 16);

  platform::sim::WindowSpec spec;
  spec.pid = first["pid"].get<uint32_t>();
  spec.cls = "AcmeMain";
  spec.title = "Acme main";
  spec.frame = {150, 120, 790, 600};
  const platform::WindowId new_window = pc.machine().open_window(spec);
  pc.machine().window(old_window).close();

  const std::string replaced = fmt::format("the app's window was replaced: {:#x} \u2192 {:#x}",
                                           old_window, new_window);
  ASSERT_TRUE(viewer.run_until([&] { return pc.logged(replaced); }, 20s))
      << pc.log() << viewer.browser_log();
  const auto decoded_then = viewer.inbound_video().value_or(nlohmann::json::object());
  const auto after = decoded_at_last_frame_size(viewer, 10);
  EXPECT_GE(after.value("framesDecoded", int64_t{0}),
            decoded_then.value("framesDecoded", int64_t{0}) + 10)
      << after.dump() << "\n" << pc.log();
  EXPECT_FALSE(pc.logged("app closed")) << pc.log();
  EXPECT_TRUE(pc.sent_of("end_session").empty()) << pc.log();
  viewer_leaves();
  EXPECT_EQ(pc.stop(), 0) << pc.log();
}

// SIGTERM while a session is still ending: the app the session started ignores the request to
// close, so the session's close job is still waiting out its grace on a thread of its own when
// the program is told to end. The program lets the job finish (it ends the app) before its
// services go, and exits cleanly.
TEST_F(ViewerSessionProgram, SigtermWhileASessionEndsExitsCleanly) {
  StreamerUnderTest pc;
  const auto stubborn = pc.machine().sim_app(
      "Program Files/Acme/Acme.exe",
      {{"steps",
        {{{"window",
           {{"class", "AcmeMain"},
            {"title", "Acme"},
            {"frame", {100, 100, 900, 700}},
            {"behaviour", {{"on_close", "ignore"}}}}}}}}});
  pc.add_settings("[[apps.list]]\nname = \"Acme\"\ncommand = '" + stubborn.path.string() + "'\n");
  pc.start({"run", "--codec", "vp9"});
  ASSERT_TRUE(pc.connect()) << pc.log();
  const uint64_t app = pc.app_id("Acme");
  ASSERT_NE(app, 0u) << pc.log();
  pc.request_session(app);
  ASSERT_TRUE(pc.wait_sent(
      [](const nlohmann::json& m) {
        return m.value("type", "") == "signal" && m["payload"].value("kind", "") == "offer";
      },
      30s))
      << pc.log();
  // The viewer is gone for good: the session's end closes the app it started.
  pc.end_session("viewer left");
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!pc.logged("closing the app, as close_on_disconnect asks") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pc.logged("closing the app, as close_on_disconnect asks")) << pc.log();
  EXPECT_EQ(pc.stop(), 0) << pc.log();
  EXPECT_TRUE(pc.logged("ending what is left of the app's job")) << pc.log();
}

// What the viewer page sends on "input" besides pointer and keys: a new viewport refits the app's
// window, a new `frame_size` follows and Chromium decodes pictures of that size; a clipboard text
// lands on the PC's clipboard and is not sent back as the PC's own.
TEST_F(ViewerSessionProgram, ViewportAndClipboardFromTheViewer) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  ASSERT_TRUE(open_streaming({"run", "--codec", "vp9"}, 90));
  auto& pc = program();
  auto& viewer = page();
  const auto first = decoded_at_last_frame_size(viewer, 5);
  const auto before = viewer.input_events("frame_size").back();
  ASSERT_EQ(first.value("frameWidth", 0u), before.value("width", 0u)) << first.dump();

  // The session asked for a tall phone (1080 x 2340); the phone turns to landscape.
  viewer.send_input({{"type", "viewport"}, {"viewport", {{"width", 2340}, {"height", 1080}}}});
  ASSERT_TRUE(viewer.run_until(
      [&] {
        const auto sizes = viewer.input_events("frame_size");
        return sizes.back().value("width", 0u) != before.value("width", 0u) ||
               sizes.back().value("height", 0u) != before.value("height", 0u);
      },
      15s))
      << before.dump() << "\n" << pc.log();
  const auto after = viewer.input_events("frame_size").back();
  // Landscape now: wider than high, where the portrait fit was higher than wide.
  EXPECT_LT(before.value("width", 0u), before.value("height", 0u)) << before.dump();
  EXPECT_GT(after.value("width", 0u), after.value("height", 0u)) << after.dump();
  const auto video = decoded_at_last_frame_size(viewer, 5);
  EXPECT_EQ(video.value("frameWidth", 0u), after.value("width", 0u)) << video.dump();
  EXPECT_EQ(video.value("frameHeight", 0u), after.value("height", 0u)) << video.dump();

  const std::string text = "copied on the phone \u00e9\u20ac";
  viewer.send_input({{"type", "clipboard"}, {"text", text}, {"more", false}});
  const bool landed = viewer.run_until(
      [&] { return pc.machine().clipboard().value("text", "") == text; }, 10s);
  EXPECT_TRUE(landed) << pc.machine().clipboard().dump() << "\n" << pc.log();
  // Two of the session's clipboard polls later nothing came back.
  (void)viewer.run_until([] { return false; }, 1200ms);
  for (const auto& e : viewer.input_events("clipboard"))
    EXPECT_NE(e.value("text", ""), text) << "the viewer's own text came back";

  viewer_leaves();
  EXPECT_EQ(pc.stop(), 0) << pc.log();
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The lines of the program's log that hold `text`, oldest first.
std::vector<std::string> log_lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos)
      out.push_back(line);
  return out;
}

// A picture-size line that went up ("50% -> 75%", "75% -> 100%", "50% -> 100%").
bool picture_size_rose(const std::string& log) {
  const std::regex up(R"(picture size (\d+)% -> (\d+)%)");
  for (const auto& line : log_lines_with(log, "picture size ")) {
    std::smatch m;
    if (std::regex_search(line, m, up) && std::stoi(m[2]) > std::stoi(m[1]))
      return true;
  }
  return false;
}

// A rate limit on the big datagrams (the video) in the test's own namespace: the link estimate
// falls, the session lowers its bitrate and picture size, and after the limit is lifted both come
// back. The app's window changes every picture, so that the encoder spends what it is given and
// the estimate has sent traffic to rise on.
TEST_F(ViewerSessionProgram, BitrateAndPictureSizeFollowARateLimit) {
  KESTROVAN_IN_OWN_NETWORK_NAMESPACE();
  if (shell("nft --version >/dev/null 2>&1") != 0) {
    if (std::getenv("CI"))
      FAIL() << "nft is missing and CI is set";
    GTEST_SKIP() << "nft is not installed";
  }
  // The page stays for the whole test: the link takes its time to come back.
  ASSERT_TRUE(
      open_streaming({"run", "--codec", "vp9"}, 300, {{"kind", "pattern"}, {"noise", true}}));
  auto& pc = program();
  auto& viewer = page();
  (void)decoded_at_last_frame_size(viewer, 10);

  // 25,000 bytes a second of datagrams over 600 bytes: the video only (RTCP, sound and the
  // data channel's small messages pass).
  ASSERT_EQ(shell("nft add table inet kestrovan_rate && "
                  "nft add chain inet kestrovan_rate out '{ type filter hook output priority 0; }' && "
                  "nft add rule inet kestrovan_rate out udp length '>' 600 "
                  "limit rate over 25 kbytes/second drop"),
            0);
  // "adapting to the link" follows the picture size's line.
  const bool down = viewer.run_until(
      [&] { return pc.logged("picture size 100% -> ") && pc.logged("adapting to the link"); }, 30s);
  EXPECT_TRUE(down) << pc.log();
  ASSERT_EQ(shell("nft delete table inet kestrovan_rate"), 0);
  const size_t adapted_before = log_lines_with(pc.log(), "adapting to the link").size();

  // Back up: the picture size takes one step at a time, each at least 5 s after the last, and on
  // a loaded machine its own delays read as congestion now and then and cost the estimate some
  // of its climb.
  const bool up = viewer.run_until(
      [&] {
        const std::string log = pc.log();
        return picture_size_rose(log) &&
               log_lines_with(log, "adapting to the link").size() > adapted_before;
      },
      120s);
  EXPECT_TRUE(up) << pc.log();
  // Pictures still arrive, at the size the last frame_size gave.
  const auto video = decoded_at_last_frame_size(viewer, 10);
  const auto sizes = viewer.input_events("frame_size");
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(video.value("frameWidth", 0u), sizes.back().value("width", 0u)) << video.dump();
  for (const auto& line : log_lines_with(pc.log(), "picture size "))
    std::printf("%s\n", line.c_str());

  viewer_leaves();
  EXPECT_EQ(pc.stop(), 0) << pc.log();
}

}  // namespace
}  // namespace kestrovan
