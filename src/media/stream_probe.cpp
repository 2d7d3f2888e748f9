#include "media/stream_probe.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "media/capture_encode.h"
#include "media/ivf_writer.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: kestrovan-media-probe stream --window H --codec av1|vp9|vp9-444|vp9-lossless "
    "[--hardware] [--fps F] [--seconds S] [--bitrate B] [--scale P] [--keyframe-at-ms T,...] "
    "--ivf FILE\n";

struct StreamOptions {
  platform::WindowId window = 0;
  std::optional<VideoCodec> codec;
  bool hardware = false;
  float fps = 30.0f;
  double seconds = 3.0;
  uint32_t bitrate = 2'000'000;
  unsigned scale = 100;
  std::vector<std::chrono::milliseconds> keyframes_at;
  std::string ivf;
};

template <class T>
std::optional<T> whole(std::string_view text, T high) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > high)
    return std::nullopt;
  return v;
}

std::optional<double> positive(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v > 0) || v > 1e6)
    return std::nullopt;
  return v;
}

std::optional<VideoCodec> codec_named(std::string_view name) {
  if (name == "av1")
    return VideoCodec(VideoCodec::Av1{});
  if (name == "vp9")
    return VideoCodec(VideoCodec::Vp9{});
  if (name == "vp9-444")
    return VideoCodec(VideoCodec::Vp9{.chroma = ChromaFormat::I444});
  if (name == "vp9-lossless")
    return VideoCodec(VideoCodec::Vp9{.chroma = ChromaFormat::I444, .lossless = true});
  return std::nullopt;
}

// The options, or the reason they are refused.
std::optional<StreamOptions> parse(std::span<const std::string> args, std::string& why) {
  StreamOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--hardware") {
      o.hardware = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      why = fmt::format("\"{}\" needs a value", a);
      return std::nullopt;
    }
    const std::string& v = args[++i];
    bool good = true;
    if (a == "--window") {
      const auto n = whole<uint64_t>(v, UINT64_MAX);
      good = n && *n != 0;
      o.window = n.value_or(0);
    } else if (a == "--codec") {
      o.codec = codec_named(v);
      good = o.codec.has_value();
    } else if (a == "--fps") {
      const auto f = positive(v);
      good = f.has_value();
      o.fps = static_cast<float>(f.value_or(30));
    } else if (a == "--seconds") {
      const auto s = positive(v);
      good = s.has_value();
      o.seconds = s.value_or(3);
    } else if (a == "--bitrate") {
      const auto b = whole<uint32_t>(v, UINT32_MAX);
      good = b && *b != 0;
      o.bitrate = b.value_or(0);
    } else if (a == "--scale") {
      const auto p = whole<unsigned>(v, 100);
      good = p && *p != 0;
      o.scale = p.value_or(100);
    } else if (a == "--keyframe-at-ms") {
      for (size_t from = 0; good && from <= v.size();) {
        const size_t comma = std::min(v.find(',', from), v.size());
        const auto t = whole<uint32_t>(std::string_view(v).substr(from, comma - from), 86'400'000);
        good = t.has_value();
        o.keyframes_at.emplace_back(t.value_or(0));
        from = comma + 1;
      }
      std::sort(o.keyframes_at.begin(), o.keyframes_at.end());
    } else if (a == "--ivf") {
      o.ivf = v;
      good = !v.empty();
    } else {
      why = fmt::format("unknown option \"{}\"", a);
      return std::nullopt;
    }
    if (!good) {
      why = fmt::format("bad value \"{}\" for {}", v, a);
      return std::nullopt;
    }
  }
  if (o.window == 0 || !o.codec || o.ivf.empty()) {
    why = "--window, --codec and --ivf are needed";
    return std::nullopt;
  }
  if (o.hardware) {
    auto* av1 = std::get_if<VideoCodec::Av1>(&o.codec->kind);
    if (!av1) {
      why = "--hardware goes with --codec av1";
      return std::nullopt;
    }
    av1->hardware = true;
  }
  return o;
}

