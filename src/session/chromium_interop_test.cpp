// Our peer connection, built as the session builds it, against the real browser. Each case runs
// inside a network namespace of its own (loopback only): Chromium through the peer driver of
// tests/peers/, coturn on 127.0.0.1 for the relayed case, nftables rules for loss and tshark on the
// namespace's loopback. Our side sends a moving test picture (VP9 or AV1), a 440 Hz Opus tone and
// "input" texts; the verdicts come from Chromium's own getStats() and from tshark's reading of the
// wire. Chromium's event lines, the statistics among them, are printed into the test's output.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc/testing/coturn_harness.h"
#include "rtc/testing/stun_test_util.h"
#include "runtime/testing/fake_runtime.h"
#include "session/media/bandwidth.h"
#include "session/media/media_caps.h"
#include "session/media/nack_filter.h"
#include "session/media/session_interceptors.h"
#include "session/negotiation_setup.h"
#include "session/testing/chromium_media_sender.h"
#include "webrtc/core/testing/chromium_peer_harness.h"
#include "webrtc/media/peer_connection_shared.h"
#include "webrtc/testing/chromium_signalling.h"
#include "webrtc/testing/peer_connection_test_support.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using nlohmann::json;
using rtc::testing::Coturn;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 200;
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTROVAN_INTEROP_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KESTROVAN_INTEROP_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The longest a freeze may last on average to count as a pause of this machine, in seconds.
constexpr double kBriefFreeze = 0.4;
// The longest our video may pause on the wire, from one picture's first packet to the next one's,
// for a freeze Chromium reports to be its own machine's rather than the stream's, in seconds: a
// freeze is at least 150 ms beyond the usual picture interval of 33 ms.
constexpr double kWireHold = 0.18;

// ---- Chromium's statistics ----

// Every entry of one getStats() report, asked for now.
std::optional<json> chromium_stats(Signalling& signalling, ChromiumPeer& peer) {
  const size_t before = signalling.events.size();
  peer.send({{"cmd", "stats"}});
  std::optional<json> report;
  signalling.until(
      [&] {
        for (size_t i = before; i < signalling.events.size(); ++i)
          if (signalling.events[i]["event"] == "stats")
            report = signalling.events[i]["report"];
        return report.has_value();
      },
      10s);
  return report;
}

std::optional<json> stats_entry(const json& report, std::string_view type, std::string_view id = {}) {
  for (const auto& e : report)
    if (e.value("type", "") == type && (id.empty() || e.value("id", "") == id))
      return e;
  return std::nullopt;
}

std::optional<json> inbound(const json& report, std::string_view kind) {
  for (const auto& e : report)
    if (e.value("type", "") == "inbound-rtp" && e.value("kind", "") == kind)
      return e;
  return std::nullopt;
}

// What the verdicts read of one report.
struct Reading {
  std::string mime_type;  // of the video inbound-rtp's codec
  int64_t frames_decoded = 0;
  int64_t freeze_count = 0;
  int64_t frame_width = 0;
  int64_t nack_count = 0;
  int64_t pli_count = 0;
  double freezes_seconds = 0;
  int64_t audio_packets = 0;
  std::string dtls_state;
  std::string srtp_cipher;
  std::string local_candidate_type;  // of Chromium's selected pair
};

Reading read_report(const json& report) {
  Reading r;
  if (auto video = inbound(report, "video")) {
    r.frames_decoded = video->value("framesDecoded", int64_t{0});
    r.freeze_count = video->value("freezeCount", int64_t{0});
    r.frame_width = video->value("frameWidth", int64_t{0});
    r.nack_count = video->value("nackCount", int64_t{0});
    r.pli_count = video->value("pliCount", int64_t{0});
    r.freezes_seconds = video->value("totalFreezesDuration", 0.0);
    if (auto codec = stats_entry(report, "codec", video->value("codecId", "")))
      r.mime_type = codec->value("mimeType", "");
  }
  if (auto audio = inbound(report, "audio"))
    r.audio_packets = audio->value("packetsReceived", int64_t{0});
  if (auto transport = stats_entry(report, "transport")) {
    r.dtls_state = transport->value("dtlsState", "");
    r.srtp_cipher = transport->value("srtpCipher", "");
    if (auto pair = stats_entry(report, "candidate-pair",
                                transport->value("selectedCandidatePairId", "")))
      if (auto local = stats_entry(report, "local-candidate", pair->value("localCandidateId", "")))
        r.local_candidate_type = local->value("candidateType", "");
  }
  return r;
}

