// SignalPayload: the signalling payload relayed by the hub inside `signal` messages, tagged by
// "kind" (offer, answer, ice, ice_restart_request, the PIN exchange messages, choose_window,
// window_chosen). Read from buffered content only (it sits inside a hub message), where the kind
// may also be given as the variant's index 0..13. Text members are kept as received; base64 members
// are decoded by their users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/json_read.h"
#include "protocol/window_records.h"

namespace kestrovan::protocol {

namespace signal_payload {

// Offer and Answer share their members; `Which` only tells the two types apart.
template <int Which>
struct Description {
  std::string sdp;
  bool ice_restart = false;        // written only when true
  uint32_t generation = 0;         // written only when not 0
  std::optional<std::string> bind;  // base64 of 32 bytes; left out when none
  friend bool operator==(const Description&, const Description&) = default;
};
using Offer = Description<0>;
using Answer = Description<1>;

struct Ice {
  std::string candidate;
  std::optional<std::string> sdp_mid;         // written as null when none
  std::optional<uint16_t> sdp_mline_index;    // written as null when none
  friend bool operator==(const Ice&, const Ice&) = default;
};
struct IceRestartRequest {
  std::string reason;
  friend bool operator==(const IceRestartRequest&, const IceRestartRequest&) = default;
};
struct PinA {
  uint32_t v = 0;
  std::string msg;
  friend bool operator==(const PinA&, const PinA&) = default;
};
struct PinB {
  std::string msg;
  std::string confirm;
  friend bool operator==(const PinB&, const PinB&) = default;
};
struct PinConfirm {
  std::string confirm;
  std::optional<std::string> remember;
  friend bool operator==(const PinConfirm&, const PinConfirm&) = default;
};
struct PinRemembered {
  std::string sealed;
  friend bool operator==(const PinRemembered&, const PinRemembered&) = default;
};
struct PinCredA {
  uint32_t v = 0;
  std::string id;
  std::string nonce;
  friend bool operator==(const PinCredA&, const PinCredA&) = default;
};
struct PinCredB {
  std::string nonce;
  std::string confirm;
  friend bool operator==(const PinCredB&, const PinCredB&) = default;
};
struct PinCredConfirm {
  std::string confirm;
  friend bool operator==(const PinCredConfirm&, const PinCredConfirm&) = default;
};
struct PinResult {
  uint64_t retry_after_secs = 0;
  friend bool operator==(const PinResult&, const PinResult&) = default;
};
struct ChooseWindow {
  std::string app;
  std::vector<WindowCandidate> candidates;
  friend bool operator==(const ChooseWindow&, const ChooseWindow&) = default;
};
struct WindowChosen {
  std::optional<std::string> id;  // written as null when none
  friend bool operator==(const WindowChosen&, const WindowChosen&) = default;
};

using Variant = std::variant<Offer, Answer, Ice, IceRestartRequest, PinA, PinB, PinConfirm,
                             PinRemembered, PinCredA, PinCredB, PinCredConfirm, PinResult,
                             ChooseWindow, WindowChosen>;

}  // namespace signal_payload

struct SignalPayload : signal_payload::Variant {
  using signal_payload::Variant::Variant;
};

bool read_value(json::Source& s, SignalPayload& out);
void write_value(json::JsonWriter& w, const SignalPayload& value);

// Appends the payload as one object, "kind" first.
void encode_signal_payload(const SignalPayload& payload, json::JsonWriter& w);
// The variant's name for diagnostics ("PinResult"); shows no member value.
std::string_view debug_signal_payload(const SignalPayload& payload);

}  // namespace kestrovan::protocol
