// kestrovan-sim duplicate [--monitor N] [--frames K] [--timeout-ms T] [--png-dir DIR]: duplicates
// monitor N (in the system's order) from a thread on the input desktop and prints one JSON line per
// acquisition:
//   {"result":"frame","present_time":…,"pointer_only":…,"moves":[{"source":[x,y],"rect":[l,t,r,b]}],
//    "dirty":[[l,t,r,b],…],"width":…,"height":…,"pitch":…}
// or {"result":"timeout"} or {"result":"access_lost"} (the last line). Each frame's picture goes to
// DIR/frame-<i>.png (i counts acquisitions from 0), as the duplication lays it out.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/capture.h"
#include "platform/services.h"
#include "platform/sim/desktop_state.h"
#include "platform/sim/machine_root.h"
#include "platform/sim/png.h"
#include "platform/sim/sim_capture.h"
#include "platform/sim/tools/sim_tool.h"

namespace kestrovan::platform::sim::tool {
namespace {

using nlohmann::json;

std::optional<uint32_t> parse_count(const std::string& text, uint32_t max) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max)
    return std::nullopt;
  return v;
}

nlohmann::ordered_json edges(const Rect& r) {
  return {r.left, r.top, r.right, r.bottom};
}

struct Options {
  uint32_t monitor = 0;
  uint32_t frames = 1;
  uint32_t timeout_ms = 1000;
  std::optional<std::filesystem::path> png_dir;
};

// The picture of a frame, packed, through a staging texture as a program reads it.
Outcome<std::pair<RgbaPicture, uint32_t>> read_picture(CaptureDevice& device, Texture& resource) {
  const TextureDesc d = resource.desc();
  auto staging = device.create_texture({d.width, d.height, TextureUsage::Staging, true});
  if (!staging)
    return Err{staging.error()};
  device.copy_resource(**staging, resource);
  auto rows = device.map(**staging);
  if (!rows)
    return Err{rows.error()};
  RgbaPicture picture{d.width, d.height, std::vector<uint8_t>(size_t{d.width} * d.height * 4)};
  for (uint32_t y = 0; y < d.height; ++y) {
    const uint8_t* s = rows->data + size_t{y} * rows->row_pitch;
    uint8_t* o = &picture.rgba[size_t{y} * d.width * 4];
    for (uint32_t x = 0; x < d.width; ++x, s += 4, o += 4)
      o[0] = s[2], o[1] = s[1], o[2] = s[0], o[3] = s[3];
  }
  const uint32_t pitch = rows->row_pitch;
  device.unmap(**staging);
  return std::pair{std::move(picture), pitch};
}

int run(const Options& o) {
  // The duplicating thread is put on the input desktop as it is now; the duplication is lost
  // once the input desktop goes elsewhere.
  const std::filesystem::path root = machine_root();
  SimCapture capture(root, machine_desktops(root, machine_input_desktop(root)));
  const auto monitors = platform::desktop().monitor_handles();
  if (o.monitor >= monitors.size())
    return fail(kRefused, fmt::format("duplicate: there is no monitor {} ({} monitor{})", o.monitor,
                                      monitors.size(), monitors.size() == 1 ? "" : "s"));
  auto adapters = capture.adapters();
  if (!adapters)
    return fail(kRefused, "duplicate: " + adapters.error().text);
  std::optional<std::pair<uint32_t, uint32_t>> where;
  for (const auto& a : *adapters) {
    for (uint32_t j = 0; j < a.outputs.size() && !where; ++j) {
      if (a.outputs[j].monitor == monitors[o.monitor])
        where = std::pair{a.info.index, j};
    }
  }
  if (!where)
    return fail(kRefused, "duplicate: no output shows that monitor");
  auto device = capture.open_device(where->first);
  if (!device)
    return fail(kRefused, "duplicate: " + device.error().text);
  auto duplication = (*device)->duplicate_output(where->second);
  if (!duplication)
    return fail(kRefused, "duplicate: " + duplication.error().text);
  for (uint32_t i = 0; i < o.frames; ++i) {
    auto frame = (*duplication)->acquire_next_frame(std::chrono::milliseconds(o.timeout_ms));
    if (!frame) {
      const int32_t code = frame.error().code;
      if (code == win::kDxgiWaitTimeout || code == win::kDxgiAccessLost) {
        std::printf("%s\n",
                    json{{"result", code == win::kDxgiWaitTimeout ? "timeout" : "access_lost"}}
                        .dump()
                        .c_str());
        std::fflush(stdout);
        if (code == win::kDxgiAccessLost)
          return kDone;
        continue;
      }
      return fail(kRefused, "duplicate: " + frame.error().text);
    }
    auto moves = (*duplication)->frame_move_rects();
    auto dirty = (*duplication)->frame_dirty_rects();
    if (!moves || !dirty)
      return fail(kRefused, "duplicate: " + (moves ? dirty.error() : moves.error()).text);
    nlohmann::ordered_json line = {{"result", "frame"},
                                   {"present_time", frame->last_present_time},
                                   {"pointer_only", frame->last_present_time == 0},
                                   {"moves", nlohmann::ordered_json::array()},
                                   {"dirty", nlohmann::ordered_json::array()},
                                   {"width", 0},
                                   {"height", 0},
                                   {"pitch", 0}};
    for (const auto& m : *moves)
      line["moves"].push_back(nlohmann::ordered_json{{"source", {m.source_x, m.source_y}},
                                                     {"rect", edges(m.destination)}});
    for (const auto& d : *dirty)
      line["dirty"].push_back(edges(d));
    if (frame->resource && frame->last_present_time != 0) {
      auto picture = read_picture(**device, *frame->resource);
      if (!picture)
        return fail(kRefused, "duplicate: " + picture.error().text);
      line["width"] = picture->first.width;
      line["height"] = picture->first.height;
      line["pitch"] = picture->second;
      if (o.png_dir) {
        const auto path = *o.png_dir / fmt::format("frame-{}.png", i);
        if (auto done = write_png(path, picture->first); !done)
          return fail(kRefused, "duplicate: " + done.error().text);
      }
    }
    if (auto released = (*duplication)->release_frame(); !released)
      return fail(kRefused, "duplicate: " + released.error().text);
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
  }
  return kDone;
}

}  // namespace

int duplicate_command(const std::vector<std::string>& args) {
  Options o;
  // Every option takes a value.
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    std::optional<uint32_t> n;
    if (a == "--monitor" && has_value && (n = parse_count(args[i + 1], 64))) {
      o.monitor = *n;
    } else if (a == "--frames" && has_value && (n = parse_count(args[i + 1], 100000)) && *n > 0) {
      o.frames = *n;
    } else if (a == "--timeout-ms" && has_value && (n = parse_count(args[i + 1], 600000))) {
      o.timeout_ms = *n;
    } else if (a == "--png-dir" && has_value) {
      o.png_dir = args[i + 1];
    } else if (has_value && (a == "--monitor" || a == "--frames" || a == "--timeout-ms")) {
      return fail(kBadArgument,
                  fmt::format("duplicate: \"{}\" is not a valid value for {}", args[i + 1], a));
    } else {
      return fail(kBadArgument, fmt::format("duplicate: unexpected \"{}\"", a));
    }
  }
  if (o.png_dir && !std::filesystem::is_directory(*o.png_dir))
    return fail(kBadArgument, fmt::format("duplicate: {} is not a folder", o.png_dir->string()));
  return run(o);
}

}  // namespace kestrovan::platform::sim::tool
