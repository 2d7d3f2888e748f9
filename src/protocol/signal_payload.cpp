#include "protocol/signal_payload.h"

#include "protocol/json_map.h"

namespace kestrovan::protocol {

namespace {

using json::Omit;
using json::Presence;
namespace sp = signal_payload;

template <class D>
struct DescriptionFields {
  static constexpr json::FieldSpec kFields[] = {
      json::field<&D::sdp>("sdp"),
      json::field<&D::ice_restart, Omit::IfFalse>("ice_restart", Presence::Defaulted),
      json::field<&D::generation, Omit::IfZero>("generation", Presence::Defaulted),
      json::field<&D::bind, Omit::IfNone>("bind", Presence::Optional, true),
  };
};
constexpr json::RecordSpec kOffer{"struct variant SignalPayload::Offer",
                                  DescriptionFields<sp::Offer>::kFields};
constexpr json::RecordSpec kAnswer{"struct variant SignalPayload::Answer",
                                   DescriptionFields<sp::Answer>::kFields};

constexpr json::FieldSpec kIceFields[] = {
    json::field<&sp::Ice::candidate>("candidate"),
    json::field<&sp::Ice::sdp_mid>("sdp_mid", Presence::Optional),
    json::field<&sp::Ice::sdp_mline_index>("sdp_mline_index", Presence::Optional),
};
constexpr json::RecordSpec kIce{"struct variant SignalPayload::Ice", kIceFields};

constexpr json::FieldSpec kIceRestartFields[] = {
    json::field<&sp::IceRestartRequest::reason>("reason", Presence::Defaulted),
};
constexpr json::RecordSpec kIceRestart{"struct variant SignalPayload::IceRestartRequest",
                                       kIceRestartFields};

constexpr json::FieldSpec kPinAFields[] = {
    json::field<&sp::PinA::v>("v"),
    json::field<&sp::PinA::msg>("msg"),
};
constexpr json::RecordSpec kPinA{"struct variant SignalPayload::PinA", kPinAFields};

constexpr json::FieldSpec kPinBFields[] = {
    json::field<&sp::PinB::msg>("msg"),
    json::field<&sp::PinB::confirm>("confirm"),
};
constexpr json::RecordSpec kPinB{"struct variant SignalPayload::PinB", kPinBFields};

constexpr json::FieldSpec kPinConfirmFields[] = {
    json::field<&sp::PinConfirm::confirm>("confirm"),
    json::field<&sp::PinConfirm::remember, Omit::IfNone>("remember", Presence::Optional, true),
};
constexpr json::RecordSpec kPinConfirm{"struct variant SignalPayload::PinConfirm",
                                       kPinConfirmFields};

constexpr json::FieldSpec kPinRememberedFields[] = {
    json::field<&sp::PinRemembered::sealed>("sealed"),
};
constexpr json::RecordSpec kPinRemembered{"struct variant SignalPayload::PinRemembered",
                                          kPinRememberedFields};

constexpr json::FieldSpec kPinCredAFields[] = {
    json::field<&sp::PinCredA::v>("v"),
    json::field<&sp::PinCredA::id>("id"),
    json::field<&sp::PinCredA::nonce>("nonce"),
};
constexpr json::RecordSpec kPinCredA{"struct variant SignalPayload::PinCredA", kPinCredAFields};

constexpr json::FieldSpec kPinCredBFields[] = {
    json::field<&sp::PinCredB::nonce>("nonce"),
    json::field<&sp::PinCredB::confirm>("confirm"),
};
constexpr json::RecordSpec kPinCredB{"struct variant SignalPayload::PinCredB", kPinCredBFields};

constexpr json::FieldSpec kPinCredConfirmFields[] = {
    json::field<&sp::PinCredConfirm::confirm>("confirm"),
};
constexpr json::RecordSpec kPinCredConfirm{"struct variant SignalPayload::PinCredConfirm",
                                           kPinCredConfirmFields};

constexpr json::FieldSpec kPinResultFields[] = {
    json::field<&sp::PinResult::retry_after_secs>("retry_after_secs"),
};
constexpr json::RecordSpec kPinResult{"struct variant SignalPayload::PinResult",
                                      kPinResultFields};

constexpr json::FieldSpec kChooseWindowFields[] = {
    json::field<&sp::ChooseWindow::app>("app"),
    json::field<&sp::ChooseWindow::candidates>("candidates"),
};
constexpr json::RecordSpec kChooseWindow{"struct variant SignalPayload::ChooseWindow",
                                         kChooseWindowFields};

constexpr json::FieldSpec kWindowChosenFields[] = {
    json::field<&sp::WindowChosen::id>("id", Presence::Optional, true),
};
constexpr json::RecordSpec kWindowChosen{"struct variant SignalPayload::WindowChosen",
                                         kWindowChosenFields};

constexpr json::VariantSpec kVariants[] = {
    {"offer", &kOffer},
    {"answer", &kAnswer},
    {"ice", &kIce},
    {"ice_restart_request", &kIceRestart},
    {"pin_a", &kPinA},
    {"pin_b", &kPinB},
    {"pin_confirm", &kPinConfirm},
    {"pin_remembered", &kPinRemembered},
    {"pin_cred_a", &kPinCredA},
    {"pin_cred_b", &kPinCredB},
    {"pin_cred_confirm", &kPinCredConfirm},
    {"pin_result", &kPinResult},
    {"choose_window", &kChooseWindow},
    {"window_chosen", &kWindowChosen},
};
constexpr json::TaggedSpec kPayloadSpec{"kind", "internally tagged enum SignalPayload", kVariants,
                                        KESTROVAN_JSON_VARIANT_HOOKS(SignalPayload)};

constexpr std::string_view kDebugNames[] = {
    "Offer",    "Answer",   "Ice",            "IceRestartRequest", "PinA",
    "PinB",     "PinConfirm", "PinRemembered", "PinCredA",         "PinCredB",
    "PinCredConfirm", "PinResult", "ChooseWindow", "WindowChosen"};

}  // namespace

bool read_value(json::Source& s, SignalPayload& out) {
  return json::read_tagged(s, kPayloadSpec, &out);
}
void write_value(json::JsonWriter& w, const SignalPayload& v) {
  json::write_tagged(w, kPayloadSpec, &v);
}
void encode_signal_payload(const SignalPayload& payload, json::JsonWriter& w) {
  write_value(w, payload);
}
std::string_view debug_signal_payload(const SignalPayload& payload) {
  return kDebugNames[payload.index()];
}

}  // namespace kestrovan::protocol
