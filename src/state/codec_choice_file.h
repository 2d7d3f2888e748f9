// codec-choice.json: the last codec decision with the fingerprint of the machine it was taken on,
// so that later sessions on the same hardware and encoder build reuse it. A cache: a missing or
// damaged file only costs a new measurement. Written whole through the state files' atomic
// writer, so that a crash never leaves half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_read.h"

namespace kestrovan::state {

struct DisplayAdapter {
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  std::string description;
  bool operator==(const DisplayAdapter&) const = default;
};

struct Fingerprint {
  std::string cpu;
  uint32_t logical_cores = 1;
  std::vector<DisplayAdapter> adapters;
  std::optional<std::string> av1_hardware_encoder;
  std::string encoder;  // "libaom {} / measurement {}"
  bool operator==(const Fingerprint&) const = default;
};

struct Measurement {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t threads = 0;
  double median_ms = 0;
  double keyframe_ms = 0;
  uint64_t frames = 0;
  bool operator==(const Measurement&) const = default;
};

struct CodecStored {
  Fingerprint fingerprint;
  std::string decision;  // "av1-hardware", "av1-software", "vp9"
  std::optional<std::string> hardware_encoder;
  std::optional<Measurement> measurement;
  uint64_t decided_at = 0;  // Unix seconds
  bool operator==(const CodecStored&) const = default;
};

inline constexpr char kDecisionAv1Hardware[] = "av1-hardware";
inline constexpr char kDecisionAv1Software[] = "av1-software";
inline constexpr char kDecisionVp9[] = "vp9";

protocol::json::ReadResult<CodecStored> de_codec_stored(std::string_view bytes);
// The indented text; absent optional values are written as null.
std::string encode_codec_stored(const CodecStored& stored);
// True for "vp9" or "av1-software" with a measurement and "av1-hardware" with an encoder name
// (decision texts compared byte for byte).
bool is_usable(const CodecStored& stored);

// The stored record, or none: silently for a missing or unreadable file; with the warning "{} is
// unreadable ({}): measuring again" for a text that does not read. Unusable records are given as
// read; the caller checks is_usable() and the fingerprint.
std::optional<CodecStored> read_codec_choice(const std::filesystem::path& path);
// Replaces the file as a whole (its folder must exist); a failure is the warning "could not keep
// the codec decision in {}: {}", whose text it returns (none when the file was written).
std::optional<std::string> write_codec_choice_file(const std::filesystem::path& path,
                                                   const CodecStored& stored);

}  // namespace kestrovan::state
