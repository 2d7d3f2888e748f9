// desktop/encoders.json: the simulated machine's hardware AV1 encoders, at most one per adapter:
//   [{"adapter":0,"name":"Simulated AV1 Encoder","vendor_id":"VEN_1234","knobs":{...}}]
// "name" and "vendor_id" may be left out (an encoder without those attributes). The knobs make
// the encoder behave like a bad driver:
//   "refuse": ["gop_size", ...]   codec values it refuses (names as kSettingNames)
//   "have_output_first": true     announces each output before the input request it answers
//   "never_needs_input": true     never asks for an input sample
//   "never_outputs": true         takes samples but never announces an output
//   "stream_changes": 1 | 2       its first output is that many stream changes in a row
//   "no_clean_point": true        samples without the clean-point attribute
//   "strip_sequence_header": true keyframes after the first come without their sequence header
//   "non_obu_output": true        OBUs without their size fields
//   "fail_status_after": N        N samples come out, then an event with a failed status
//   "no_texture_input": true      refuses a Direct3D device manager
//   "start_failure": "0x80004005" Media Foundation's start-up fails with that HRESULT
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/hardware_encoders.h"
#include "platform/outcome.h"

namespace kestrovan::platform::sim {

// The knob names of "refuse", in EncoderSetting order.
inline constexpr std::array<std::string_view, 6> kSettingNames = {
    "rate_control_mode", "low_latency", "b_frames", "gop_size", "mean_bitrate", "force_keyframe"};

struct EncoderKnobs {
  std::vector<EncoderSetting> refuse;
  bool have_output_first = false;
  bool never_needs_input = false;
  bool never_outputs = false;
  uint32_t stream_changes = 0;
  bool no_clean_point = false;
  bool strip_sequence_header = false;
  bool non_obu_output = false;
  std::optional<uint32_t> fail_status_after;
  bool no_texture_input = false;
  std::optional<int32_t> start_failure;

  bool refuses(EncoderSetting s) const;
};

struct SimEncoderEntry {
  EncoderInfo info;
  EncoderKnobs knobs;
};

// Reads one entry; a wrong member gives its name and what was wrong.
Outcome<SimEncoderEntry> encoder_entry_from_json(const nlohmann::json& value);
// Reads the whole file (an array of entries, or one entry), checking at most one per adapter;
// the result is in adapter order.
Outcome<std::vector<SimEncoderEntry>> encoder_entries_from_json(const nlohmann::json& value);

// The HRESULT error with its text: "<what> (0x80004005)".
SysError hresult_error(int32_t code);

}  // namespace kestrovan::platform::sim
