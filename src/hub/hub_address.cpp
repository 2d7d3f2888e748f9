#include "hub/hub_address.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestrovan::hub {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::optional<std::string> trimmed_text(const nlohmann::json& object, const char* member) {
  const auto it = object.find(member);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos)
    return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

ServerUrl parse_server_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    throw Error(parsed.error().message()).with_context("invalid server URL " + quoted(text));
  }
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  const std::string scheme(url.scheme());
  if (scheme != "http" && scheme != "https") {
    throw Error("server URL must start with http:// or https://");
  }
  if (url.host().empty())
    throw Error("empty host").with_context("invalid server URL " + quoted(text));
  ServerUrl out;
  out.scheme = scheme;
  out.host = std::string(url.host_address());
  if (url.has_port())
    out.port = std::string(url.port());
  out.path = std::string(url.encoded_path());
  if (out.path.empty() || out.path.back() != '/')
    out.path += '/';
  return out;
}

WsAddress hub_ws_url(const state::StreamerConfig& config) {
  const ServerUrl base = parse_server_url(config.server);
  WsAddress out;
  out.tls = base.scheme == "https";
  out.host = base.host;
  out.port = base.port.value_or(out.tls ? "443" : "80");
  std::string path = base.path;
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  out.target = path + "/ws?token=" + form_urlencode(config.token);
  return out;
}

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string duration_words(uint64_t seconds) {
  uint64_t n = seconds;
  std::string_view unit = "second";
  if (seconds >= 3600) {
    n = (seconds + 3599) / 3600;
    unit = "hour";
  } else if (seconds >= 60) {
    n = (seconds + 59) / 60;
    unit = "minute";
  }
  return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
}

std::optional<std::string> server_refusal_from_response(int status, std::string_view body) {
  if (status != 429)
    return std::nullopt;
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return std::nullopt;
  const auto code = json.find("code");
  if (code == json.end() || !code->is_string() || code->get<std::string>() != "blocked") {
    return std::nullopt;
  }
  std::string text = "this network address is blocked for now";
  if (auto reason = trimmed_text(json, "reason"))
    text += ": " + *reason;
  if (const auto retry = json.find("retry_after_secs");
      retry != json.end() && retry->is_number_integer() && !retry->is_number_float()) {
    const bool positive =
        retry->is_number_unsigned() ? retry->get<uint64_t>() > 0 : retry->get<int64_t>() > 0;
    if (positive) {
      text +=
          fmt::format(" It lifts by itself in about {}.", duration_words(retry->get<uint64_t>()));
    }
  }
  if (auto contact = trimmed_text(json, "contact")) {
    text += " To have it lifted sooner, contact: " + *contact;
  } else {
    text += " To have it lifted sooner, contact the operator of this service.";
  }
  return text;
}

std::string_view certificate_problem_text(CertificateProblem problem) {
  switch (problem) {
    case CertificateProblem::Untrusted:
      return "the server's certificate is not trusted on this PC: it is self-signed, or signed by "
             "an authority this PC does not know. Give the server a certificate from a public "
             "authority (Let's Encrypt, for one), or install the authority's own certificate on "
             "this PC under Trusted Root Certification Authorities";
    case CertificateProblem::WrongName:
      return "the server's certificate is for another name than the one in the server address; "
             "use the name the certificate was issued for";
    case CertificateProblem::Expired:
      return "the server's certificate has expired or is not valid yet; check this PC's date and "
             "time as well";
  }
  return {};
}

}  // namespace kestrovan::hub
