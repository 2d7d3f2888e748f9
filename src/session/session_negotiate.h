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

// The loop's view of a real peer connection; `events` receives what its event handler reports.
std::shared_ptr<SessionPeer> peer_connection_session_peer(
    std::shared_ptr<webrtc::PeerConnection> connection,
    protocol::Uuid session_id,
    std::shared_ptr<SessionEventQueue> events);

// The event handler of a session's peer connection: local candidates, state changes and the
// viewer's tracks go into the session's event channel; the other events are taken and dropped.
std::shared_ptr<webrtc::PeerConnectionEventHandler> session_event_handler(
    std::shared_ptr<SessionEventQueue> events);

// The negotiation and the session loop of a started session, with the services of its context:
// runs until the session ends and says how it ended.
boost::asio::awaitable<NegotiationOutcome> session_negotiate(SessionRun& run);

}  // namespace kestrovan::session
