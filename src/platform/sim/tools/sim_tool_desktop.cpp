// kestrovan-sim monitor, window and show.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/sim/compose.h"
#include "platform/sim/desktop_ops.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/machine_root.h"
#include "platform/sim/png.h"
#include "platform/sim/state_file.h"
#include "platform/sim/tools/sim_tool.h"

namespace kestrovan::platform::sim::tool {
namespace {

using nlohmann::json;

std::optional<json> parse_json_argument(const std::string& text) {
  auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

// "L,T,R,B" with four signed 32-bit numbers.
std::optional<Rect> parse_rect_argument(const std::string& text) {
  int32_t parts[4];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc() || (i < 3 && (next == end || *next != ',')))
      return std::nullopt;
    p = i < 3 ? next + 1 : next;
  }
  if (p != end)
    return std::nullopt;
  return Rect{parts[0], parts[1], parts[2], parts[3]};
}

int outcome(const Outcome<void>& done) {
  return done ? kDone : fail(kRefused, done.error().text);
}

int window_handle_command(DesktopStore& store,
                          const std::string& verb,
                          const std::vector<std::string>& args) {
  if (args.empty())
    return fail(kBadArgument, fmt::format("window {}: no window handle", verb));
  const auto handle = parse_handle(json(args[0]));
  if (!handle || *handle == 0)
    return fail(kBadArgument,
                fmt::format("window {}: \"{}\" is not a window handle (0x...)", verb, args[0]));
  const size_t wanted = verb == "move" || verb == "set" ? 2 : 1;
  if (args.size() != wanted)
    return fail(kBadArgument, fmt::format("window {}: {} argument{} expected", verb, wanted,
                                          wanted == 1 ? "" : "s"));
  if (verb == "move") {
    const auto rect = parse_rect_argument(args[1]);
    if (!rect)
      return fail(kBadArgument, fmt::format("window move: \"{}\" is not L,T,R,B", args[1]));
    if (rect->width() < 0 || rect->height() < 0)
      return fail(
          kBadArgument,
          fmt::format("window move: \"{}\" has its right or bottom edge before its left or top",
                      args[1]));
    return outcome(move_window(store, *handle, *rect));
  }
  if (verb == "set") {
    const auto changes = parse_json_argument(args[1]);
    if (!changes || !changes->is_object())
      return fail(kBadArgument, "window set: the changes must be one JSON object");
    const auto done = set_window(store, *handle, *changes);
    if (!done && done.error().code != win::kInvalidWindowHandle)
      return fail(kBadArgument, "window set: " + done.error().text);
    return outcome(done);
  }
  if (verb == "front")
    return outcome(front_window(store, *handle));
  return outcome(close_window(store, *handle));
}

}  // namespace

int fail(int code, const std::string& text) {
  std::fprintf(stderr, "kestrovan-sim: %s\n", text.c_str());
  return code;
}

int monitor_command(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "set")
    return fail(kBadArgument, "monitor: only \"monitor set JSON...\" is known");
  if (args.size() < 2)
    return fail(kBadArgument, "monitor set: one JSON object per monitor expected");
  json specs = json::array();
  for (size_t i = 1; i < args.size(); ++i) {
    auto spec = parse_json_argument(args[i]);
    if (!spec || !spec->is_object())
      return fail(kBadArgument, fmt::format("monitor set: argument {} is not a JSON object", i));
    specs.push_back(std::move(*spec));
  }
  auto layout = monitor_layout_from_specs(specs);
  if (!layout)
    return fail(kBadArgument, "monitor set: " + layout.error().text);
  DesktopStore store(machine_root());
  return outcome(store.set_monitors(*layout));
}

int window_command(const std::vector<std::string>& args) {
  if (args.empty())
    return fail(kBadArgument, "window: open, move, set, front or close expected");
  const std::string verb = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  DesktopStore store(machine_root());
  if (verb == "open") {
    if (rest.size() != 1)
      return fail(kBadArgument, "window open: one JSON object expected");
    const auto spec = parse_json_argument(rest[0]);
    if (!spec || !spec->is_object())
      return fail(kBadArgument, "window open: the window must be one JSON object");
    // A window without a pid belongs to whoever ran the tool and stays until it is closed.
    auto id = open_window(store, *spec, static_cast<uint32_t>(::getppid()));
    if (!id)
      return fail(id.error().code == 13 || id.error().code == 87 ? kBadArgument : kRefused,
                  "window open: " + id.error().text);
    std::printf("%s\n", handle_text(*id).c_str());
    return kDone;
  }
  if (verb == "move" || verb == "set" || verb == "front" || verb == "close")
    return window_handle_command(store, verb, rest);
  return fail(kBadArgument, fmt::format("window: unknown form \"{}\"", verb));
}

int show_command(const std::vector<std::string>& args) {
  std::optional<std::string> png;
  std::optional<Rect> rect;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--png" && i + 1 < args.size()) {
      png = args[++i];
    } else if (args[i] == "--rect" && i + 1 < args.size()) {
      rect = parse_rect_argument(args[++i]);
      if (!rect)
        return fail(kBadArgument, fmt::format("show: \"{}\" is not L,T,R,B", args[i]));
    } else {
      return fail(kBadArgument, fmt::format("show: unexpected \"{}\"", args[i]));
    }
  }
  if (!png)
    return fail(kBadArgument, "show: --png FILE is needed");
  DesktopStore store(machine_root());
  const Rect area = rect ? *rect : store.monitors()->virtual_screen();
  if (area.empty() || area.width() > kMaxComposeSide || area.height() > kMaxComposeSide)
    return fail(kBadArgument, fmt::format("show: the rectangle must be 1 to {} pixels on each side",
                                          kMaxComposeSide));
  const Image image = compose_desktop(*store.state(), area, machine_now_ms(), store.root());
  RgbaPicture picture{image.width, image.height,
                      std::vector<uint8_t>(size_t{image.width} * image.height * 4)};
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* s = image.pixel(x, y);
      uint8_t* d = &picture.rgba[(size_t{y} * image.width + x) * 4];
      d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
    }
  }
  if (auto done = write_png(*png, picture); !done)
    return fail(kRefused, "show: " + done.error().text);
  std::printf("%ux%u\n", image.width, image.height);
  return kDone;
}

}  // namespace kestrovan::platform::sim::tool
