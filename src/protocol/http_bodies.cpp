#include "protocol/http_bodies.h"

#include "protocol/json_map.h"

namespace kestrovan::protocol {

namespace {

using json::Omit;
using json::Presence;
namespace pr = pairing_result;

constexpr json::FieldSpec kPairingStartFields[] = {
    json::field<&PairingStart::name>("name"),
    json::field<&PairingStart::confirms, Omit::IfFalse>("confirms", Presence::Defaulted),
};
constexpr json::RecordSpec kPairingStart{"struct PairingStart", kPairingStartFields};

constexpr json::FieldSpec kPairingAnswerFields[] = {
    json::field<&PairingAnswer::claim>("claim"),
    json::field<&PairingAnswer::accept>("accept"),
};
constexpr json::RecordSpec kPairingAnswer{"struct PairingAnswer", kPairingAnswerFields};

constexpr json::FieldSpec kPairingPollFields[] = {
    json::field<&PairingPoll::code>("code"),
    json::field<&PairingPoll::poll_key>("poll_key"),
    json::field<&PairingPoll::answer, Omit::IfNone>("answer", Presence::Optional),
};
constexpr json::RecordSpec kPairingPoll{"struct PairingPoll", kPairingPollFields};

constexpr json::FieldSpec kEnrollRequestFields[] = {
    json::field<&EnrollRequest::username>("username"),
    json::field<&EnrollRequest::password>("password"),
    json::field<&EnrollRequest::name>("name"),
};
constexpr json::RecordSpec kEnrollRequest{"struct EnrollRequest", kEnrollRequestFields};

constexpr json::FieldSpec kPairingStartedFields[] = {
    json::field<&PairingStarted::code>("code"),
    json::field<&PairingStarted::poll_key>("poll_key"),
    json::field<&PairingStarted::expires_at>("expires_at"),
};
constexpr json::RecordSpec kPairingStarted{"struct PairingStarted", kPairingStartedFields};

constexpr json::FieldSpec kConfirmFields[] = {
    json::field<&pr::Confirm::owner>("owner"),
    json::field<&pr::Confirm::claim>("claim"),
    json::field<&pr::Confirm::answer_by>("answer_by"),
};
constexpr json::RecordSpec kConfirm{"struct variant PairingResult::Confirm", kConfirmFields};
constexpr json::FieldSpec kPairedFields[] = {
    json::field<&pr::Paired::streamer_id>("streamer_id"),
    json::field<&pr::Paired::token>("token"),
    json::field<&pr::Paired::owner>("owner", Presence::Defaulted),
};
constexpr json::RecordSpec kPaired{"struct variant PairingResult::Paired", kPairedFields};
constexpr json::VariantSpec kPairingVariants[] = {
    {"waiting", nullptr, "unit variant PairingResult::Waiting"},
    {"confirm", &kConfirm},
    {"paired", &kPaired},
};
constexpr json::TaggedSpec kPairingResult{"state", "internally tagged enum PairingResult",
                                          kPairingVariants,
                                          KESTROVAN_JSON_VARIANT_HOOKS(PairingResult)};

constexpr json::FieldSpec kEnrollResponseFields[] = {
    json::field<&EnrollResponse::streamer_id>("streamer_id"),
    json::field<&EnrollResponse::token>("token"),
};
constexpr json::RecordSpec kEnrollResponse{"struct EnrollResponse", kEnrollResponseFields};

constexpr json::FieldSpec kErrorBodyFields[] = {json::field<&ErrorBody::error>("error")};
constexpr json::RecordSpec kErrorBody{"struct ErrorBody", kErrorBodyFields};

constexpr json::FieldSpec kReceiptFields[] = {json::field<&DiagnosticsReceipt::id>("id")};
constexpr json::RecordSpec kReceipt{"struct Answer", kReceiptFields};

std::string compact(const json::RecordSpec& spec, const void* record) {
  std::string out;
  json::JsonWriter w(out);
  json::write_record(w, spec, record);
  return out;
}

}  // namespace

bool read_value(json::Source& s, PairingAnswer& out) {
  return json::read_record(s, kPairingAnswer, &out);
}
void write_value(json::JsonWriter& w, const PairingAnswer& v) {
  json::write_record(w, kPairingAnswer, &v);
}
bool read_value(json::Source& s, PairingStarted& out) {
  return json::read_record(s, kPairingStarted, &out);
}
void write_value(json::JsonWriter& w, const PairingStarted& v) {
  json::write_record(w, kPairingStarted, &v);
}
bool read_value(json::Source& s, PairingResult& out) {
  return json::read_tagged(s, kPairingResult, &out);
}
void write_value(json::JsonWriter& w, const PairingResult& v) {
  json::write_tagged(w, kPairingResult, &v);
}
bool read_value(json::Source& s, EnrollResponse& out) {
  return json::read_record(s, kEnrollResponse, &out);
}
void write_value(json::JsonWriter& w, const EnrollResponse& v) {
  json::write_record(w, kEnrollResponse, &v);
}
bool read_value(json::Source& s, ErrorBody& out) { return json::read_record(s, kErrorBody, &out); }
void write_value(json::JsonWriter& w, const ErrorBody& v) {
  json::write_record(w, kErrorBody, &v);
}
bool read_value(json::Source& s, DiagnosticsReceipt& out) {
  return json::read_record(s, kReceipt, &out);
}
void write_value(json::JsonWriter& w, const DiagnosticsReceipt& v) {
  json::write_record(w, kReceipt, &v);
}

std::string encode_pairing_start(const PairingStart& body) {
  return compact(kPairingStart, &body);
}
std::string encode_pairing_poll(const PairingPoll& body) { return compact(kPairingPoll, &body); }
std::string encode_enroll_request(const EnrollRequest& body) {
  return compact(kEnrollRequest, &body);
}

json::ReadResult<PairingStarted> de_pairing_started(std::string_view text) {
  return json::read_text_as<PairingStarted>(text);
}
json::ReadResult<PairingResult> de_pairing_result(std::string_view text) {
  return json::read_text_as<PairingResult>(text);
}
json::ReadResult<EnrollResponse> de_enroll_response(std::string_view text) {
  return json::read_text_as<EnrollResponse>(text);
}
json::ReadResult<ErrorBody> de_error_body(std::string_view text) {
  return json::read_text_as<ErrorBody>(text);
}
json::ReadResult<DiagnosticsReceipt> de_diagnostics_receipt(std::string_view text) {
  return json::read_text_as<DiagnosticsReceipt>(text);
}

std::optional<ErrorBody> parse_optional_json(std::optional<std::string_view> body) {
  if (!body) return std::nullopt;
  auto read = de_error_body(*body);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

}  // namespace kestrovan::protocol