struct Tally {
  uint32_t frames = 0, keyframes = 0, width = 0, height = 0;
};

int stream(const StreamOptions& o, std::FILE* out) {
  platform::Clock& clock = platform::clock();
  const bool av1 = std::holds_alternative<VideoCodec::Av1>(o.codec->kind);
  auto channel = EventChannel::make();
  EventReceiver receiver = std::move(channel.receiver);
  CaptureEncodeHandle handle = spawn_capture_encode_thread(
      o.window, CaptureRegion(), *o.codec, o.fps, o.bitrate, std::move(channel.sender), LockView());
  handle.control().bitrate.store(o.bitrate);
  handle.control().set_scale_pct(o.scale);
  handle.control().keyframe_wanted.store(true);

  const platform::SteadyTime start = clock.steady_now();
  const platform::SteadyTime deadline =
      start + std::chrono::duration_cast<platform::SteadyTime::duration>(
                  std::chrono::duration<double>(o.seconds));
  size_t next_key = 0;
  std::optional<IvfWriter> ivf;
  std::optional<platform::SteadyTime> first_at;
  Tally tally;
  for (platform::SteadyTime now = start; now < deadline; now = clock.steady_now()) {
    // A listed request is raised once its time (after the first frame) has come and the thread
    // took the one before.
    const bool due = first_at && next_key < o.keyframes_at.size() &&
                     now >= *first_at + o.keyframes_at[next_key];
    if (due && !handle.control().keyframe_wanted.load()) {
      handle.control().keyframe_wanted.store(true);
      ++next_key;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (first_at && next_key < o.keyframes_at.size())
      wait = std::min(wait, std::max(2ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              *first_at + o.keyframes_at[next_key] - now)));
    auto event = receiver.recv_for(std::max(wait, 1ms));
    if (!event) {
      if (receiver.closed())
        break;
      continue;
    }
    if (auto* gone = std::get_if<PipelineEvent::WindowGone>(&event->value)) {
      (void)gone;
      std::fprintf(out, "window gone\n");
      return 1;
    }
    if (auto* failed = std::get_if<PipelineEvent::Failed>(&event->value)) {
      std::fprintf(out, "failed: %s\n", failed->text.c_str());
      return 1;
    }
    const EncodedFrame& f = std::get<PipelineEvent::Frame>(event->value).frame;
    if (!ivf) {
      ivf.emplace(o.ivf, av1 ? "AV01" : "VP90", f.width, f.height, 1000, 1);
      first_at = f.encoded_at;
    }
    const auto pts =
        std::chrono::duration_cast<std::chrono::milliseconds>(f.encoded_at - *first_at).count();
    ivf->write(*f.data, static_cast<uint64_t>(std::max<int64_t>(pts, 0)));
    ++tally.frames;
    tally.keyframes += f.keyframe ? 1 : 0;
    tally.width = f.width;
    tally.height = f.height;
  }
  handle.stop_and_join();
  if (!ivf)
    ivf.emplace(o.ivf, av1 ? "AV01" : "VP90", 0, 0, 1000, 1);
  ivf->close();
  std::fprintf(out, "frames %u keyframes %u %ux%u\n", tally.frames, tally.keyframes, tally.width,
               tally.height);
  return 0;
}

}  // namespace

int run_stream_probe(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  std::string why;
  const auto options = parse(args, why);
  if (!options) {
    std::fprintf(err, "kestrovan-media-probe: %s\n%s", why.c_str(), kUsage);
    return 2;
  }
  try {
    const int code = stream(*options, out);
    std::fflush(out);
    return code;
  } catch (const Error& e) {
    std::fprintf(err, "kestrovan-media-probe: %s\n", e.joined().c_str());
    return 1;
  }
}

}  // namespace kestrovan::media
