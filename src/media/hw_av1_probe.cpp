#include "media/hw_av1_probe.h"

#include <fmt/format.h>

#include "base/error.h"
#include "media/av1_hardware.h"
#include "media/ivf_writer.h"
#include "platform/services.h"

namespace kestrovan::media {

int run_hw_av1_probe(const CapturedFrame& first,
                     const NewestPicture& newest,
                     const HwAv1ProbeOptions& options,
                     std::FILE* err) {
  try {
    auto encoder = av1_mf_open(first.width, first.height, options.bitrate);
    const uint32_t fps = static_cast<uint32_t>(std::chrono::seconds(1) / options.frame_time);
    IvfWriter ivf(options.ivf, "AV01", first.width, first.height, std::max(1u, fps), 1);
    CapturedFrame picture = first;
    platform::Clock& clock = platform::clock();
    platform::SteadyTime due = clock.steady_now();
    for (uint32_t i = 0; i < options.frames; ++i) {
      if (i > 0) {
        due += options.frame_time;
        clock.sleep_until(due);
        if (auto next = newest())
          picture = std::move(*next);
      }
      const bool keyframe = i == 0 || (options.keyframe_every && i % options.keyframe_every == 0);
      const EncoderOutput out = av1_mf_encode(*encoder, picture, keyframe,
                                              static_cast<uint64_t>(options.frame_time.count()));
      if (!out.dropped)
        ivf.write(out.bytes, i);
    }
    ivf.close();
    return 0;
  } catch (const Error& e) {
    std::fputs(fmt::format("error: {}\n", e.joined()).c_str(), err);
    return 1;
  }
}

}  // namespace kestrovan::media
