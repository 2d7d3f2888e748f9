// Uuid: a 16-byte identifier (session ids, streamer ids). Parsed from every standard text form
// (hyphenated in either case, 32 plain hex digits, braced, "urn:uuid:" prefix) and written in the
// 36-character lower-case hyphenated form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::protocol {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // The value, or none with the reason in `why` ("invalid length: ...", "invalid character: ...").
  static std::optional<Uuid> parse(std::string_view text, std::string* why = nullptr);
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;

  bool is_nil() const;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace kestrovan::protocol
