// The middle of one viewer session: from the started app to the peer connection, then the
// session loop, then the connection's close and the last statistics. One operation on the
// session's task; its blocking steps run on threads of their own and are awaited.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/cli.h"
#include "session/media/media_caps.h"
#include "session/session_peer.h"
#include "session/session_task.h"
#include "session/signalling.h"
#include "state/settings.h"
#include "webrtc/peer_connection.h"

namespace kestrovan::session {

// What the run mode decides for every session beyond the hub's request.
struct NegotiationServices {
  // The run's --codec.
  core::CodecChoice codec_choice = core::CodecChoice::Auto;
  // The stored codec decision as the session starts: an empty check while none has been made.
  std::function<CodecDecisionCheck()> codec_decision;
  // The server policy's fixed UDP port, read as the session starts.
  std::function<std::optional<uint16_t>()> fixed_port;
  // The settings' [clipboard] table, read as the session starts; the server's policy may turn
  // the sharing off.
  std::function<state::ClipboardSettings()> clipboard;
  // Where the viewer's microphone plays (--audio-out); none leaves it to KESTROVAN_AUDIO_OUT.
  std::optional<std::string> audio_output;
  // The games list: the programs remembered as games, and the record of one (true when it was
  // new there). Without them only Windows' list and the game library folders tell a game.
  std::function<std::vector<std::string>()> remembered_games;
  std::function<bool(const std::string& exe)> remember_game;
};

// The loop's view of a real peer connection; `events` receives what its event handler reports.
std::shared_ptr<SessionPeer> peer_connection_session_peer(
    std::shared_ptr<webrtc::PeerConnection> connection,
    protocol::Uuid session_id,
    std::shared_ptr<SessionEventQueue> events);

// The event handler of a session's peer connection: local candidates, state changes and the
// viewer's tracks go into the session's event channel; the other events are taken and dropped.
std::shared_ptr<webrtc::PeerConnectionEventHandler> session_event_handler(
    std::shared_ptr<SessionEventQueue> events);

boost::asio::awaitable<NegotiationOutcome> session_negotiate(SessionRun& run,
                                                             const NegotiationServices& services);

// The negotiation as the session task calls it.
SessionNegotiate session_negotiate_with(NegotiationServices services);

}  // namespace kestrovan::session
