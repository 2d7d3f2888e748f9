#include "state/pairing_now.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/services.h"
#include "protocol/json_map.h"
#include "state/private_file.h"
#include "state/text_rules.h"

namespace kestrovan::state {
namespace json = protocol::json;
namespace {

// A member value as it was met, read by the variant's rules afterwards.
struct Captured {
  bool present = false;
  json::Kind kind = json::Kind::Null;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  std::string description;  // for "invalid type: {}, expected {}"
};

bool capture(json::Source& s, Captured& out) {
  json::Scalar v;
  if (!s.scalar(v))
    return false;
  out.present = true;
  out.kind = v.kind;
  if (v.kind == json::Kind::Seq || v.kind == json::Kind::Map) {
    out.description = v.kind == json::Kind::Seq ? "sequence" : "map";
    return s.skip_value();
  }
  out.description = json::describe(v);
  out.text.assign(v.s);
  out.i = v.i;
  out.u = v.u;
  return true;
}

struct Raw {
  int64_t written_at = 0;
  Captured state, code, expires_at, owner;
};

template <Captured Raw::*M>
bool read_captured(json::Source& s, void* record) {
  return capture(s, static_cast<Raw*>(record)->*M);
}

template <Captured Raw::*M>
constexpr json::FieldSpec captured(std::string_view name) {
  json::FieldSpec f;
  f.name = name;
  f.presence = json::Presence::Optional;
  f.read = &read_captured<M>;
  return f;
}

constexpr json::FieldSpec kRawFields[] = {
    json::field<&Raw::written_at>("written_at"),
    captured<&Raw::state>("state"),
    captured<&Raw::code>("code"),
    captured<&Raw::expires_at>("expires_at"),
    captured<&Raw::owner>("owner"),
};
constexpr json::RecordSpec kRaw{"struct Record", kRawFields};

json::ReadError error(std::string message) {
  return json::ReadError{std::move(message)};
}

std::optional<json::ReadError> text_member(const Captured& c,
                                           std::string_view name,
                                           std::string& out) {
  if (!c.present)
    return error(fmt::format("missing field `{}`", name));
  if (c.kind != json::Kind::String)
    return error(fmt::format("invalid type: {}, expected a string", c.description));
  out = c.text;
  return std::nullopt;
}

}  // namespace

json::ReadResult<PairingNowRecord> de_pairing_now(std::string_view bytes) {
  size_t first = bytes.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && bytes[first] == '[') {
    return Err<json::ReadError>{error("invalid type: sequence, expected struct Record")};
  }
  Raw raw;
  if (auto e = json::read_text(
          bytes, [](json::Source& s, void* o) { return json::read_record(s, kRaw, o); }, &raw)) {
    return Err<json::ReadError>{std::move(*e)};
  }
  PairingNowRecord out;
  out.written_at = raw.written_at;
  const Captured& state = raw.state;
  if (!state.present)
    return Err<json::ReadError>{error("missing field `state`")};
  size_t variant;
  if (state.kind == json::Kind::String && (state.text == "code" || state.text == "paired")) {
    variant = state.text == "code" ? 0 : 1;
  } else if (state.kind == json::Kind::String) {
    return Err<json::ReadError>{
        error(fmt::format("unknown variant `{}`, expected `code` or `paired`", state.text))};
  } else if (state.kind == json::Kind::U64 || state.kind == json::Kind::I64) {
    if (state.kind == json::Kind::U64 && state.u < 2) {
      variant = state.u;
    } else {
      return Err<json::ReadError>{error(
          fmt::format("invalid value: {}, expected variant index 0 <= i < 2", state.description))};
    }
  } else {
    return Err<json::ReadError>{
        error(fmt::format("invalid type: {}, expected variant identifier", state.description))};
  }
  if (variant == 0) {
    NowCode code;
    if (auto e = text_member(raw.code, "code", code.code))
      return Err<json::ReadError>{std::move(*e)};
    const Captured& at = raw.expires_at;
    if (!at.present)
      return Err<json::ReadError>{error("missing field `expires_at`")};
    if (at.kind == json::Kind::I64) {
      code.expires_at = at.i;
    } else if (at.kind == json::Kind::U64 && at.u <= static_cast<uint64_t>(INT64_MAX)) {
      code.expires_at = static_cast<int64_t>(at.u);
    } else if (at.kind == json::Kind::U64) {
      return Err<json::ReadError>{
          error(fmt::format("invalid value: {}, expected i64", at.description))};
    } else {
      return Err<json::ReadError>{
          error(fmt::format("invalid type: {}, expected i64", at.description))};
    }
    out.now = std::move(code);
  } else {
    NowPaired paired;
    if (auto e = text_member(raw.owner, "owner", paired.owner))
      return Err<json::ReadError>{std::move(*e)};
    out.now = std::move(paired);
  }
  return out;
}

