// The main road, end to end: a fresh simulated PC with no streamer.json runs the real program's
// `run --server URL`, pairs by code with the hub double, connects, offers its app, and serves
// sessions to headless Chromium, which runs as the phone on the far side of a veth link: AV1 with
// input and the clipboard both ways, a rate limit and a lost path on the link; a viewer that takes
// VP9 only; a session with all UDP held back that relays over TCP through coturn. Then the PC
// reports each session's statistics to the hub. Every step prints its name and how long it took;
// a failed step names itself and shows the streamer's last log lines.
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/testing/viewer_test_harness.h"
#include "rtc/testing/coturn_harness.h"

namespace kestrovan {
namespace {

using hub::testing::ChromiumViewer;
using hub::testing::decodes_more;
using hub::testing::logged_regex;
using hub::testing::NftTable;
using hub::testing::PhoneNetwork;
using hub::testing::StreamerUnderTest;
using rtc::testing::Coturn;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The answer of a viewer that cannot decode AV1: the video section keeps the other formats (and
// the retransmission formats of what it keeps).
std::string answer_without_av1(const std::string& sdp) {
  std::vector<std::string> lines;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty())
      lines.push_back(line);
  }
  std::set<std::string> dropped;
  std::smatch m;
  const std::regex av1(R"(^a=rtpmap:(\d+) AV1/90000$)");
  for (const auto& l : lines)
    if (std::regex_match(l, m, av1))
      dropped.insert(m[1]);
  const std::regex rtx(R"(^a=fmtp:(\d+) apt=(\d+)$)");
  for (const auto& l : lines)
    if (std::regex_match(l, m, rtx) && dropped.contains(m[2]))
      dropped.insert(m[1]);
  std::string out;
  for (const auto& l : lines) {
    if (l.starts_with("m=video ")) {
      std::istringstream words(l);
      std::string word, kept;
      for (int i = 0; words >> word; ++i)
        if (i < 3 || !dropped.contains(word))
          kept += (kept.empty() ? "" : " ") + word;
      out += kept + "\r\n";
      continue;
    }
    bool drop = false;
    for (const auto& pt : dropped)
      for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"})
        drop |= l.starts_with(prefix + pt + " ");
    if (!drop)
      out += l + "\r\n";
  }
  return out;
}

// Whether the log from byte `from` on has a picture-size line that went down (or up).
bool picture_size_moved(const std::string& log, size_t from, bool down) {
  const std::regex line(R"(picture size (\d+)% -> (\d+)%)");
  const std::string tail = from < log.size() ? log.substr(from) : std::string();
  for (std::sregex_iterator it(tail.begin(), tail.end(), line), end; it != end; ++it) {
    const int old_size = std::stoi((*it)[1]), new_size = std::stoi((*it)[2]);
    if (down ? new_size < old_size : new_size > old_size)
      return true;
  }
  return false;
}

// How many sessions ended so far.
size_t sessions_ended(const StreamerUnderTest& pc) {
  const std::string log = pc.log();
  size_t count = 0;
  for (size_t at = 0; (at = log.find("session: session ended id=", at)) != std::string::npos; ++at)
    ++count;
  return count;
}

class MainRoad : public ::testing::Test {
 protected:
  // Runs one step of the walk: prints its name and time; a failure names it with the streamer's
  // last log lines. False ends the walk.
  bool step(const std::string& name, const std::function<bool()>& body) {
    const auto began = SteadyClock::now();
    const bool ok = body();
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - began).count();
    std::printf("[road] %-58s %8.0f ms %s\n", name.c_str(), ms, ok ? "ok" : "FAILED");
    std::fflush(stdout);
    if (!ok || ::testing::Test::HasFailure()) {
      ADD_FAILURE() << "step \"" << name << "\" failed; the streamer's last log lines:\n"
                    << pc_->log_tail(40);
      return false;
    }
    return true;
  }

