#include "media/av1_choice.h"

#include <sched.h>

#include "base/error.h"
#include "base/log.h"

namespace kestrovan::media {

namespace {

std::optional<uint32_t> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0)
    return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0)
    return std::nullopt;
  return static_cast<uint32_t>(n);
}

}  // namespace

uint32_t Av1Encoder::width() const {
  if (const auto* a = std::get_if<AomEncoder>(&encoder_))
    return a->width();
  return std::get<1>(encoder_)->width();
}

uint32_t Av1Encoder::height() const {
  if (const auto* a = std::get_if<AomEncoder>(&encoder_))
    return a->height();
  return std::get<1>(encoder_)->height();
}

uint32_t aom_thread_count_for(uint32_t width, uint32_t height, std::optional<uint32_t> processors) {
  if (!processors)
    return 1;
  const uint32_t n = *processors;
  const uint32_t p = width * height;  // 32-bit unsigned, as the thresholds are
  if (p > 921'600 && n > 8)
    return 8;
  if (p >= 230'400 && n >= 5)
    return 4;
  return (p >= 57'600 && n >= 3) ? 2 : 1;
}

uint32_t aom_thread_count(uint32_t width, uint32_t height) {
  return aom_thread_count_for(width, height, usable_processors());
}

Av1Encoder open_av1_encoder(const CapturedFrame& first,
                            uint32_t bitrate,
                            bool& hardware,
                            const HardwareAv1Opener& open_hardware) {
  if (hardware) {
    try {
      if (auto encoder = open_hardware(first.width, first.height, bitrate)) {
        return Av1Encoder(std::move(encoder));
      }
      throw Error("no hardware AV1 encoder MFT");
    } catch (const Error& e) {
      KLOG_WARN(kEncoderLogTarget,
                fmt::format("the hardware AV1 encoder did not start ({}); this session uses libaom",
                            e.joined()));
      hardware = false;
    }
  }
  const uint32_t threads = aom_thread_count(first.width, first.height);
  KLOG_DEBUG(kEncoderLogTarget, fmt::format("AV1 encoder (libaom) for {}x{}: {} thread(s)",
                                            first.width, first.height, threads));
  return Av1Encoder(open_aom_encoder(first.width, first.height, bitrate, threads));
}

}  // namespace kestrovan::media
