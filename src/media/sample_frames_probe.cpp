#include "media/sample_frames_probe.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "media/sample_frames.h"

namespace kestrovan::media {
namespace {

constexpr const char* kUsage =
    "usage: kestrovan-media-probe sample-frames --size WxH --count N --out FILE\n";
// A bound on what one call may ask to draw, so a typing slip cannot exhaust the memory.
constexpr uint64_t kMaxBytes = uint64_t{1} << 30;

std::optional<uint32_t> number(std::string_view text) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return v;
}

}  // namespace

int run_sample_frames_probe(std::span<const std::string> args, std::FILE* err) {
  std::optional<uint32_t> width, height, count;
  std::optional<std::string> out;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& value = args[i + 1];
    if (args[i] == "--size") {
      const auto x = value.find('x');
      if (x != std::string::npos) {
        width = number(std::string_view(value).substr(0, x));
        height = number(std::string_view(value).substr(x + 1));
      }
    } else if (args[i] == "--count") {
      count = number(value);
    } else if (args[i] == "--out") {
      out = value;
    } else {
      width.reset();
      break;
    }
  }
  if (args.size() % 2 != 0 || !width || !height || !count || !out) {
    std::fputs(kUsage, err);
    return 2;
  }
  try {
    if (uint64_t{*width} * *height * 4 * *count > kMaxBytes)
      throw Error::format("{}x{} x {} pictures is more than 1 GiB", *width, *height, *count);
    std::ofstream file(*out, std::ios::binary | std::ios::trunc);
    for (const SampleFrame& f : make_sample_frames(*width, *height, *count))
      file.write(reinterpret_cast<const char*>(f.bgra.data()),
                 static_cast<std::streamsize>(f.bgra.size()));
    file.close();
    if (!file)
      throw Error::format("writing {}", *out);
  } catch (const Error& e) {
    std::fputs(fmt::format("error: {}\n", e.joined()).c_str(), err);
    return 1;
  }
  return 0;
}

}  // namespace kestrovan::media
