// The two markers a program file carries: the version marker ("KESTROVAN-VERSION=" + a semantic
// version + NUL, somewhere in its data) and the server-URL trailer (URL, its length as u32 LE, the
// magic "KVA-SRV1", at the very end; inside the certificate table of a signed PE image, which the
// Authenticode digest does not cover, so the signature stays valid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrovan::protocol {

inline constexpr std::string_view kVersionTag = "KESTROVAN-VERSION=";
inline constexpr std::string_view kTrailerMagic = "KVA-SRV1";
inline constexpr size_t kTrailerMaxUrl = 2048;
// Readers hand the last this-many bytes of a file (all of it when shorter) to the trailer reader.
inline constexpr size_t kTrailerMaxBytes = kTrailerMaxUrl + 12;

// The program's own marker, kept in its read-only data so that a file of it can be recognised.
extern const char kOwnVersionMarker[];
// The program's version text, read from that marker (what `about` sends as `version`).
std::string_view program_version();

// The version text of the first marker whose text (up to a NUL within the 65 bytes after the tag)
// is UTF-8 and, trimmed, a semantic version; returned untrimmed. None when there is no such marker.
std::optional<std::string> find_version_marker(std::span<const uint8_t> file);

// The URL of the trailer that ends `tail`: length 1..2,048 fitting before it, valid UTF-8,
// beginning with "https://" or "http://". None otherwise; never fails.
std::optional<std::string> read_server_url_trailer(std::span<const uint8_t> tail);

// Stamps `url` onto the file held in `file`: inside the certificate table of a signed PE image
// whose one-entry table ends the file (padded to a multiple of 8, both sizes grown), else simply
// appended. Fails with "server URL too long" over 2,048 bytes.
Result<void, std::string> server_url_trailer(std::vector<uint8_t>& file, std::string_view url);

}  // namespace kestrovan::protocol
