#include "hub/hub_address.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/error.h"
#include "core/texts.h"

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

std::string_view certificate_status_text(CertificateProblem problem, core::UiLang lang) {
  using core::texts::Bilingual;
  constexpr Bilingual kUntrusted{"Server certificate not trusted — see the log",
                                 "서버 인증서를 믿을 수 없음 — 로그 참고"};
  constexpr Bilingual kWrongName{"Server certificate is for another name — see the log",
                                 "서버 인증서의 이름이 주소와 다름 — 로그 참고"};
  constexpr Bilingual kExpired{"Server certificate expired — check the date and time",
                               "서버 인증서가 만료됨 — 날짜와 시간 확인"};
  switch (problem) {
    case CertificateProblem::WrongName:
      return kWrongName.in(lang);
    case CertificateProblem::Expired:
      return kExpired.in(lang);
    case CertificateProblem::Untrusted:
      break;
  }
  return kUntrusted.in(lang);
}

}  // namespace kestrovan::hub
