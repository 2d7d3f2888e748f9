// kestrovan-media-probe: test front ends of the media folder, not part of the product. Each mode
// drives one piece of the folder on the machine at KESTROVAN_SIM_ROOT so that outside programs
// (decoders, python) can judge what it gives.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "media/sample_frames_probe.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string_view mode = args.empty() ? "" : std::string_view(args.front());
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  if (mode == "sample-frames")
    return kestrovan::media::run_sample_frames_probe(rest, stderr);
  std::fputs("usage: kestrovan-media-probe sample-frames ...\n", stderr);
  return 2;
}