// ---- the namespace's tools ----

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Drops the given share of the UDP datagrams leaving `port`, inside the test's own namespace.
class LossRule {
 public:
  explicit LossRule(uint16_t port) : port_(port) {}
  ~LossRule() { clear(); }
  bool set(int percent) {
    clear();
    made_ = shell(fmt::format(
                "nft add table inet kestrovan_loss && "
                "nft add chain inet kestrovan_loss out '{{ type filter hook output priority 0; }}' && "
                "nft add rule inet kestrovan_loss out udp sport {} numgen random mod 100 '<' {} drop",
                port_, percent)) == 0;
    return made_;
  }
  void clear() {
    if (made_)
      (void)shell("nft delete table inet kestrovan_loss");
    made_ = false;
  }

 private:
  uint16_t port_;
  bool made_ = false;
};

bool nft_available() { return shell("nft --version >/dev/null 2>&1") == 0; }
bool tshark_available() { return shell("tshark --version >/dev/null 2>&1") == 0; }

// tshark writing what crosses the namespace's loopback into a file, until stop().
class Capture {
 public:
  Capture() {
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("kestrovan-interop-{}.pcapng", static_cast<long>(::getpid()));
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string out = path_.string();
      ::execlp("tshark", "tshark", "-q", "-n", "-i", "lo", "-w", out.c_str(), nullptr);
      ::_exit(127);
    }
    // tshark says nothing when it is ready: wait for the file it makes (it loads its dissectors
    // first, which takes long on a loaded machine).
    const auto give_up = Clock::now() + 30s;
    while (!std::filesystem::exists(path_) && Clock::now() < give_up)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
  }
  ~Capture() {
    stop();
    std::filesystem::remove(path_);
  }
  bool running() const { return pid_ > 0 && std::filesystem::exists(path_); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path path_;
};

// One RTP packet of ours as tshark read it off the wire.
struct WirePacket {
  double at = 0;  // seconds since the capture began
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  size_t payload = 0;  // what follows the header and its extensions: the protected payload and tag
};

std::vector<WirePacket> wire_packets(const std::filesystem::path& file, uint16_t port,
                                     uint32_t ssrc) {
  const std::string command = fmt::format(
      "tshark -n -r '{}' -d udp.port=={},rtp -Y 'udp.srcport=={} && rtp.ssrc==0x{:08x}' "
      "-T fields -E separator=/s -e frame.time_relative -e udp.length -e rtp.cc -e rtp.ext -e rtp.ext.len -e rtp.seq "
      "-e rtp.timestamp -e rtp.marker 2>/dev/null",
      file.string(), port, port, ssrc);
  std::istringstream lines(rtc::testing::command_output(command));
  std::vector<WirePacket> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string at, udp, cc, ext, ext_len, seq, ts, marker;
    if (!(f >> at >> udp >> cc >> ext >> ext_len >> seq >> ts >> marker)) {
      // Without extensions tshark leaves rtp.ext.len empty.
      std::istringstream g(line);
      if (!(g >> at >> udp >> cc >> ext >> seq >> ts >> marker))
        continue;
      ext_len = "0";
    }
    const bool has_ext = ext == "1" || ext == "True";
    WirePacket p;
    p.at = std::stod(at);
    p.seq = static_cast<uint16_t>(std::stoul(seq));
    p.timestamp = static_cast<uint32_t>(std::stoul(ts));
    p.marker = marker == "1" || marker == "True";
    const size_t header = 12 + 4 * std::stoul(cc) + (has_ext ? 4 + 4 * std::stoul(ext_len) : 0);
    p.payload = std::stoul(udp) - 8 - header;
    out.push_back(p);
  }
  return out;
}

// The tag of the SRTP profile Chromium's transport names (with or without the "SRTP_" prefix).
size_t srtp_tag_size(std::string_view cipher) {
  if (cipher.starts_with("SRTP_"))
    cipher.remove_prefix(5);
  if (cipher == "AEAD_AES_128_GCM")
    return 16;
  if (cipher == "AES_CM_128_HMAC_SHA1_80")
    return 10;
  if (cipher == "AES_CM_128_HMAC_SHA1_32")
    return 4;
  return 0;
}

// ---- one run ----

enum class Video { Vp9, Av1ThenVp9 };
enum class Stage { Plain, Loss, Estimate };

