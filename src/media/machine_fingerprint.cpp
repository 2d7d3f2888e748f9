#include "media/machine_fingerprint.h"

#include <aom/aom_codec.h>
#include <fmt/format.h>

#include "base/utf8.h"
#include "core/utf8.h"
#include "media/av1_hardware.h"
#include "platform/capture.h"
#include "platform/machine.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

constexpr std::string_view kUnknownCpu = "unknown x86_64";

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    if (auto cp = decode_utf8(bytes, i)) {
      out.append(bytes.substr(i, cp->length));
      i += cp->length;
    } else {
      append_utf8(out, 0xFFFD);
      ++i;
    }
  }
  return out;
}

std::string_view strip_nuls(std::string_view text) {
  while (!text.empty() && text.front() == '\0')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0')
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::string cpu_text_from_brand(std::string_view brand) {
  const std::string decoded = utf8_lossy(brand);
  const std::string_view text = core::trim_white_space(strip_nuls(decoded));
  return text.empty() ? std::string(kUnknownCpu) : std::string(text);
}

std::string encoder_version_text() {
  std::string_view version = aom_codec_version_str();
  if (version.starts_with('v'))
    version.remove_prefix(1);
  return fmt::format("libaom {} / measurement {}", version, kMeasurementMethod);
}

std::vector<DisplayAdapter> display_adapters() {
  std::vector<DisplayAdapter> out;
  auto& capture = platform::capture();
  for (uint32_t i = 0;; ++i) {
    auto info = capture.adapter(i);
    if (!info)
      break;
    if (info->software)
      continue;
    const std::string description = utf8_lossy(info->description);
    out.push_back(
        {info->vendor, info->device, std::string(core::trim_white_space(strip_nuls(description)))});
  }
  return out;
}

Fingerprint machine_fingerprint() {
  Fingerprint f;
  auto& machine = platform::machine();
  f.cpu = cpu_text_from_brand(machine.cpu_brand());
  f.logical_cores = std::max<uint32_t>(1, machine.logical_processors());
  f.adapters = display_adapters();
  if (auto names = list_hardware_av1_mfts(); !names.empty())
    f.av1_hardware_encoder = names.front();
  f.encoder = encoder_version_text();
  return f;
}

std::optional<std::pair<uint32_t, uint32_t>> largest_monitor_size() {
  std::optional<std::pair<uint32_t, uint32_t>> best;
  uint32_t best_area = 0;
  auto& capture = platform::capture();
  for (uint32_t a = 0; capture.adapter(a); ++a) {
    for (uint32_t o = 0;; ++o) {
      auto output = capture.output(a, o);
      if (!output)
        break;
      const int64_t w = int64_t{output->rect.right} - output->rect.left;
      const int64_t h = int64_t{output->rect.bottom} - output->rect.top;
      if (w <= 0 || h <= 0)
        continue;
      const auto width = static_cast<uint32_t>(w);
      const auto height = static_cast<uint32_t>(h);
      const uint32_t area = width * height;  // the 32-bit product, as DXGI's callers compute it
      if (!best || area >= best_area) {
        best = std::pair{width, height};
        best_area = area;
      }
    }
  }
  return best;
}

}  // namespace kestrovan::media
