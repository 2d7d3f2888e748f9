#include "media/input_probe.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "media/input_thread.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

std::optional<int64_t> parse_int(std::string_view text) {
  if (text.empty() || text.size() > 18)
    return std::nullopt;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size())
    return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -v : v;
}

std::optional<platform::Rect> parse_rect(const std::string& text) {
  int32_t v[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = i < 3 ? text.find(',', start) : text.size();
    if (comma == std::string::npos)
      return std::nullopt;
    const auto n = parse_int(std::string_view(text).substr(start, comma - start));
    if (!n || *n < INT32_MIN || *n > INT32_MAX)
      return std::nullopt;
    v[i] = static_cast<int32_t>(*n);
    start = comma + 1;
  }
  if (v[2] <= v[0] || v[3] <= v[1])
    return std::nullopt;
  return platform::Rect{v[0], v[1], v[2], v[3]};
}

// N of a line {"sleep_ms":N} (spaces allowed around the parts).
std::optional<int64_t> sleep_line(const std::string& line) {
  std::string compact;
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r')
      compact += c;
  }
  constexpr std::string_view kHead = "{\"sleep_ms\":";
  if (!compact.starts_with(kHead) || !compact.ends_with("}"))
    return std::nullopt;
  const auto n =
      parse_int(std::string_view(compact).substr(kHead.size(), compact.size() - kHead.size() - 1));
  if (!n || *n < 0)
    return std::nullopt;
  return n;
}

int usage() {
  std::fprintf(stderr,
               "kestrovan-media-probe: usage: input --window H --region L,T,R,B --inputs FILE\n");
  return 2;
}

}  // namespace

int input_probe(const std::vector<std::string>& args) {
  std::optional<platform::WindowId> window;
  std::optional<platform::Rect> region;
  std::optional<std::string> inputs;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size())
      return usage();
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    if (name == "--window") {
      try {
        size_t used = 0;
        window = std::stoull(value, &used, 0);
        if (used != value.size())
          return usage();
      } catch (const std::exception&) {
        return usage();
      }
    } else if (name == "--region") {
      region = parse_rect(value);
      if (!region)
        return usage();
    } else if (name == "--inputs") {
      inputs = value;
    } else {
      return usage();
    }
  }
  if (!window || !region || !inputs)
    return usage();
  std::ifstream file(*inputs);
  if (!file) {
    std::fprintf(stderr, "kestrovan-media-probe: cannot read %s\n", inputs->c_str());
    return 1;
  }

  CaptureRegion capture_region;
  capture_region.set(*region);
  auto [refusals, reports] = make_unbounded_channel<protocol::InputRefusal>();
  std::thread printer([reports = std::move(reports)]() mutable {
    while (auto r = reports.recv()) {
      std::printf("input_refused %s\n", std::string(protocol::input_refusal_name(*r)).c_str());
      std::fflush(stdout);
    }
  });
  int code = 0;
  {
    auto handle =
        start_input_thread(*window, capture_region, nullptr, std::move(refusals), LockViewInput{});
    std::string line;
    size_t number = 0;
    while (std::getline(file, line)) {
      ++number;
      if (line.find_first_not_of(" \t\r") == std::string::npos)
        continue;
      if (auto ms = sleep_line(line)) {
        platform::clock().sleep_for(std::chrono::milliseconds(*ms));
        continue;
      }
      auto input = protocol::de_viewer_input(line);
      if (!input.ok()) {
        std::fprintf(stderr, "kestrovan-media-probe: line %zu: %s\n", number,
                     input.error().message.c_str());
        code = 1;
        break;
      }
      handle->send(std::move(input).value());
    }
  }  // closes the channel and joins the thread, which releases what it holds
  printer.join();
  return code;
}

}  // namespace kestrovan::media