  // Waits until Chromium decoded 10 more pictures at the size of the last `frame_size` (a slow
  // sanitized program on two busy cores takes seconds for its first pictures).
  static bool decodes_at_last_frame_size(ChromiumViewer& viewer, nlohmann::json& video) {
    const auto until = SteadyClock::now() + hub::testing::scaled(40s);
    int64_t base = -1;
    while (SteadyClock::now() < until) {
      if (auto v = viewer.inbound_video()) {
        video = *v;
        const auto decoded = v->value("framesDecoded", int64_t{0});
        if (base < 0)
          base = decoded;
        const auto sizes = viewer.input_events("frame_size");
        if (decoded >= base + 10 && !sizes.empty() &&
            v->value("frameWidth", 0u) == sizes.back().value("width", 0u) &&
            v->value("frameHeight", 0u) == sizes.back().value("height", 0u))
          return true;
      }
      (void)viewer.run_until([] { return false; }, 200ms);
    }
    return false;
  }

  // One session for `app`: "input" opens, Chromium decodes at the last frame size, the viewer's
  // answer picked `codec`. The session is left running.
  bool stream_one_session(ChromiumViewer& viewer, uint64_t app, const std::string& codec,
                          const std::string& label) {
    if (!step(label + ": session_request, offer, answer, candidates; \"input\" opens", [&] {
          pc_->request_session(app);
          return viewer.run_until(
              [&] {
                return viewer.saw("channelOpen", "label", "input") &&
                       !viewer.input_events("frame_size").empty();
              },
              // The first request may wait for the codec measurement of the program's start.
              60s);
        }))
      return false;
    return step(label + ": Chromium decodes " + codec + " at the last frame_size", [&] {
      nlohmann::json video;
      const bool decoded = decodes_at_last_frame_size(viewer, video);
      EXPECT_TRUE(decoded) << video.dump();
      EXPECT_TRUE(pc_->logged("the viewer's answer picked " + codec)) << pc_->log();
      return decoded;
    });
  }

  std::unique_ptr<StreamerUnderTest> pc_;
};

