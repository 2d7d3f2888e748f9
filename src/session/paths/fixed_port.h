// The fixed UDP port for direct connections. The account's policy may name one UDP port that the
// user forwards on the home router; one session at a time holds it (its peer connection binds a
// socket on this PC's outward address and that port), the last outcome is kept for the tray's
// menu line. Process-wide, under one mutex held only for short reads and writes (and the test
// bind, so two sessions cannot both win the port); log lines are written after it is released.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/runtime.h"

namespace kestrovan::session {

inline constexpr char kFixedPortLogTarget[] = "kestrovan_streamer::fixed_port";

// The last outcome of fixed_port_bind.
struct FixedPortInUse {
  SocketAddress address;
  bool operator==(const FixedPortInUse&) const = default;
};
struct FixedPortHeld {
  bool operator==(const FixedPortHeld&) const = default;
};
struct FixedPortUnavailable {
  std::string error;
  bool operator==(const FixedPortUnavailable&) const = default;
};
struct FixedPortNoRoute {
  bool operator==(const FixedPortNoRoute&) const = default;
};
using FixedPortOutcome = std::
    variant<std::monostate, FixedPortInUse, FixedPortHeld, FixedPortUnavailable, FixedPortNoRoute>;

struct FixedPortState {
  std::mutex mutex;
  std::optional<uint16_t> setting;    // guarded by mutex; none: off
  std::optional<std::string> holder;  // guarded by mutex; the holding session's id
  FixedPortOutcome outcome;           // guarded by mutex; monostate: none yet
};

// What a session keeps while the port is its own; dropping it releases the port (only when the
// holder is still this session).
class FixedPortHold {
 public:
  explicit FixedPortHold(std::string session_id) : session_id_(std::move(session_id)) {}
  FixedPortHold(FixedPortHold&& o) noexcept : session_id_(std::exchange(o.session_id_, {})) {}
  FixedPortHold& operator=(FixedPortHold&& o) noexcept;
  FixedPortHold(const FixedPortHold&) = delete;
  FixedPortHold& operator=(const FixedPortHold&) = delete;
  ~FixedPortHold();

  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  std::optional<std::string> session_id_;  // none once moved from
};

// A new setting from the server's policy (or the kept settings at the start of the run mode).
void fixed_port_apply(std::optional<uint16_t> setting);

struct FixedPortBinding {
  FixedPortHold hold;
  SocketAddress address;
};
// The port for `session_id` on `outward`, or nothing (no route, held, unavailable).
std::optional<FixedPortBinding> fixed_port_bind(uint16_t port,
                                                std::optional<IpAddress> outward,
                                                std::string_view session_id);
// Clears the holder when it is `session_id`.
void fixed_port_release(std::string_view session_id);

// The tray's disabled menu line: none while the setting is off.
std::optional<std::string> fixed_port_menu_text(bool korean);

// Tests: the state as it is now, and back to the state at process start.
std::pair<std::optional<uint16_t>, FixedPortOutcome> fixed_port_snapshot();
std::optional<std::string> fixed_port_holder();
void fixed_port_reset_for_testing();

}  // namespace kestrovan::session
