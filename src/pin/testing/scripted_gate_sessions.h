// The sessions a gate starts, scripted for tests: each start is recorded with the keys and the
// previous session's join handle it was given; a case marks a session finished or its command
// channel closed, and reads the end commands and signals it received.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "pin/session_gate.h"

namespace kestrovan::pin::testing {

struct ScriptedSession {
  protocol::Uuid id;
  bool finished = false;
  bool closed = false;
  std::vector<bool> ends;
  int signals = 0;
  bool had_keys = false;
  std::vector<uint8_t> binding;
  bool had_remember_keys = false;
  std::vector<protocol::SignalPayload> forwarded;
  std::shared_ptr<void> previous;
  std::shared_ptr<int> join = std::make_shared<int>(0);
};

class ScriptedGateSessions final : public GateSessionSpawner {
 public:
  GateSession spawn_gate_session(hub::OutboxSender,
                                 const protocol::to_streamer::SessionRequest& request,
                                 std::optional<SessionKeys> keys,
                                 std::shared_ptr<void> previous) override {
    auto one = std::make_shared<ScriptedSession>();
    one->id = request.session_id;
    one->had_keys = keys.has_value();
    if (keys) {
      one->binding.assign(keys->binding.span().begin(), keys->binding.span().end());
      one->had_remember_keys = keys->remember.has_value();
    }
    one->previous = std::move(previous);
    sessions.push_back(one);
    GateSession g;
    g.session_id = request.session_id;
    g.finished = [one] { return one->finished; };
    g.end = [one](bool flag) {
      if (one->closed)
        return false;
      one->ends.push_back(flag);
      return true;
    };
    g.join = one->join;
    g.signal = [one](protocol::SignalPayload p) {
      ++one->signals;
      one->forwarded.push_back(std::move(p));
      return !one->closed;
    };
    return g;
  }

  // Every session started, oldest first.
  std::vector<std::shared_ptr<ScriptedSession>> sessions;
};

}  // namespace kestrovan::pin::testing