TEST_F(MainRoad, AFreshPcPairsConnectsAndStreamsAnAppEndToEnd) {
  KESTROVAN_REQUIRE_PATH_PEERS();
  PhoneNetwork phone;
  ASSERT_TRUE(phone.ready());
  pc_ = std::make_unique<StreamerUnderTest>(StreamerUnderTest::Options{.paired = false});
  StreamerUnderTest& pc = *pc_;
  const auto walk_began = SteadyClock::now();
  pc.hub().serve_pairing({.streamer_id = pc.streamer_id(), .token = "paired-token", .owner = "Ada"});
  // The window changes with every picture, so the encoder spends what the link estimate gives
  // it and the estimate has traffic to rise on.
  pc.add_app("Acme", {100, 100, 900, 700}, {{"kind", "pattern"}, {"noise", true}});
  uint64_t app = 0;

  // 1. Pairing by code, then the hub link with the new details.
  ASSERT_TRUE(step("1: run --server pairs by code; streamer.json written", [&] {
    // The "pairing" lock is machine-wide: this PC's runtime folder is its own.
    const auto runtime = pc.root() / "runtime";
    std::filesystem::create_directories(runtime);
    pc.start({"run", "--codec", "av1", "--server", pc.hub().base_url(), "--name", "Den"},
             {{"XDG_RUNTIME_DIR", runtime.string()}});
    if (!pc.hub().wait_paired(hub::testing::scaled(20s)))
      return false;
    if (!pc.connect(30s))
      return false;
    const auto saved = state::load_streamer_config(pc.config_path());
    EXPECT_EQ(saved.streamer_id.to_string(), pc.streamer_id());
    EXPECT_EQ(saved.token, "paired-token");
    EXPECT_EQ(saved.name, "Den");
    EXPECT_TRUE(pc.logged("connecting to Ada's account: confirmed by starting `run --server`"));
    EXPECT_TRUE(pc.logged("connected to the user's account"));
    return true;
  }));
  ASSERT_TRUE(step("1: `about` on the WebSocket, then the `apps` list", [&] {
    auto about = pc.next_sent(hub::testing::scaled(10s));
    EXPECT_TRUE(about && about->value("type", "") == "about") << (about ? about->dump() : "none");
    app = pc.app_id("Acme");
    return about && app != 0;
  }));

  // 2-3. The first session: AV1 offered first and taken, by the phone across the link (its page
  // lives through steps 2 to 6).
  {
    ChromiumViewer viewer(pc, 420, phone.launcher());
    ASSERT_TRUE(viewer.ready());
    viewer.takes_ice_restarts = true;
    ASSERT_TRUE(stream_one_session(viewer, app, "AV1", "2-3 (AV1)"));
    // 4. Input and the clipboard, on the app's window.
    uint64_t window = 0;
    ASSERT_TRUE(step("2: the app started on the simulated machine", [&] {
      nlohmann::json windows;
      const bool found = viewer.run_until(
          [&] {
            windows = pc.machine().read_json("desktop/windows.json")["windows"];
            for (const auto& w : windows)
              if (w.value("class", "") == "AcmeMain" && w.value("pid", 0u) != 0)
                window = std::stoull(w["id"].get<std::string>(), nullptr, 16);
            return window != 0;
          },
          5s);
      EXPECT_TRUE(found) << windows.dump();
      return found;
    }));
    EXPECT_TRUE(pc.logged("offering AV1, VP9")) << pc.log();
    ASSERT_TRUE(step("4: taps, moves, keys and text land in input.log on the app's window", [&] {
      for (const auto& m :
           {nlohmann::json{{"type", "mouse_move"}, {"x", 0.25}, {"y", 0.25}},
            nlohmann::json{{"type", "mouse_move"}, {"x", 0.5}, {"y", 0.5}},
            nlohmann::json{{"type", "mouse_button"}, {"x", 0.5}, {"y", 0.5}, {"button", "left"},
                           {"down", true}},
            nlohmann::json{{"type", "mouse_button"}, {"x", 0.5}, {"y", 0.5}, {"button", "left"},
                           {"down", false}},
            nlohmann::json{{"type", "key"}, {"vk", 0x42}, {"down", true}},
            nlohmann::json{{"type", "key"}, {"vk", 0x42}, {"down", false}},
            nlohmann::json{{"type", "text"}, {"text", "road"}}})
        viewer.send_input(m);
      const bool landed = viewer.run_until(
          [&] { return pc.machine().window(window).received_text() == "broad"; }, 10s);
      int moves = 0, presses = 0, keys = 0;
      for (const auto& line : pc.machine().input_log()) {
        const auto flags = std::stoul(line.value("flags", "0"), nullptr, 16);
        const std::string handle = line.value("under", "");
        if (line.value("kind", "") == "mouse" && (flags & 0x6) != 0) {
          ++presses;
          EXPECT_EQ(std::stoull(handle, nullptr, 16), window) << line.dump();
        } else if (line.value("kind", "") == "mouse" && (flags & 0x1) != 0) {
          ++moves;
        } else if (line.value("kind", "") == "key") {
          ++keys;
          EXPECT_EQ(std::stoull(line.value("fg", "0"), nullptr, 16), window) << line.dump();
        }
      }
      EXPECT_GE(moves, 2);
      EXPECT_EQ(presses, 2);
      EXPECT_GE(keys, 2 + 2 * 4);
      return landed;
    }));
    ASSERT_TRUE(step("4: a text copied on the PC reaches the page", [&] {
      pc.machine().set_clipboard("copied on the PC");
      // On whichever channel the streamer sends it.
      return viewer.run_until(
          [&] {
            for (const auto& e : viewer.events) {
              if (e.value("event", "") != "message" || !e.contains("text"))
                continue;
              const auto m = nlohmann::json::parse(e.value("text", ""), nullptr, false);
              if (m.is_object() && m.value("type", "") == "clipboard" &&
                  m.value("text", "") == "copied on the PC")
                return true;
            }
            return false;
          },
          10s);
    }));
    ASSERT_TRUE(step("4: a text the page sends lands on the PC's clipboard", [&] {
      viewer.send_input({{"type", "clipboard"}, {"text", "sent by the phone"}});
      return viewer.run_until(
          [&] { return pc.machine().clipboard().value("text", "") == "sent by the phone"; }, 10s);
    }));
    // 5. A rate limit on the link's big datagrams towards the phone (the video; RTCP, sound and
    // the data channels' small messages pass): the estimate falls, bitrate and picture size step
    // down, and come back once the limit is lifted.
    const std::string link = std::string("\"") + PhoneNetwork::kPcLink + "\"";
    std::optional<NftTable> limit;
    ASSERT_TRUE(step("5: a rate limit on the viewer's UDP: bitrate and picture size step down", [&] {
      const size_t from = pc.log().size();
      limit.emplace("kestrovan_rate");
      if (!limit->add("out", "oifname " + link +
                                 " udp length \\> 600 limit rate over 25 kbytes/second drop"))
        return false;
      return viewer.run_until(
          [&] {
            return picture_size_moved(pc.log(), from, /*down=*/true) &&
                   logged_regex(pc, "adapting to the link", from);
          },
          45s);
    }));
    ASSERT_TRUE(step("5: the limit lifted: bitrate and picture size come back", [&] {
      limit.reset();
      const size_t from = pc.log().size();
      // Up one step at a time, each at least 5 s after the last; a loaded machine's own delays
      // read as congestion now and then and cost the estimate some of its climb.
      if (!viewer.run_until([&] { return picture_size_moved(pc.log(), from, /*down=*/false); },
                            120s))
        return false;
      EXPECT_TRUE(logged_regex(pc, "adapting to the link", from)) << pc.log_tail();
      nlohmann::json video;
      const bool decoded = decodes_at_last_frame_size(viewer, video);
      EXPECT_TRUE(decoded) << video.dump();
      return decoded;
    }));

    // 6. The link drops every datagram of the phone's port in the selected pair: the PC restarts
    // ICE, Chromium answers with fresh candidates, and the pictures come again.
    ASSERT_TRUE(step("6: nftables drops the selected pair; an ICE restart connects again", [&] {
      const auto before = viewer.selected_pair();
      if (!before)
        return false;
      const auto port = before->local.value("port", 0);
      const size_t from = pc.log().size();
      NftTable rules("kestrovan_pair");
      if (!rules.add("out", "udp dport " + std::to_string(port) + " drop") ||
          !rules.add("in", "udp sport " + std::to_string(port) + " drop"))
        return false;
      if (!viewer.run_until(
              [&] { return logged_regex(pc, R"(ICE restart: connected again after \d+ ms)", from); },
              80s))
        return false;
      if (!decodes_more(viewer, 10, 40s))
        return false;
      const auto after = viewer.selected_pair();
      EXPECT_TRUE(after && after->local.value("port", 0) != port)
          << (after ? after->local.dump() : "no pair");
      EXPECT_TRUE(pc.sent_of("end_session").empty()) << pc.log_tail();
      return true;
    }));
    ASSERT_TRUE(step("2-3 (AV1): the viewer leaves; the session ends", [&] {
      pc.end_session("viewer left");
      return viewer.run_until([&] { return pc.logged("session: session ended id="); }, 10s);
    }));
  }

  // 3. A second session with a viewer that answers VP9 only.
  {
    ChromiumViewer viewer(pc);
    ASSERT_TRUE(viewer.ready());
    viewer.shape_answer = [](nlohmann::json& answer) {
      answer["sdp"] = answer_without_av1(answer["sdp"]);
    };
    ASSERT_TRUE(stream_one_session(viewer, app, "VP9", "3 (VP9 only)"));
    ASSERT_TRUE(step("3 (VP9 only): the viewer leaves; the session ends", [&] {
      pc.end_session("viewer left");
      const auto ended = [&] {
        const std::string log = pc.log();
        size_t count = 0;
        for (size_t at = 0; (at = log.find("session: session ended id=", at)) != std::string::npos;
             ++at)
          ++count;
        return count >= 2;
      };
      return viewer.run_until(ended, 10s);
    }));
  }

  // 7. All UDP between the PC and the phone held back but coturn's relays, coturn listening on
  // TCP as the session's TURN server: a new session relays over TCP through the local bridge.
  {
    Coturn turn({.streams_only = true, .relay_ip = PhoneNetwork::kPcAddress});
    NftTable rules("kestrovan_udp");
    ASSERT_TRUE(step("7: coturn on TCP; all UDP on the link dropped", [&] {
      return turn.started() && hub::testing::drop_udp_but_relays(rules, turn.port());
    }));
    ChromiumViewer viewer(pc, 180, phone.launcher());
    ASSERT_TRUE(viewer.ready());
    ASSERT_TRUE(step("7: a new session connects with path=relay over TCP and decodes", [&] {
      const size_t from = pc.log().size();
      pc.request_session(app, hub::testing::coturn_ice(turn.port()));
      if (!viewer.run_until(
              [&] {
                return logged_regex(pc, "connected; streaming", from) &&
                       !viewer.input_events("frame_size").empty();
              },
              60s))
        return false;
      EXPECT_TRUE(logged_regex(pc, R"( connected .*path="?relay over TCP)", from))
          << pc.log_tail();
      return decodes_more(viewer, 10, 40s);
    }));
    ASSERT_TRUE(step("7: the viewer leaves; the session ends", [&] {
      pc.end_session("viewer left");
      return viewer.run_until([&] { return sessions_ended(pc) >= 3; }, 15s);
    }));
  }

  // 8. The hub takes the sessions' statistics from now on: the ones kept since come.
  ASSERT_TRUE(step("8: the hub receives session_stats with path, kind and codec", [&] {
    pc.link().send_text(
        R"({"type":"managed","config":{"apps":[],"policy":{},"session_stats":true}})");
    std::vector<nlohmann::json> stats;
    for (const auto& m : pc.sent_of("session_stats"))
      stats.push_back(m["stats"]);
    while (stats.size() < 3) {
      auto m = pc.wait_sent([](const nlohmann::json& m) { return m.value("type", "") == "session_stats"; },
                            30s);
      if (!m)
        break;
      stats.push_back((*m)["stats"]);
    }
    if (stats.size() < 3) {
      ADD_FAILURE() << stats.size() << " session_stats";
      return false;
    }
    // The first two ran over host candidates: a direct path inside the PC's network; the third
    // through the relay over TCP.
    const struct {
      const char* codec;
      const char* path;
      const char* kind;
    } expected[] = {{"av1", "lan", "direct_lan"}, {"vp9", "lan", "direct_lan"},
                    {"av1", "relay", "relay_tcp"}};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(stats[i].dump());
      EXPECT_EQ(stats[i].value("codec", ""), expected[i].codec);
      EXPECT_EQ(stats[i].value("path", ""), expected[i].path);
      EXPECT_EQ(stats[i].value("kind", ""), expected[i].kind);
      // The transport's counters: the pictures went out, the viewer's feedback came back.
      EXPECT_GT(stats[i].value("bytes_received", uint64_t{0}), 0u);
      EXPECT_GT(stats[i].value("bytes_sent", uint64_t{0}),
                stats[i].value("bytes_received", uint64_t{0}));
    }
    return !::testing::Test::HasFailure();
  }));
  ASSERT_TRUE(step("the program ends as asked, with exit code 0", [&] { return pc.stop() == 0; }));
  std::printf("[road] the whole road: %.1f s\n",
              std::chrono::duration<double>(SteadyClock::now() - walk_began).count());
}

}  // namespace
}  // namespace kestrovan