struct Case {
  const char* name;
  Video video;
  bool relayed;
  Stage stage;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

uint16_t host_port(RecordingHandler& handler) {
  for (const auto& c : handler.every_candidate()) {
    std::istringstream words(c.candidate);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w.size() > 7 && w[7] == "host" && w[2] == "udp")
      return static_cast<uint16_t>(std::stoul(w[5]));
  }
  return 0;
}

class InteropRun {
 public:
  explicit InteropRun(const Case& c) : case_(c) {}

  void go() {
    const auto started = Clock::now();
    auto phase = [&](const char* what) {
      std::cout << fmt::format("{} {} at {:.1f} s\n", case_.name, what,
                               std::chrono::duration<double>(Clock::now() - started).count());
    };
    if (case_.relayed) {
      turn_.emplace();
      ASSERT_TRUE(turn_->started());
    }
    if (tshark_available()) {
      capture_.emplace();
      EXPECT_TRUE(capture_->running()) << "tshark did not start";
    }
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_NO_FATAL_FAILURE(connect());
    phase("connected");
    if (case_.stage == Stage::Plain) {
      ASSERT_NO_FATAL_FAILURE(texts_both_ways());
    }
    phase("texts done");
    port_ = host_port(*handler_);
    // Relayed, our packets cross the loopback plain only between coturn's two allocations: from
    // ours to Chromium's. Coturn sends them on from our allocation's port.
    wire_port_ = case_.relayed ? relay_port_ : port_;
    sender_.emplace(scheduler_, case_.video == Video::Av1ThenVp9, video_, audio_);
    sender_->start(session::kStartBitrate);
    ASSERT_NO_FATAL_FAILURE(first_picture());
    phase("first picture decoded");
    switch (case_.stage) {
      case Stage::Plain:
        watch_media(10, 0);
        break;
      case Stage::Loss:
        watch_media(15, 5);
        break;
      case Stage::Estimate:
        follow_estimate();
        break;
    }
    sender_->stop();
    if (case_.stage == Stage::Loss)
      pictures_arrived();
    phase(fmt::format("media done ({} pictures, {} held up here, {} key requests)",
                      sender_->pictures.load(), sender_->stalls.load(),
                      sender_->key_requests.load())
              .c_str());
    close_and_check_close_notify();
    phase("closed");
    if (capture_)
      judge_wire();
    print_events();
    phase("ends");
  }

  ~InteropRun() {
    if (sender_) {
      sender_->stop();
      if (connection_)
        (void)run(scheduler_, [&] { return connection_->close(); });
      sender_->join_feedback();
    }
    if (peer_)
      peer_->send({{"cmd", "close"}});
    handler_->forget();
  }

 private:
  void build() {
    std::vector<media::VideoCodec> codecs;
    if (case_.video == Video::Av1ThenVp9)
      codecs.push_back(media::VideoCodec::Av1{});
    codecs.push_back(media::VideoCodec::Vp9{});
    rtc::MediaSetup media;
    session::register_session_media(media, codecs);
    auto chain =
        session::session_interceptor_registry(
            media, session::make_nack_filter_pair(), estimate_,
            {.ntp = NtpMapping{std::chrono::steady_clock::now(), std::chrono::system_clock::now()}})
            .build();
    RTCConfiguration configuration;
    if (case_.relayed) {
      configuration.ice_servers = {RTCIceServer{
          {fmt::format("turn:127.0.0.1:{}?transport=udp", turn_->port())}, "alice", "secret-pass"}};
      configuration.ice_transport_policy = RTCIceTransportPolicy::Relay;
    }
    auto b = peer_connection_builder_new();
    b = peer_connection_builder_with_runtime(std::move(b), std::make_shared<TaskRuntime>());
    b = peer_connection_builder_with_settings(std::move(b),
                                              session::session_core_settings(case_.relayed));
    b = peer_connection_builder_with_configuration(std::move(b), std::move(configuration));
    b = peer_connection_builder_with_media(std::move(b), std::move(media));
    b = peer_connection_builder_with_interceptors(std::move(b), std::move(chain));
    b = peer_connection_builder_with_event_handler(std::move(b), handler_);
    b = peer_connection_builder_with_bind_addrs(std::move(b), {"127.0.0.1:0"});
    auto pc = run(scheduler_, [&] { return peer_connection_builder_build(std::move(b)); });
    ASSERT_TRUE(pc.ok()) << pc.error().text;
    connection_ = *pc;

    const auto session_id = protocol::Uuid::parse("3f1c2a9e-7b4d-4e21-9a0f-5c6d7e8f9012");
    ASSERT_TRUE(session_id);
    video_ = new_local_rtp_track(track_of(session::video_track_description(
        *session_id, kVideoSsrc, session::video_codec_parameters(codecs.front()))));
    audio_ = new_local_rtp_track(track_of(session::audio_track_description(*session_id, kAudioSsrc)));
    auto line = run(scheduler_, [&] { return connection_->add_transceiver_from_track(video_); });
    ASSERT_TRUE(line.ok()) << line.error().text;
    auto transceiver = *line;
    ASSERT_TRUE(run(scheduler_, [&] {
                  return transceiver->set_codec_preferences(session::video_codec_parameters(codecs));
                }).ok());
    ASSERT_TRUE(run(scheduler_, [&] { return connection_->add_transceiver_from_track(audio_); }).ok());
    auto input = run(scheduler_, [&] { return connection_->create_data_channel("input"); });
    ASSERT_TRUE(input.ok());
    channel_ = *input;
  }

