// kestrovan-pin-tool: a test program (built with the tests, never installed) that runs the PIN
// library's operations for an outside phone side. One JSON object per line on standard input, one
// compact JSON line out per request; bytes (also "pin" and "sdp") as lower-case hex; a refusal as
// {"error": display text}, rule refusals with their "code". It prints keys on purpose, so that the
// outside side can compare them byte for byte; it has no other use.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pin/dtls_binding.h"
#include "pin/hex.h"
#include "pin/pin_exchange.h"
#include "pin/pin_rules.h"
#include "pin/remember.h"

namespace kestrovan::pin {
namespace {

using nlohmann::json;

// A request the tool cannot run (a missing member, hex that does not decode).
struct BadRequest {
  std::string text;
};

std::string hex(std::span<const uint8_t> bytes) {
  return hex_text(bytes);
}

std::vector<uint8_t> unhex(const json& request, const char* name) {
  if (!request.contains(name) || !request[name].is_string())
    throw BadRequest{std::string("missing ") + name};
  const std::string text = request[name].get<std::string>();
  // Lower-case hex only, as the tool writes it.
  auto bytes = text.find_first_of("ABCDEF") == std::string::npos ? hex_bytes(text) : std::nullopt;
  if (!bytes)
    throw BadRequest{PinAuthError(PinAuthErrorKind::Encoding).text()};
  return std::move(*bytes);
}

std::string text_of(const json& request, const char* name) {
  if (!request.contains(name) || !request[name].is_string())
    throw BadRequest{std::string("missing ") + name};
  return request[name].get<std::string>();
}

std::string sdp_of(const json& request, const char* name) {
  const std::vector<uint8_t> bytes = unhex(request, name);
  return std::string(bytes.begin(), bytes.end());
}

uint32_t generation_of(const json& request) {
  if (!request.contains("generation") || !request["generation"].is_number_unsigned() ||
      request["generation"].get<uint64_t>() > 0xffffffffu)
    throw BadRequest{"missing generation"};
  return request["generation"].get<uint32_t>();
}

protocol::Uuid uuid_of(const json& request, const char* name) {
  auto uuid = protocol::Uuid::parse(text_of(request, name));
  if (!uuid)
    throw BadRequest{std::string("bad ") + name};
  return *uuid;
}

W w_of(const json& request) {
  auto w = w_from_bytes(unhex(request, "w"));
  if (!w)
    throw BadRequest{w.error().text()};
  return std::move(*w);
}

Scalar scalar_of(const json& request, const char* name) {
  auto scalar = Scalar::from_bytes(unhex(request, name));
  if (!scalar)
    throw BadRequest{std::string("bad ") + name};
  return std::move(*scalar);
}

// The remember keys ("request", "grant") when given, and the binding key ("bind") when `binding`.
SessionKeys keys_of(const json& request, bool binding) {
  SessionKeys keys;
  if (request.contains("request") || request.contains("grant"))
    keys.remember =
        RememberKeys{SecretBytes(unhex(request, "request")), SecretBytes(unhex(request, "grant"))};
  if (binding) {
    keys.binding = SecretBytes(unhex(request, "bind"));
    if (keys.binding.size() != 32)
      throw BadRequest{"bad bind"};
  }
  return keys;
}

void need_remember_key_sizes(const SessionKeys& keys) {
  if (keys.remember && (keys.remember->request.size() != 32 || keys.remember->grant.size() != 32))
    throw BadRequest{"bad remember keys"};
}

json refusal(const PinAuthError& error) {
  return json{{"error", error.text()}};
}

json run(const json& request) {
  const std::string op = text_of(request, "op");
  if (op == "rules") {
    auto ok = check_pin_rules(unhex(request, "pin"));
    if (!ok)
      return json{{"error", std::string(pin_rule_text(ok.error()))},
                  {"code", static_cast<int>(ok.error())}};
    return json::object();
  }
  if (op == "stretch") {
    auto w = stretch_pin(unhex(request, "pin"), unhex(request, "salt"));
    if (!w)
      return refusal(w.error());
    return json{{"w", hex(w->bytes())}};
  }
  if (op == "context") {
    if (!request.contains("app_id") || !request["app_id"].is_number_unsigned())
      throw BadRequest{"missing app_id"};
    const Identities ids =
        exchange_identities(text_of(request, "viewer"), uuid_of(request, "streamer_id"));
    const PinContext context{uuid_of(request, "session_id"), request["app_id"].get<uint64_t>(),
                             unhex(request, "salt")};
    return json{{"a", hex(ids.a)}, {"b", hex(ids.b)}, {"aad", hex(pin_transcript(context))}};
  }
  if (op == "respond_b") {
    const Identities ids = identities_from_bytes(unhex(request, "a"), unhex(request, "b"));
    auto exchange = exchange_respond_b(w_of(request), ids, unhex(request, "aad"),
                                       unhex(request, "pa"), scalar_of(request, "y"));
    if (!exchange)
      return refusal(exchange.error());
    json out{{"pb", hex(exchange->pb())}, {"cb", hex(exchange->cb())}};
    auto keys = exchange_finish_b(std::move(*exchange), unhex(request, "ca"));
    if (!keys) {
      out["error"] = keys.error().text();
      return out;
    }
    out["request"] = hex(keys->remember->request);
    out["grant"] = hex(keys->remember->grant);
    out["bind"] = hex(keys->binding);
    return out;
  }
  if (op == "phone_key") {
    return json{{"key", hex(remembered_phone_key(unhex(request, "secret")).bytes)}};
  }
  if (op == "open_request") {
    const SessionKeys keys = keys_of(request, false);
    need_remember_key_sizes(keys);
    auto label = open_remember_request(keys, unhex(request, "sealed"));
    if (!label)
      return refusal(label.error());
    return json{{"label", *label}};
  }
  if (op == "seal_grant") {
    const SessionKeys keys = keys_of(request, false);
    need_remember_key_sizes(keys);
    const std::vector<uint8_t> id = unhex(request, "id");
    Credential credential;
    credential.secret = SecretBytes(unhex(request, "secret"));
    if (id.size() != kCredentialIdSize || credential.secret.size() != kCredentialSecretSize)
      return refusal(PinAuthError(PinAuthErrorKind::Encoding));
    std::copy(id.begin(), id.end(), credential.id.begin());
    auto sealed = seal_remember_grant(keys, credential);
    if (!sealed)
      return refusal(PinAuthError(PinAuthErrorKind::Confirm));
    return json{{"sealed", hex(*sealed)}};
  }
  if (op == "prove_credential") {
    const CredentialKey key{SecretBytes(unhex(request, "key"))};
    if (key.bytes.size() != 32)
      throw BadRequest{"bad key"};
    const std::vector<uint8_t> pc_nonce = unhex(request, "pc_nonce");
    if (pc_nonce.size() != kCredentialNonceSize)
      throw BadRequest{"bad pc_nonce"};
    const Identities ids = identities_from_bytes(unhex(request, "a"), unhex(request, "b"));
    auto answer = prove_phone_credential(key, ids, unhex(request, "aad"), unhex(request, "id"),
                                         unhex(request, "phone_nonce"), pc_nonce);
    if (!answer)
      return refusal(answer.error());
    json out{{"cb", hex(answer->cb)}};
    auto keys = check_phone_confirmation(std::move(*answer), unhex(request, "ca"));
    if (!keys) {
      out["error"] = keys.error().text();
      return out;
    }
    out["bind"] = hex(keys->binding);
    return out;
  }
  if (op == "fingerprint") {
    auto fingerprint = parse_sdp_fingerprint_strict(sdp_of(request, "sdp"));
    if (!fingerprint)
      return refusal(fingerprint.error());
    return json{{"fingerprint", *fingerprint}};
  }
  if (op == "offer_tag") {
    auto tag =
        offer_binding_tag(keys_of(request, true), generation_of(request), sdp_of(request, "offer"));
    if (!tag)
      return refusal(tag.error());
    return json{{"tag", hex(*tag)}};
  }
  if (op == "verify_answer") {
    auto ok = verify_answer_binding(keys_of(request, true), generation_of(request),
                                    sdp_of(request, "answer"), sdp_of(request, "offer"),
                                    unhex(request, "tag"));
    if (!ok)
      return refusal(ok.error());
    return json::object();
  }
  throw BadRequest{"unknown op"};
}

}  // namespace
}  // namespace kestrovan::pin

int main() {
  using nlohmann::json;
  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    const json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      out = json{{"error", "not a JSON object"}};
    } else {
      try {
        out = kestrovan::pin::run(request);
      } catch (const kestrovan::pin::BadRequest& bad) {
        out = json{{"error", bad.text}};
      }
    }
    std::cout << out.dump() << '\n' << std::flush;
  }
  return 0;
}
