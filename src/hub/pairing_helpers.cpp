#include "hub/pairing_helpers.h"

#include <boost/url.hpp>

#include <fmt/format.h>

#include "hub/http_client.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "protocol/http_bodies.h"
#include "protocol/json_read.h"

namespace kestrovan::hub {
namespace {

namespace json = protocol::json;

// The members of a blocked-address answer that the refusal text uses.
struct BlockedBody {
  std::optional<std::string> code, reason, contact;
  std::optional<int64_t> retry_after;  // only a non-negative integer
};

bool read_blocked(json::Source& s, void* out) {
  auto& body = *static_cast<BlockedBody*>(out);
  json::Scalar top;
  if (!s.scalar(top))
    return false;
  if (top.kind != json::Kind::Map) {
    s.fail("not an object");
    return false;
  }
  if (!s.begin_map())
    return false;
  for (bool first = true;; first = false) {
    std::string_view key;
    bool done = false;
    if (!s.next_key(key, done, first))
      return false;
    if (done)
      break;
    std::optional<std::string>* text = key == "code"      ? &body.code
                                       : key == "reason"  ? &body.reason
                                       : key == "contact" ? &body.contact
                                                          : nullptr;
    const bool retry = key == "retry_after_secs";
    if (!text && !retry) {
      if (!s.skip_value())
        return false;
      continue;
    }
    json::Scalar value;
    if (!s.scalar(value))
      return false;
    if (value.kind == json::Kind::Map || value.kind == json::Kind::Seq) {
      if (!s.skip_value())
        return false;
      continue;
    }
    if (text) {
      if (value.kind == json::Kind::String)
        *text = std::string(value.s);
      else
        text->reset();
    } else if (value.kind == json::Kind::U64 && value.u <= uint64_t(INT64_MAX)) {
      body.retry_after = static_cast<int64_t>(value.u);
    } else {
      body.retry_after.reset();
    }
  }
  return s.end_map();
}

// A text member that is not blank, trimmed.
std::optional<std::string> text_member(const std::optional<std::string>& member) {
  if (!member)
    return std::nullopt;
  auto trimmed = trim_ascii_space(*member);
  if (trimmed.empty())
    return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string_view trim_ascii_space(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return text;
}

ServerBase ServerBase::parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    throw Error(parsed.error().message())
        .with_context(fmt::format("invalid server URL {:?}", text));
  }
  boost::urls::url url = *parsed;
  url.normalize_scheme();
  if (url.scheme() != "http" && url.scheme() != "https")
    throw Error("server URL must start with http:// or https://");
  if (!url.has_authority() || url.host().empty())
    throw Error("empty host").with_context(fmt::format("invalid server URL {:?}", text));
  std::string path(url.encoded_path());
  if (path.empty() || path.back() != '/')
    url.set_encoded_path(path + "/");
  url.remove_query();
  ServerBase base;
  base.text_ = std::string(url.buffer());
  return base;
}

std::string ServerBase::join(std::string_view relative) const {
  boost::urls::url out;
  auto base = boost::urls::parse_absolute_uri(text_);
  auto ref = boost::urls::parse_relative_ref(relative);
  if (!base || !ref || !boost::urls::resolve(*base, *ref, out))
    throw Error(fmt::format("joining {} to {}", relative, text_));
  return std::string(out.buffer());
}

std::string pc_name(const std::optional<std::string>& given) {
  if (given)
    return *given;
  auto& machine = platform::machine();
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto value = machine.env(name); value && !value->empty())
      return *value;
  }
  if (auto file = platform::files().read("/etc/hostname")) {
    auto trimmed = trim_ascii_space(*file);
    if (!trimmed.empty())
      return std::string(trimmed);
  }
  return "windows-pc";
}

std::string without_trailing_slashes(std::string_view server) {
  while (!server.empty() && server.back() == '/')
    server.remove_suffix(1);
  return std::string(server);
}

std::string duration_words(int64_t seconds) {
  if (seconds < 0)
    seconds = 0;
  int64_t count = seconds;
  std::string_view unit = "second";
  if (seconds >= 3600) {
    count = (seconds + 3599) / 3600;
    unit = "hour";
  } else if (seconds >= 60) {
    count = (seconds + 59) / 60;
    unit = "minute";
  }
  return fmt::format("{} {}{}", count, unit, count == 1 ? "" : "s");
}

std::optional<std::string> server_refusal_from_response(unsigned status, std::string_view body) {
  if (status != 429)
    return std::nullopt;
  BlockedBody blocked;
  if (json::read_text(body, &read_blocked, &blocked))
    return std::nullopt;
  if (blocked.code != "blocked")
    return std::nullopt;
  std::string text = "this network address is blocked for now";
  if (auto reason = text_member(blocked.reason))
    text += ": " + *reason;
  if (blocked.retry_after && *blocked.retry_after > 0)
    text += fmt::format(" It lifts by itself in about {}.", duration_words(*blocked.retry_after));
  if (auto contact = text_member(blocked.contact))
    text += " To have it lifted sooner, contact: " + *contact;
  else
    text += " To have it lifted sooner, contact the operator of this service.";
  return text;
}

std::string error_member(std::string_view body) {
  auto read = protocol::de_error_body(body);
  return read ? read->error : std::string();
}

std::string refusal_text(std::string_view prefix, unsigned status, std::string_view body) {
  std::string text =
      fmt::format("{} ({}): {}", prefix, http_status_text(status), error_member(body));
  if (auto refusal = server_refusal_from_response(status, body))
    text += "; " + *refusal;
  return text;
}

}  // namespace kestrovan::hub
