// The simulated audio family on a machine root (see audio_sim_files.h for its files and
// audio_sim_stream.h for how streams behave).
#pragma once

#include <filesystem>
#include <memory>

#include "platform/audio.h"

namespace kestrovan::platform::sim {

std::unique_ptr<Audio> make_sim_audio(std::filesystem::path root);

}  // namespace kestrovan::platform::sim
