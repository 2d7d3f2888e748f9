// The hub's addresses and the texts made from its answers: the server's base address, the
// WebSocket address of the hub link, the refusal text of a blocked network address and the
// explanations of certificate problems.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ui_lang.h"
#include "hub/certificate_problem.h"
#include "state/streamer_config.h"

namespace kestrovan::hub {

// Where the hub link connects. `target` (path and query) carries the token: never log it.
struct WsAddress {
  bool tls = true;  // wss
  std::string host;
  std::string port;
  std::string target;
  std::string scheme() const { return tls ? "wss" : "ws"; }
};

// The server's base address: http or https only, the path ending in "/", no query. Throws Error
// "server URL must start with http:// or https://" or "invalid server URL \"<text>\"".
struct ServerUrl {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  std::string path;
};
ServerUrl parse_server_url(std::string_view text);

// The hub's WebSocket address for `config`: wss for https, else ws; the path without trailing
// "/" plus "/ws"; exactly one query pair, token, form-urlencoded. Throws parse_server_url's Error.
WsAddress hub_ws_url(const state::StreamerConfig& config);

// application/x-www-form-urlencoded form of one value: a blank becomes "+".
std::string form_urlencode(std::string_view value);

// The explanation of a certificate problem, as the logs and the pairing errors show it.
std::string_view certificate_problem_text(CertificateProblem problem);
// The short status text of a certificate problem, as the tray shows it.
std::string_view certificate_status_text(CertificateProblem problem, core::UiLang lang);

}  // namespace kestrovan::hub
