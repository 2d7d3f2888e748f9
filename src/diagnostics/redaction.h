// The redaction of the diagnostics report: what leaves the PC keeps the shape of each log line
// but none of its secrets (tokens, passwords, password hashes, private keys), window titles,
// user names, folder paths or network addresses. Pure functions; never fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/socket_address.h"

namespace kestrovan::diagnostics {

// "loopback", "any", "private" or "public".
std::string_view address_class(const IpAddress& address);

// The secrets that are replaced wherever they occur: the pairing token when it has at least 8
// bytes, else nothing.
std::vector<std::string> secret_list(std::string_view token);

// The whole report's text: every secret replaced by "[redacted]", every private-key block by
// "[redacted private key]", then every line redacted.
std::string redact_report(std::string_view text, const std::vector<std::string>& secrets);

// Each line (with its line feed) through redact_line, joined in order.
std::string redact_report_lines(std::string_view text);

// One line through the ten passes: window titles, bearer tokens, password hashes, secret-looking
// keys, long tokens, folder paths, user values, IPv6 addresses, IPv4 addresses, user folder names.
std::string redact_line(std::string_view line);

// "[redacted]" for a word of at least 32 bytes that is not a UUID, not hexadecimal only and mixes
// upper case, lower case and digits; else the word.
std::string redact_long_word(std::string_view word);

}  // namespace kestrovan::diagnostics
