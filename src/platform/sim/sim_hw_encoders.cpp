#include "platform/sim/sim_hw_encoders.h"

#include "platform/sim/desktop_store.h"
#include "platform/sim/encoders_file.h"
#include "platform/sim/sim_hw_encoder.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {
namespace {

// The entries of desktop/encoders.json; none when the file is missing.
Outcome<std::vector<SimEncoderEntry>> read_entries(const std::filesystem::path& root) {
  const JsonRead read = read_json_file_checked(root / "desktop" / "encoders.json");
  if (!read.error.empty())
    return sys_error(mf::kEFail, read.error);
  if (!read.value)
    return std::vector<SimEncoderEntry>{};
  return encoder_entries_from_json(*read.value);
}

}  // namespace

SimHardwareEncoders::SimHardwareEncoders(std::filesystem::path root) : root_(std::move(root)) {}
SimHardwareEncoders::~SimHardwareEncoders() = default;

Outcome<void> SimHardwareEncoders::start() {
  auto entries = read_entries(root_);
  if (!entries.ok())
    return Err{entries.error()};
  for (const auto& e : entries.value()) {
    if (e.knobs.start_failure)
      return Err{hresult_error(*e.knobs.start_failure)};
  }
  return {};
}

Outcome<std::vector<EncoderInfo>> SimHardwareEncoders::list() {
  auto entries = read_entries(root_);
  if (!entries.ok())
    return Err{entries.error()};
  std::vector<EncoderInfo> out;
  for (const auto& e : entries.value())
    out.push_back(e.info);
  return out;
}

Outcome<std::vector<GpuAdapter>> SimHardwareEncoders::adapters() {
  DesktopStore store(root_);
  std::vector<GpuAdapter> out;
  const auto layout = store.monitors();
  for (size_t i = 0; i < layout->adapters.size(); ++i) {
    const SimAdapter& a = layout->adapters[i];
    out.push_back(
        {.index = static_cast<uint32_t>(i), .vendor = a.vendor, .description = a.description});
  }
  return out;
}

Outcome<std::unique_ptr<HwEncoder>> SimHardwareEncoders::open(const EncoderInfo& info) {
  auto entries = read_entries(root_);
  if (!entries.ok())
    return Err{entries.error()};
  for (auto& e : entries.value()) {
    if (e.info.adapter != info.adapter)
      continue;
    auto adapters = this->adapters();
    if (!adapters.ok())
      return Err{adapters.error()};
    return make_sim_hw_encoder(std::move(e.knobs), std::move(adapters).value());
  }
  // The encoder left the machine between the search and its activation.
  return Err{hresult_error(mf::kEFail)};
}

}  // namespace kestrovan::platform::sim
