// kestrovan-media-probe: the capture sources on the machine at $KESTROVAN_SIM_ROOT, from a shell.
//   kestrovan-media-probe capture --window H [--requests N] [--wait-ms W] [--png-dir DIR]
//                                 [--until-source duplication|scene]
//   kestrovan-media-probe input --window H --region L,T,R,B --inputs FILE
// opens the app capture of window H (decimal or 0x-hexadecimal) and makes N picture requests
// (default 10) of W ms each (default 100), printing one line per request:
//   picture WxH at L,T source duplication|scene
//   none[: why nothing was made]
//   gone
//   error: the error with its context chain
// With --png-dir each picture is written as DIR/picture-<i>.png (i counts requests from 0). Log
// lines go to standard error as KESTROVAN_LOG filters them. Exit status 0 when every request was
// made, 1 when the capture cannot be opened or a picture cannot be written, 2 on a bad argument.
// With --until-source the requests end early, after the first picture from that source.
//   kestrovan-media-probe sample-frames --size WxH --count N --out FILE
// writes the codec measurement's test pictures, for outside programs to judge.
//   kestrovan-media-probe stream --window H --codec av1|vp9|vp9-444|vp9-lossless ... --ivf FILE
// runs the capture-encode thread on window H and writes what it encodes (media/stream_probe.h).
// The input mode is media/input_probe.h's.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "core/log_filter.h"
#include "media/capture_source.h"
#include "media/input_probe.h"
#include "media/sample_frames_probe.h"
#include "media/stream_probe.h"
#include "platform/host.h"
#include "platform/sim/png.h"

namespace kestrovan {
namespace {

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kBadArgument = 2;

// Log records to standard error, one write each, as the filter keeps them.
class StderrSink final : public log::Sink {
 public:
  explicit StderrSink(core::LogFilter filter) : filter_(std::move(filter)) {}
  bool enabled(log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void write(const log::Record& record) override {
    std::string line = log::format_body(record);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  core::LogFilter filter_;
};

struct Options {
  platform::WindowId window = 0;
  int requests = 10;
  int wait_ms = 100;
  std::optional<std::filesystem::path> png_dir;
  std::optional<std::string> until_source;
};

int usage(const std::string& why) {
  std::fprintf(stderr,
               "kestrovan-media-probe: %s\nusage: kestrovan-media-probe capture --window H "
               "[--requests N] [--wait-ms W] [--png-dir DIR] [--until-source duplication|scene]\n"
               "       kestrovan-media-probe input --window H --region L,T,R,B --inputs FILE\n"
               "       kestrovan-media-probe stream --window H --codec C ... --ivf FILE\n",
               why.c_str());
  return kBadArgument;
}

// A whole number within [low, high], decimal or with a 0x prefix.
std::optional<unsigned long long> number(const std::string& text, unsigned long long high) {
  if (text.empty() || text[0] == '-' || text[0] == '+')
    return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > high)
    return std::nullopt;
  return v;
}

std::optional<Options> parse(const std::vector<std::string>& args, std::string& why) {
  Options o;
  bool have_window = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) {
      why = "\"" + a + "\" needs a value";
      return std::nullopt;
    }
    const std::string& v = args[++i];
    if (a == "--window") {
      const auto n = number(v, UINT64_MAX);
      if (!n || *n == 0) {
        why = "bad window handle \"" + v + "\"";
        return std::nullopt;
      }
      o.window = *n;
      have_window = true;
    } else if (a == "--requests" || a == "--wait-ms") {
      const auto n = number(v, 1'000'000);
      if (!n) {
        why = "bad number \"" + v + "\" for " + a;
        return std::nullopt;
      }
      (a == "--requests" ? o.requests : o.wait_ms) = static_cast<int>(*n);
    } else if (a == "--png-dir") {
      o.png_dir = v;
    } else if (a == "--until-source") {
      if (v != "duplication" && v != "scene") {
        why = "bad source \"" + v + "\" for --until-source";
        return std::nullopt;
      }
      o.until_source = v;
    } else {
      why = "unknown option \"" + a + "\"";
      return std::nullopt;
    }
  }
  if (!have_window) {
    why = "--window is needed";
    return std::nullopt;
  }
  return o;
}

bool write_picture(const std::filesystem::path& path, const media::CapturedFrame& f) {
  platform::sim::RgbaPicture picture{f.width, f.height, std::vector<uint8_t>(f.pixels.size())};
  for (size_t i = 0; i + 3 < f.pixels.size(); i += 4) {
    picture.rgba[i] = f.pixels[i + 2];
    picture.rgba[i + 1] = f.pixels[i + 1];
    picture.rgba[i + 2] = f.pixels[i];
    picture.rgba[i + 3] = f.pixels[i + 3];
  }
  if (auto done = platform::sim::write_png(path, picture); !done) {
    std::fprintf(stderr, "kestrovan-media-probe: %s: %s\n", path.c_str(),
                 done.error().text.c_str());
    return false;
  }
  return true;
}

int capture(const Options& o) {
  media::CaptureRegion region;
  auto capture = media::open_app_capture(o.window, region);
  if (!capture) {
    std::printf("error: %s\n", capture.error().joined().c_str());
    return kRefused;
  }
  for (int i = 0; i < o.requests; ++i) {
    auto outcome = media::next_capture_picture(*capture, std::chrono::milliseconds(o.wait_ms));
    std::string line;
    if (!outcome) {
      line = "error: " + outcome.error().joined();
    } else if (outcome->kind == media::CaptureOutcome::Kind::WindowGone) {
      line = "gone";
    } else if (outcome->kind == media::CaptureOutcome::Kind::NoPicture) {
      line = capture->reason.empty() ? "none" : fmt::format("none: {}", capture->reason);
    } else {
      const auto& f = outcome->picture;
      const auto at = region.get().value_or(platform::Rect{});
      const std::string source = capture->scene ? "scene" : "duplication";
      line = fmt::format("picture {}x{} at {},{} source {}", f.width, f.height, at.left, at.top,
                         source);
      if (o.png_dir && !write_picture(*o.png_dir / fmt::format("picture-{}.png", i), f))
        return kRefused;
      if (o.until_source == source) {
        std::printf("%s\n", line.c_str());
        return kDone;
      }
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  return kDone;
}

}  // namespace
}  // namespace kestrovan

int main(int argc, char** argv) {
  using namespace kestrovan;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "sample-frames")
    return media::run_sample_frames_probe(std::span<const std::string>(args).subspan(1), stderr);
  if (args.empty() ||
      (args.front() != "capture" && args.front() != "input" && args.front() != "stream"))
    return usage(args.empty() ? "no mode (capture, input, stream or sample-frames)"
                              : "unknown mode \"" + args.front() + "\"");
  const std::string mode = args.front();
  args.erase(args.begin());
  std::optional<Options> options;
  if (mode == "capture") {
    std::string why;
    options = parse(args, why);
    if (!options)
      return usage(why);
  }
  const char* filter = std::getenv(core::kLogFilterEnv);
  static StderrSink sink(
      core::LogFilter::from_env_value(filter ? std::optional<std::string>(filter) : std::nullopt));
  log::install_sink(&sink);
  platform::install(platform::make_host_services());
  if (mode == "input")
    return media::input_probe(args);
  if (mode == "stream")
    return media::run_stream_probe(args, stdout, stderr);
  return capture(*options);
}
