// The hardware encoders family on the simulated machine: the encoders of desktop/encoders.json
// (encoders_file.h), the display adapters of desktop/monitors.json, and encoders that encode with
// libaom on a worker thread of their own, so what they give is real AV1.
//
// An opened encoder follows an asynchronous transform's rules: a sample is taken only against an
// input request it announced, an output only after it announced one. Its event queue is filled by
// the calls and by its worker; the worker encodes in the order the samples came, a keyframe first
// and where one was forced, at the mean bitrate of the moment. An output is announced when its
// sample is taken, as quick hardware would have it at once, and ProcessOutput waits for libaom to
// finish it: a loaded machine slows the encoder down but does not make it miss the program's
// bounded waits. A driver that announces outputs first does so from the worker, after each
// encode.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/hardware_encoders.h"

namespace kestrovan::platform::sim {

class SimHardwareEncoders final : public HardwareEncoders {
 public:
  explicit SimHardwareEncoders(std::filesystem::path root);
  ~SimHardwareEncoders() override;

  Outcome<void> start() override;
  Outcome<std::vector<EncoderInfo>> list() override;
  Outcome<std::vector<GpuAdapter>> adapters() override;
  Outcome<std::unique_ptr<HwEncoder>> open(const EncoderInfo& info) override;

 private:
  std::filesystem::path root_;
};

}  // namespace kestrovan::platform::sim