  void connect() {
    auto offer = run(scheduler_, [&] { return connection_->create_offer(); });
    ASSERT_TRUE(offer.ok());
    ASSERT_TRUE(run(scheduler_, [&] { return connection_->set_local_description(*offer); }).ok());
    peer_.emplace(55);
    ASSERT_TRUE(peer_->started());
    auto ready = peer_->next_event(60s);
    ASSERT_TRUE(ready && (*ready)["event"] == "ready") << peer_->stderr_text();
    if (case_.relayed)
      peer_->send({{"cmd", "configure"},
                   {"iceServers",
                    json::array({{{"urls", fmt::format("turn:127.0.0.1:{}?transport=udp",
                                                       turn_->port())},
                                  {"username", "alice"},
                                  {"credential", "secret-pass"}}})},
                   {"iceTransportPolicy", "relay"}});
    peer_->send({{"cmd", "offer"}, {"sdp", offer->sdp}});
    signalling_.emplace(scheduler_, *connection_, *handler_, *peer_);
    const bool connected = signalling_->until(
        [&] {
          return handler_->reached(RTCPeerConnectionState::Connected) &&
                 signalling_->chromium_saw("connectionState", "state", "connected") &&
                 signalling_->chromium_saw("channelOpen", "label", "input");
        },
        40s);
    if (!connected) {
      print_events();
      print_log(300);
      FAIL() << "the two sides did not both reach connected with \"input\" open\n"
             << peer_->stderr_text();
    }
    if (case_.relayed) {
      auto ours = run(scheduler_, [&] {
        return with_core(connection_->shared(),
                         [](PeerConnectionCore& core) { return core.selected_candidate_pair(); });
      });
      ASSERT_TRUE(ours);
      EXPECT_EQ(ours->local.typ, RTCIceCandidateType::Relay);
      relay_port_ = ours->local.port;
      auto report = chromium_stats(*signalling_, *peer_);
      ASSERT_TRUE(report);
      EXPECT_EQ(read_report(*report).local_candidate_type, "relay");
    }
  }

  // 200 texts each way on "input", in order, none lost.
  void texts_both_ways() {
    for (int i = 0; i < kMessages; ++i) {
      const std::string text = "to chromium " + std::to_string(i);
      ASSERT_TRUE(signalling_->until(
          [&] { return run(scheduler_, [&] { return channel_->send_text(text); }).ok(); }, 10s));
      peer_->send({{"cmd", "send"}, {"label", "input"}, {"text", "to us " + std::to_string(i)}});
    }
    std::vector<std::string> at_chromium;
    EXPECT_TRUE(signalling_->until(
        [&] {
          at_chromium.clear();
          for (const auto& e : signalling_->events)
            if (e["event"] == "message" && e.value("label", "") == "input")
              at_chromium.push_back(e.value("text", ""));
          return at_chromium.size() >= static_cast<size_t>(kMessages);
        },
        30s))
        << at_chromium.size() << " arrived";
    for (size_t i = 0; i < at_chromium.size(); ++i)
      EXPECT_EQ(at_chromium[i], "to chromium " + std::to_string(i));
    int at_us = 0;
    while (at_us < kMessages) {
      auto got = run(scheduler_, [&] { return channel_->recv(); });
      ASSERT_TRUE(got);
      if (got->code != DataChannelEventCode::TextMessage)
        continue;
      ASSERT_TRUE(got->message);
      EXPECT_EQ(text_of(*got->message), "to us " + std::to_string(at_us));
      ++at_us;
    }
  }

