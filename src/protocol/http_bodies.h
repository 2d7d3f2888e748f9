// The JSON bodies of the hub's HTTP endpoints: pairing by code (api/pairing, api/pairing/poll),
// enrolment (api/streamers/enroll), refusals (ErrorBody) and the diagnostics upload's answer.
// Request bodies are written compact; answers are read straight from the text (positions in
// errors), PairingResult as a message tagged by "state". Tokens and passwords pass through these
// values untouched and are never logged here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/json_read.h"
#include "protocol/uuid.h"

namespace kestrovan::protocol {

struct PairingStart {
  std::string name;
  bool confirms = false;  // written only when true
};

struct PairingAnswer {
  std::string claim;
  bool accept = false;
};

struct PairingPoll {
  std::string code;
  std::string poll_key;
  std::optional<PairingAnswer> answer;  // written only when present
};

struct EnrollRequest {
  std::string username;
  std::string password;
  std::string name;
};

struct PairingStarted {
  std::string code;
  std::string poll_key;
  int64_t expires_at = 0;
  friend bool operator==(const PairingStarted&, const PairingStarted&) = default;
};

namespace pairing_result {
struct Waiting {
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct Confirm {
  std::string owner;
  std::string claim;
  int64_t answer_by = 0;
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct Paired {
  Uuid streamer_id;
  std::string token;
  std::string owner;  // empty when the hub leaves it out
  friend bool operator==(const Paired&, const Paired&) = default;
};
using Variant = std::variant<Waiting, Confirm, Paired>;
}  // namespace pairing_result

struct PairingResult : pairing_result::Variant {
  using pairing_result::Variant::Variant;
};

struct EnrollResponse {
  Uuid streamer_id;
  std::string token;
  friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;
};

struct ErrorBody {
  std::string error;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// The diagnostics upload's answer ("struct Answer"): the number the hub keeps the report under.
struct DiagnosticsReceipt {
  int64_t id = 0;
  friend bool operator==(const DiagnosticsReceipt&, const DiagnosticsReceipt&) = default;
};

std::string encode_pairing_start(const PairingStart& body);
std::string encode_pairing_poll(const PairingPoll& body);
std::string encode_enroll_request(const EnrollRequest& body);

json::ReadResult<PairingStarted> de_pairing_started(std::string_view text);
json::ReadResult<PairingResult> de_pairing_result(std::string_view text);
json::ReadResult<EnrollResponse> de_enroll_response(std::string_view text);
json::ReadResult<ErrorBody> de_error_body(std::string_view text);
json::ReadResult<DiagnosticsReceipt> de_diagnostics_receipt(std::string_view text);

// The body of a refused WebSocket connection: an ErrorBody when the text reads as one, else none
// (no body, not JSON, no `error`, trailing text). Never fails.
std::optional<ErrorBody> parse_optional_json(std::optional<std::string_view> body);

bool read_value(json::Source& s, PairingAnswer& out);
void write_value(json::JsonWriter& w, const PairingAnswer& value);
bool read_value(json::Source& s, PairingStarted& out);
void write_value(json::JsonWriter& w, const PairingStarted& value);
bool read_value(json::Source& s, PairingResult& out);
void write_value(json::JsonWriter& w, const PairingResult& value);
bool read_value(json::Source& s, EnrollResponse& out);
void write_value(json::JsonWriter& w, const EnrollResponse& value);
bool read_value(json::Source& s, ErrorBody& out);
void write_value(json::JsonWriter& w, const ErrorBody& value);
bool read_value(json::Source& s, DiagnosticsReceipt& out);
void write_value(json::JsonWriter& w, const DiagnosticsReceipt& value);

}  // namespace kestrovan::protocol
