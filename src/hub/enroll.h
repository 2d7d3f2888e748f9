// Enrolment: registers the PC with the hub by an account's user name and password (POST
// api/streamers/enroll) and gives the new pairing details. The password travels only in the
// request body; it is never logged, shown or kept. Blocking.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "state/streamer_config.h"

namespace kestrovan::hub {

// The password: from the terminal without echo after the prompt "Password for {user}: ", or one
// line of standard input when it is no terminal (trailing CR and LF removed). Throws Error
// "reading password" / "reading password from stdin".
std::string read_enroll_password(const std::string& user);

// Sends the enrolment and reads its answer. Throws Error: the certificate text or "contacting
// server" over the transport error, "parsing enrollment response", or "enrollment failed
// (<status>): <error>[; <refusal>]". The result's server is `server` without trailing "/".
state::StreamerConfig enroll_over_http(
    std::string_view server,
    const std::string& user,
    const std::string& password,
    const std::string& name,
    std::chrono::milliseconds time_limit = std::chrono::seconds(30));

}  // namespace kestrovan::hub
