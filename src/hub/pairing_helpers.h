// The helpers every HTTP exchange with the hub shares: the server's base address, the default PC
// name, the text of a refusal answer (a blocked network address), waiting times in words, and the
// refusal error texts of the pairing and enrolment requests. Pure functions but `pc_name`, which
// reads the environment through the platform layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrovan::hub {

// A parsed base address: its path ends with "/" and it has no query, so that request paths such
// as "api/pairing" join below it.
class ServerBase {
 public:
  // Throws Error "invalid server URL \"...\"" (with the URL reader's error as cause) or "server URL
  // must start with http:// or https://".
  static ServerBase parse(std::string_view text);
  const std::string& text() const { return text_; }
  // The base joined with a relative reference ("api/pairing").
  std::string join(std::string_view relative) const;

 private:
  std::string text_;
};

// The given name; else COMPUTERNAME; else HOSTNAME; else /etc/hostname trimmed; else "windows-pc".
std::string pc_name(const std::optional<std::string>& given);

// `text` without leading and trailing ASCII white space (space, \t, \n, \r, \f, \v).
std::string_view trim_ascii_space(std::string_view text);

// The server text as it is stored: every trailing "/" removed.
std::string without_trailing_slashes(std::string_view server);

// For status 429 whose JSON body says `code` "blocked": the whole-sentence refusal text built from
// its reason, retry_after_secs and contact; nothing otherwise.
std::optional<std::string> server_refusal_from_response(unsigned status, std::string_view body);

// "1 second", "0 seconds", "2 minutes" (rounded up), "2 hours".
std::string duration_words(int64_t seconds);

// The `error` member of a body that reads whole as an ErrorBody, else empty.
std::string error_member(std::string_view body);

// "<prefix> (<status text>): <error member>[; <refusal text>]" for a refused request.
std::string refusal_text(std::string_view prefix, unsigned status, std::string_view body);

}  // namespace kestrovan::hub
