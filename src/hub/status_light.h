// The status board's snapshot and the rule that turns it into the tray's light.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrovan::hub {

enum class LinkState : uint8_t { NeverConnected, Up, Down };
enum class ServerProblem : uint8_t { None, Certificate, Refused };
enum class StatusLight : uint8_t { Green, Yellow, Red };

// What the tray's light and help topic read, copied at one instant.
struct StatusSnapshot {
  std::optional<std::chrono::nanoseconds> down_for;  // none while the link is up
  bool udp_blocked = false;
  LinkState link = LinkState::NeverConnected;
  std::optional<uint8_t> path;  // the running session's connection path code
  bool suspended = false;
  bool has_udp_findings = false;
  bool showing_pairing_code = false;
  ServerProblem server_problem = ServerProblem::None;
  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

// How long the link may be down before the light turns from yellow to red.
inline constexpr std::chrono::seconds kLinkDownRedAfter{60};

// The icon's light mark: 0 ready, 1 attention, 2 trouble, 3 the account is suspended.
uint8_t light_mark(const StatusSnapshot& snapshot);
StatusLight status_light(const StatusSnapshot& snapshot);

}  // namespace kestrovan::hub
