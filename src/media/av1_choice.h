// Opening the capture-encode thread's AV1 encoder: the hardware encoder first when the thread
// still asks for it, else libaom in software with a thread count fitted to the picture size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "media/aom_encoder.h"
#include "media/av1_hardware.h"
#include "media/encoder.h"
#include "media/pipeline.h"

namespace kestrovan::media {

// libaom or the hardware encoder; both follow the encoder contract.
class Av1Encoder {
 public:
  explicit Av1Encoder(AomEncoder encoder) : encoder_(std::move(encoder)) {}
  explicit Av1Encoder(std::unique_ptr<MfAv1Encoder> encoder) : encoder_(std::move(encoder)) {}

  bool is_hardware() const { return encoder_.index() == 1; }
  AomEncoder* libaom() { return std::get_if<AomEncoder>(&encoder_); }
  MfAv1Encoder* hardware() {
    auto* p = std::get_if<std::unique_ptr<MfAv1Encoder>>(&encoder_);
    return p ? p->get() : nullptr;
  }
  uint32_t width() const;
  uint32_t height() const;

 private:
  std::variant<AomEncoder, std::unique_ptr<MfAv1Encoder>> encoder_;
};

using HardwareAv1Opener =
    std::function<std::unique_ptr<MfAv1Encoder>(uint32_t width, uint32_t height, uint32_t bitrate)>;

// Tries `open_hardware` (av1_mf_open unless a test gives another) when `hardware` is set; its
// failure logs a WARN once, clears `hardware` and falls back to libaom. Throws the Error of
// open_aom_encoder.
Av1Encoder open_av1_encoder(const CapturedFrame& first,
                            uint32_t bitrate,
                            bool& hardware,
                            const HardwareAv1Opener& open_hardware = av1_mf_open);

// libaom threads for a picture size, from the processors the process may use.
uint32_t aom_thread_count(uint32_t width, uint32_t height);
// The same from a given processor count; none (unreadable) gives 1.
uint32_t aom_thread_count_for(uint32_t width, uint32_t height, std::optional<uint32_t> processors);

}  // namespace kestrovan::media
