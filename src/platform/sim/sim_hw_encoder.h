// One simulated hardware AV1 encoder (see sim_hw_encoders.h) and the changes its knobs make to
// the temporal units libaom gives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/hardware_encoders.h"
#include "platform/sim/encoders_file.h"

namespace kestrovan::platform::sim {

std::unique_ptr<HwEncoder> make_sim_hw_encoder(EncoderKnobs knobs,
                                               std::vector<GpuAdapter> adapters);

// The temporal unit without its sequence header OBUs. A buffer that is not OBUs with sizes
// comes back as it was.
std::vector<uint8_t> without_sequence_header(std::span<const uint8_t> unit);
// The temporal unit with every OBU's size field taken out (obu_has_size_field cleared), as a
// driver that writes length-delimited units would give it.
std::vector<uint8_t> without_obu_sizes(std::span<const uint8_t> unit);

}  // namespace kestrovan::platform::sim
