// The facts of this PC that the codec decision depends on: the processor, how many logical
// processors the process may use, the hardware display adapters, the first hardware AV1 encoder
// and the libaom build with the version of the measurement method. A stored decision is reused
// while these stay the same. Also the size of the largest monitor, at which the machine is
// measured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/codec_choice_file.h"

namespace kestrovan::media {

using state::DisplayAdapter;
using state::Fingerprint;

// The version of the measurement method; a change measures every machine again.
inline constexpr uint32_t kMeasurementMethod = 2;

// The processor text from the CPUID brand bytes: decoded as UTF-8 (ill-formed sequences become
// U+FFFD), NULs stripped from both ends, then white space; "unknown x86_64" when nothing is left.
std::string cpu_text_from_brand(std::string_view brand);

// "libaom {version} / measurement 2", libaom's version text without its leading "v".
std::string encoder_version_text();

// The hardware display adapters in enumeration order: software adapters left out, descriptions
// without trailing NULs and surrounding white space. Empty when none can be enumerated.
std::vector<DisplayAdapter> display_adapters();

// The current fingerprint; every part has a fall-back, so it never fails.
Fingerprint machine_fingerprint();

// The width and height of the output with the largest desktop area over every adapter (the later
// one on a tie); outputs without a positive width and height do not count. None without one.
std::optional<std::pair<uint32_t, uint32_t>> largest_monitor_size();

}  // namespace kestrovan::media
