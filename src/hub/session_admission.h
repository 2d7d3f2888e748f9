// Where the hub link hands a session request: the admission gate, which decides it and answers
// the hub, or the viewer sessions, which start one the run mode has admitted already. The run mode
// gives both (the sessions' folder builds them); tests give their own (hub/testing/).
//
// Called from the hub connection's task; a call returns at once.
#pragma once

#include "hub/hub_outbox.h"
#include "protocol/hub_messages.h"

namespace kestrovan::hub {

class SessionAdmission {
 public:
  virtual ~SessionAdmission() = default;
  // The session request the hub sent; its answers go on `outbox`.
  virtual void admit_session_request(OutboxSender outbox,
                                     protocol::to_streamer::SessionRequest request) = 0;
};

}  // namespace kestrovan::hub