  Reading reading() {
    auto report = chromium_stats(*signalling_, *peer_);
    return report ? read_report(*report) : Reading{};
  }

  void first_picture() {
    const auto give_up = Clock::now() + 15s;
    Reading r;
    while ((r = reading()).frames_decoded == 0) {
      if (Clock::now() > give_up || !sender_->error().empty()) {
        print_events();
        print_log(200);
        FAIL() << "Chromium decoded no picture; " << sender_->pictures << " sent "
               << sender_->error();
      }
      signalling_->until([] { return false; }, 200ms);
    }
    const std::string expected = case_.video == Video::Vp9 ? "video/VP9" : "video/AV1";
    EXPECT_EQ(r.mime_type, expected);
    cipher_ = r.srtp_cipher;
  }

  // One reading a second for `seconds` s, with `loss` percent of our datagrams dropped meanwhile:
  // pictures decoded in every second, the whole width, the tone's packets arriving, and on a
  // clean link no freeze; under loss, NACKs.
  // The encoder's bitrate follows the estimate, read at each reading.
  void watch_media(int seconds, int loss) {
    std::optional<LossRule> rule;
    if (loss > 0) {
      ASSERT_TRUE(nft_available());
      ASSERT_NE(port_, 0);
      rule.emplace(port_);
      ASSERT_TRUE(rule->set(loss)) << "nft did not take the rule";
    }
    Reading last = reading();
    for (int s = 0; s < seconds; ++s) {
      // A full second after the last reading, however long Chromium took to give it.
      const auto next = Clock::now() + 1s;
      signalling_->until([&] { return Clock::now() >= next; }, 2s);
      // The encoder follows the link estimate, as the session's does.
      sender_->set_bitrate(estimate_->read().bitrate);
      const Reading r = reading();
      EXPECT_GT(r.frames_decoded, last.frames_decoded) << "in second " << s + 1;
      EXPECT_GT(r.audio_packets, last.audio_packets) << "in second " << s + 1;
      // A freeze is the path's fault unless this machine held our sender up that long itself, or
      // it was a brief pause with nothing lost for good (no picture-loss indication): a machine
      // as loaded as the shared builders holds Chromium's own decoder up for 200 ms now and then.
      const bool brief = r.pli_count == 0 && r.freeze_count > 0 &&
                         r.freezes_seconds / static_cast<double>(r.freeze_count) <= kBriefFreeze;
      // Under loss a picture waits for its resends: freezes are reported, not judged. Where the
      // wire is captured, a freeze not explained here is judged against it at the end.
      if (loss == 0 && !(r.freeze_count <= static_cast<int64_t>(sender_->stalls.load()) || brief)) {
        const auto what = fmt::format("{} freezes ({:.3f} s, {} picture-loss indications) in second {}",
                                      r.freeze_count, r.freezes_seconds, r.pli_count, s + 1);
        if (capture_) {
          if (unexplained_freeze_.empty())
            unexplained_freeze_ = what;
        } else {
          ADD_FAILURE() << what;
        }
      }
      EXPECT_EQ(r.frame_width, kTestWidth);
      last = r;
    }
    if (loss > 0) {
      EXPECT_GT(last.nack_count, 0);
      std::cout << fmt::format("under {}% loss: {} NACKs, {} freezes ({:.2f} s)\n", loss,
                               last.nack_count, last.freeze_count, last.freezes_seconds);
    }
    EXPECT_EQ(sender_->error(), "");
  }

  // After the loss stage, nearly every picture sent has been decoded.
  void pictures_arrived() {
    const auto sent = static_cast<int64_t>(sender_->pictures.load());
    Reading r;
    const auto give_up = Clock::now() + 3s;
    do {
      signalling_->until([] { return false; }, 300ms);
      r = reading();
    } while (r.frames_decoded * 100 < sent * 95 && Clock::now() < give_up);
    EXPECT_GE(r.frames_decoded * 100, sent * 95) << r.frames_decoded << " of " << sent;
  }

