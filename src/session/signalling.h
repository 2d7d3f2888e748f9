// The session side of the viewer's signalling: the PIN-bound `bind` of this PC's offers and its
// check on the viewer's answers, a candidate of the phone handed to the peer connection, the short
// grace wait that ends a session once its reason is known, and the texts of the signals a running
// session only logs. Runs inside the session task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/result.h"
#include "pin/pin_exchange.h"
#include "platform/clock.h"
#include "protocol/signal_payload.h"
#include "protocol/uuid.h"
#include "session/session_command.h"
#include "session/session_task.h"
#include "webrtc/transport/transport_types.h"

namespace kestrovan::session {

// The DTLS fingerprints a bound session has seen: this PC's from its first offer, the viewer's
// from its first answer. Every later offer or answer must repeat them.
struct DtlsFingerprintRecord {
  std::optional<std::string> pc;
  std::optional<std::string> viewer;
};

// What ties a session's DTLS identities to the PIN proof of its phone. Without keys (a session
// admitted without a proof) offers carry no bind and answers are taken unchecked.
struct SessionBinding {
  std::shared_ptr<const pin::SessionKeys> keys;
  DtlsFingerprintRecord record;
};

// Reads the SDP's one fingerprint strictly; the first time it is recorded in `slot`, afterwards
// it must equal the recorded one. Throws "its DTLS fingerprint: {error}" or "its DTLS fingerprints
// changed in an ICE restart".
void dtls_binding_check(std::optional<std::string>& slot, std::string_view sdp);

// The offer's bind (standard padded base64 of 32 bytes), or none without keys. Throws the error
// of a fingerprint that does not hold ("this PC's offer: ...") or "binding the offer: ...".
std::optional<std::string> offer_text(SessionBinding& binding,
                                      uint32_t generation,
                                      std::string_view offer_sdp);

// Checks the answer's bind against the offer it answers; nothing to check without keys. Throws
// "the answer has no bind", "its bind: ...", "the answer's bind: ..." or "the viewer's answer: ...".
void answer_check(SessionBinding& binding,
                  uint32_t generation,
                  std::string_view answer_sdp,
                  std::string_view offer_sdp,
                  const std::optional<std::string>& bind);

// Logs the warning "the session's DTLS binding does not hold: {error chain}" and gives "pin wrong".
std::string binding_failure_reason(const Error& error, const protocol::Uuid& session_id);

// Hands a candidate of the phone to the peer connection; an empty line only logs that the phone
// has no more. A refusal is logged and does not end the session.
using AddRemoteCandidate =
    std::function<boost::asio::awaitable<Result<void, webrtc::WebrtcError>>(
        webrtc::RTCIceCandidateInit)>;
boost::asio::awaitable<void> remote_candidate_add(const AddRemoteCandidate& add,
                                                  protocol::signal_payload::Ice ice,
                                                  const protocol::Uuid& session_id);

// Waits up to `wait` on the platform clock while taking commands: an End gives Ended with its
// flag at once, signals are dropped; when the time passes or the channel closes, the reason.
boost::asio::awaitable<NegotiationOutcome> end_after_grace(std::string reason,
                                                           std::chrono::nanoseconds wait,
                                                           SessionCommandReceiver& commands,
                                                           platform::Clock& clock);

}  // namespace kestrovan::session