std::string encode_pairing_now(const PairingNowRecord& record) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("state");
  if (const auto* code = std::get_if<NowCode>(&record.now)) {
    w.string("code");
    w.key("code");
    w.string(code->code);
    w.key("expires_at");
    w.i64(code->expires_at);
  } else {
    w.string("paired");
    w.key("owner");
    w.string(std::get<NowPaired>(record.now).owner);
  }
  w.key("written_at");
  w.i64(record.written_at);
  w.end_object();
  return out;
}

bool pairing_status_is_valid(const Now& now) {
  if (const auto* code = std::get_if<NowCode>(&now)) {
    if (code->code.size() < 4 || code->code.size() > 12)
      return false;
    return std::all_of(code->code.begin(), code->code.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  }
  const std::string& owner = std::get<NowPaired>(now).owner;
  if (is_blank(owner))
    return false;
  size_t characters = 0;
  for (size_t i = 0; i < owner.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(owner[i]);
    if ((c & 0xC0) != 0x80)
      ++characters;
    if (c < 0x20 || c == 0x7F)
      return false;
    if (c == 0xC2 && i + 1 < owner.size() && static_cast<unsigned char>(owner[i + 1]) <= 0x9F)
      return false;
  }
  return characters <= 254;
}

NowCode pairing_code_now(std::string_view server_code, int64_t server_expires_at, int64_t now) {
  // The server's code may be grouped for reading ("123 456"); only its digits are typed.
  constexpr int64_t kLongestExpiry = 660;
  constexpr int64_t kOwnExpiry = 600;
  NowCode out;
  for (char c : server_code) {
    if (c >= '0' && c <= '9')
      out.code += c;
  }
  out.expires_at = server_expires_at <= now + kLongestExpiry ? server_expires_at : now + kOwnExpiry;
  return out;
}

SetupPairingState setup_pairing_state(const std::optional<PairingNowRecord>& record,
                                      int64_t setup_started,
                                      int64_t waiting_since,
                                      int64_t now) {
  constexpr int64_t kStaleBeforeStart = 2;
  constexpr int64_t kWaitForCode = 60;
  constexpr int64_t kShowAfterExpiry = 60;
  const PairingNowRecord* usable = record ? &*record : nullptr;
  if (usable && usable->written_at < setup_started - kStaleBeforeStart)
    usable = nullptr;
  if (!usable) {
    if (waiting_since <= 0 || now - waiting_since < kWaitForCode)
      return SetupWaiting{};
    return SetupNoCode{};
  }
  if (const auto* code = std::get_if<NowCode>(&usable->now)) {
    // Saturating: an expiry near the end of the range stays shown, and its seconds left too.
    int64_t shown_until = 0;
    if (__builtin_add_overflow(code->expires_at, kShowAfterExpiry, &shown_until))
      shown_until = INT64_MAX;
    if (now > shown_until)
      return SetupNoCode{};
    int64_t left = 0;
    if (__builtin_sub_overflow(code->expires_at, now, &left))
      left = code->expires_at > now ? INT64_MAX : 0;
    return SetupCode{code->code, std::max<int64_t>(left, 0)};
  }
  return SetupPaired{std::get<NowPaired>(usable->now).owner};
}

void write_pairing_now_file(const std::filesystem::path& path, const PairingNowRecord& record) {
  PrivateWriteOptions options;
  options.temp_name = TempName::ReplaceExtension;
  options.create_parent = false;
  options.flush = false;
  options.failures_name_target = true;
  write_private_file_atomically(path, encode_pairing_now(record), options);
}

std::optional<PairingNowRecord> read_pairing_now_file(const std::filesystem::path& path) {
  auto bytes = platform::files().read(path);
  if (!bytes.ok())
    return std::nullopt;
  auto record = de_pairing_now(bytes.value());
  if (!record.ok() || !pairing_status_is_valid(record.value().now))
    return std::nullopt;
  return std::move(record).value();
}

}  // namespace kestrovan::state
