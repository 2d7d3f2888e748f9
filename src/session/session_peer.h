// What the session loop asks of its peer connection, and the session's event channel.
//
// SessionPeer is the loop's narrow view of the peer connection: each operation is one step of the
// loop, done on the real connection by peer_connection_session_peer (session_negotiate.h) and by a
// scripted peer in tests. Operations throw Error with the texts the loop's ends carry.
//
// SessionEventQueue: unbounded, any thread pushes (the event handler on the driver side, the
// reader tasks), the loop's task takes without waiting; a push nudges the loop's wake.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "hub/session_stats.h"
#include "media/pipeline.h"
#include "protocol/hub_messages.h"
#include "protocol/session_stats.h"
#include "rtc/rtp_packet.h"
#include "rtc/rtp_parameters.h"
#include "session/paths/ice_servers_target.h"
#include "session/session_wake.h"
#include "webrtc/core/core_types.h"
#include "webrtc/transport/transport_types.h"

namespace kestrovan::session {

// One ICE candidate of this PC, with the URL of the server that produced it (empty for host).
struct LocalCandidateEvent {
  webrtc::RTCIceCandidateInit candidate;
  std::string url;
};
struct StateChangeEvent {
  webrtc::RTCPeerConnectionState state = webrtc::RTCPeerConnectionState::New;
};
// The viewer's microphone track arrived; what plays it comes with the session's sound.
struct MicrophoneTrackEvent {};
// The "input" channel: opened, a message, or closed.
struct InputChannelEvent {
  enum class Kind : uint8_t { Open, Message, Closed } kind = Kind::Open;
  std::string text;
};
// The video sender's RTCP reader saw a picture-loss indication or a full intra request.
struct KeyframeRequestedEvent {};
// One RTP packet of the viewer's microphone track: its payload.
struct MicrophonePacketEvent {
  Bytes payload;
};
using SessionEvent = std::variant<LocalCandidateEvent,
                                  StateChangeEvent,
                                  MicrophoneTrackEvent,
                                  InputChannelEvent,
                                  KeyframeRequestedEvent,
                                  MicrophonePacketEvent>;

class SessionEventQueue {
 public:
  // False once the loop has gone (the queue is closed).
  bool push(SessionEvent event);
  std::optional<SessionEvent> try_pop();
  bool empty() const;
  void close();
  // Every later push nudges `wake`.
  void set_wake(std::shared_ptr<SessionWake> wake);

 private:
  mutable std::mutex mutex_;
  std::deque<SessionEvent> items_;     // guarded by mutex_
  bool closed_ = false;                // guarded by mutex_
  std::shared_ptr<SessionWake> wake_;  // guarded by mutex_
};

// What the video sender negotiated: its SSRC, the payload type of its codec and the header
// extensions of the line.
struct VideoSendInfo {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  std::vector<rtc::RtpHeaderExtensionParameters> header_extensions;
};

// The selected candidate pair as the statistics see it.
struct SelectedPair {
  protocol::NetworkPath path = protocol::NetworkPath::Direct;
  hub::LocalCandidate local;
};

// One reading of the connection: its selected pair, none when there is none, and the bytes sent
// and received by the whole ICE and DTLS transport, none when the report has no transport entry.
struct ConnectionReading {
  std::optional<SelectedPair> pair;
  std::optional<std::pair<uint64_t, uint64_t>> bytes;
};

class SessionPeer : public IceServersTarget {
 public:
  virtual ~SessionPeer() = default;
  // Adds the video track for the list's first codec with `ssrc`, gives its line the whole list
  // as codec preferences and takes its sender ("the video line has no sender").
  virtual boost::asio::awaitable<void> add_video(std::span<const media::VideoCodec> codecs,
                                                 uint32_t ssrc) = 0;
  virtual boost::asio::awaitable<void> add_audio(uint32_t ssrc) = 0;
  // Creates the "input" channel with default options and starts its reader.
  virtual boost::asio::awaitable<void> create_input_channel() = 0;
  // Creates the offer, sets it as the local description and gives its SDP.
  virtual boost::asio::awaitable<std::string> create_offer() = 0;
  // A new video track for `codec` (same SSRC) replaces the sender's.
  virtual boost::asio::awaitable<void> switch_video_codec(const media::VideoCodec& codec) = 0;
  // Parses the SDP as an answer and applies it.
  virtual boost::asio::awaitable<void> apply_answer(std::string sdp) = 0;
  virtual boost::asio::awaitable<Result<void, webrtc::WebrtcError>> add_remote_candidate(
      webrtc::RTCIceCandidateInit candidate) = 0;
  // None when there is no selected pair or the read failed.
  virtual boost::asio::awaitable<std::optional<SelectedPair>> selected_pair() = 0;
  // The selected pair with the transport's byte counters, read together from one statistics
  // report. A peer without statistics gives its selected pair and no counters.
  virtual boost::asio::awaitable<ConnectionReading> read_connection() {
    auto pair = co_await selected_pair();
    co_return ConnectionReading{std::move(pair), std::nullopt};
  }
  // The close's error text, if any.
  virtual boost::asio::awaitable<std::optional<std::string>> close() = 0;

  // What streaming needs of the connection. A peer without media gives none of it.
  // The SDP of the current remote description (the viewer's answer), if any.
  virtual boost::asio::awaitable<std::optional<std::string>> remote_description() {
    co_return std::nullopt;
  }
  virtual boost::asio::awaitable<VideoSendInfo> video_send_info() { co_return VideoSendInfo{}; }
  // Writes one RTP packet to the video track, waiting for the write; the error's text on failure.
  virtual boost::asio::awaitable<std::optional<std::string>> write_video(rtc::RtpPacket packet) {
    (void)packet;
    co_return std::string("no video track");
  }
  // Sends one text message on the "input" channel and waits for it; the error's text on failure.
  virtual boost::asio::awaitable<std::optional<std::string>> send_input_text(std::string text) {
    (void)text;
    co_return std::string("no input channel");
  }
  // Writes one RTP packet to the audio track; callable from any task while the peer lives.
  virtual boost::asio::awaitable<std::optional<std::string>> write_audio(rtc::RtpPacket packet) {
    (void)packet;
    co_return std::string("no audio track");
  }
  // The SSRC given to add_audio.
  virtual uint32_t audio_ssrc() const { return 0; }
  // An offer with fresh ICE credentials, set as the local description; its SDP.
  virtual boost::asio::awaitable<std::string> create_restart_offer();
  // An answer to a restart offer: none when applied; else whether it could not be read at all
  // and the error's text.
  struct AnswerFailure {
    bool unreadable = false;
    std::string error;
  };
  virtual boost::asio::awaitable<std::optional<AnswerFailure>> apply_restart_answer(
      std::string sdp);
  // New ICE servers for the connection, relay-only or all candidate types.
  boost::asio::awaitable<void> set_ice_servers(std::vector<protocol::IceServer> servers,
                                               bool relay_only) override;
};

}  // namespace kestrovan::session