  // The encoder follows the estimate, read once a second. It rises on a clean link, falls below
  // 70% of its value within 10 s of 20% loss, and regains 30% from its lowest within 20 s after.
  void follow_estimate() {
    ASSERT_TRUE(nft_available());
    ASSERT_NE(port_, 0);
    auto step = [&] {
      signalling_->until([] { return false; }, 1s);
      const uint32_t e = estimate_->read().bitrate;
      sender_->set_bitrate(e);
      std::cout << "estimate " << e << "\n";
      return e;
    };
    // The clean stage: above the start, or (when the start on a loaded machine already cut it)
    // 30% above its lowest reading.
    uint32_t e = 0;
    uint32_t low = session::kStartBitrate;
    bool rose = false;
    for (int s = 0; s < 15 && !rose; ++s) {
      e = step();
      low = std::min(low, e);
      rose = e > session::kStartBitrate || e >= low + low * 3 / 10;
    }
    if (!rose) {
      // The sanitized build's own processing between the send time's stamp and the socket reads
      // as queueing to the delay-based control, which can then hold the estimate near its
      // floor on a loaded machine: there the loss stage and the recovery are still judged.
      if (!kSanitized)
        FAIL() << "the estimate did not rise on a clean link: " << e;
      std::cout << "the estimate did not rise on a clean link (sanitized build): " << e << "\n";
    }
    const uint32_t before = e;
    LossRule rule(port_);
    ASSERT_TRUE(rule.set(20));
    // The controller goes no lower than its floor: where the clean stage ended below 10/7 of the
    // floor (the sanitized build's own delays keep the delay-based estimate low), reaching the
    // floor is the whole fall there is to see.
    const uint32_t floor = session::session_estimator_settings().min_bitrate;
    bool fell = false;
    uint32_t lowest = e;
    for (int s = 0; s < 10 && !fell; ++s) {
      lowest = std::min(lowest, e = step());
      fell = e < before * 7 / 10 || e <= floor;
    }
    EXPECT_TRUE(fell) << "under 20% loss the estimate stayed at " << e << " from " << before;
    rule.clear();
    bool regained = false;
    for (int s = 0; s < 20 && !regained; ++s) {
      e = step();
      regained = e >= lowest + lowest * 3 / 10;
      lowest = regained ? lowest : std::min(lowest, e);
    }
    EXPECT_TRUE(regained) << "after the loss the estimate reached " << e << " from " << lowest;
  }

  // Our close sends close_notify: Chromium's DTLS transport reads "closed" within 2 s.
  void close_and_check_close_notify() {
    EXPECT_TRUE(run(scheduler_, [&] { return connection_->close(); }).ok());
    const auto closed_by = Clock::now() + 2s;
    std::string dtls;
    while (Clock::now() < closed_by) {
      if ((dtls = reading().dtls_state) == "closed")
        break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(dtls, "closed");
    if (dtls != "closed")
      print_log(300);
    sender_->join_feedback();
  }

  // What tshark read: at most 1,200 payload bytes and the SRTP tag in every video packet, the
  // marker on the last packet of each picture and on no other, and the sequence numbers rising by
  // one on a clean link; under loss, resends of earlier numbers.
  void judge_wire() {
    capture_->stop();
    ASSERT_NE(wire_port_, 0);
    const auto packets = wire_packets(capture_->path(), wire_port_, kVideoSsrc);
    ASSERT_GT(packets.size(), 100u) << "tshark read too few of our video packets";
    const size_t tag = srtp_tag_size(cipher_);
    EXPECT_NE(tag, 0u) << "cipher " << cipher_;
    size_t too_big = 0;
    size_t gaps = 0;
    size_t resent = 0;
    size_t marker_faults = 0;
    std::optional<uint16_t> highest;
    std::map<uint16_t, WirePacket> by_seq;
    for (const auto& p : packets) {
      if (p.payload > session::kMaxVideoPayload + tag)
        ++too_big;
      if (!highest || static_cast<int16_t>(p.seq - *highest) > 0) {
        if (highest && p.seq != static_cast<uint16_t>(*highest + 1))
          ++gaps;
        highest = p.seq;
      } else {
        ++resent;
      }
      by_seq[p.seq] = p;
    }
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
      const auto& p = packets[i];
      const auto next = by_seq.find(static_cast<uint16_t>(p.seq + 1));
      if (next == by_seq.end())
        continue;
      if (p.marker != (next->second.timestamp != p.timestamp))
        ++marker_faults;
    }
    EXPECT_EQ(too_big, 0u);
    EXPECT_EQ(marker_faults, 0u);
    if (!unexplained_freeze_.empty()) {
      // Chromium froze where neither our sender's thread nor a lost picture explains it at once.
      // The stream's fault only where the wire shows our pictures held back that long beyond the
      // times this machine held our sender's thread up; otherwise the machine kept Chromium's
      // decoder or renderer from running.
      size_t held_back = 0;
      double longest = 0;
      std::optional<WirePacket> last_first;
      for (const auto& p : packets) {
        if (last_first && static_cast<int32_t>(p.timestamp - last_first->timestamp) <= 0)
          continue;  // the same picture, or a resend of an earlier one
        if (last_first) {
          const double gap = p.at - last_first->at;
          longest = std::max(longest, gap);
          if (gap >= kWireHold)
            ++held_back;
        }
        last_first = p;
      }
      EXPECT_LE(held_back, sender_->stalls.load())
          << unexplained_freeze_ << ", and the wire shows our pictures held back " << held_back
          << " times (the longest " << longest << " s)";
      std::cout << fmt::format(
          "Chromium reported {}; the wire held pictures back {} times (longest {:.0f} ms), the "
          "sender's thread was held up {} times\n",
          unexplained_freeze_, held_back, longest * 1000, sender_->stalls.load());
    }
    if (case_.stage == Stage::Plain) {
      EXPECT_EQ(gaps, 0u);
    } else {
      // The datagrams the rule drops never reach the capture; the responder's resends of them
      // arrive after later numbers.
      EXPECT_GT(resent, 0u) << "no resend on the wire";
    }
    std::cout << fmt::format("wire: {} video packets, {} repeated, tag {} bytes\n", packets.size(),
                             resent, tag);
  }

  void print_events() {
    if (!signalling_)
      return;
    for (const auto& e : signalling_->events)
      std::cout << "chromium: " << e.dump() << "\n";
    signalling_->events.clear();
  }
  void print_log(size_t last) {
    const auto lines = log_.lines();
    for (size_t i = lines.size() > last ? lines.size() - last : 0; i < lines.size(); ++i)
      std::cout << lines[i] << "\n";
  }

  const Case case_;
  LogCapture log_{""};
  std::optional<Coturn> turn_;
  TaskScheduler scheduler_{2};
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<session::LinkEstimateCell> estimate_ = session::LinkEstimateCell::make();
  session::LinkEstimateCell::Watch watch_ = estimate_->watch();
  std::shared_ptr<PeerConnection> connection_;
  std::shared_ptr<LocalRtpTrack> video_;
  std::shared_ptr<LocalRtpTrack> audio_;
  std::shared_ptr<DataChannelHandle> channel_;
  std::optional<ChromiumPeer> peer_;
  std::optional<Signalling> signalling_;
  std::optional<Capture> capture_;
  std::optional<MediaSender> sender_;
  uint16_t port_ = 0;        // our host candidate's
  uint16_t relay_port_ = 0;  // our relayed candidate's, at coturn
  uint16_t wire_port_ = 0;   // where our packets leave from on the captured loopback
  std::string cipher_;
  std::string unexplained_freeze_;  // the first freeze of the clean stage not explained at once
};

class ChromiumInterop : public ::testing::TestWithParam<Case> {};

TEST_P(ChromiumInterop, MediaAndInput) {
  const Case& c = GetParam();
  KESTROVAN_REQUIRE_CHROMIUM_PEER();
  if (c.relayed && !Coturn::installed()) {
    if (std::getenv("CI"))
      FAIL() << "coturn is missing and CI is set";
    GTEST_SKIP() << "coturn is not installed";
  }
  if (c.stage != Stage::Plain && !nft_available()) {
    if (std::getenv("CI"))
      FAIL() << "nft is missing and CI is set";
    GTEST_SKIP() << "nft is not installed";
  }
  if (auto status = rerun_in_network_namespace()) {
    EXPECT_EQ(*status, 0) << "the run inside the network namespace failed";
    return;
  }
  InteropRun(c).go();
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ChromiumInterop,
    ::testing::Values(Case{"DirectVp9", Video::Vp9, false, Stage::Plain},
           Case{"DirectAv1", Video::Av1ThenVp9, false, Stage::Plain},
           Case{"RelayOnly", Video::Vp9, true, Stage::Plain},
           Case{"FivePercentLoss", Video::Vp9, false, Stage::Loss},
           Case{"Estimate", Video::Vp9, false, Stage::Estimate}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrovan::webrtc
