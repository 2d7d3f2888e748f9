// windows.json and monitors.json as any process or person may have left them: reading never
// crashes, and what is read writes back to a file that reads the same.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "platform/sim/desktop_state.h"

using kestrovan::platform::sim::desktop_from_json;
using kestrovan::platform::sim::monitor_layout_from_json;
using kestrovan::platform::sim::to_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    return 0;
  if (auto state = desktop_from_json(value)) {
    const auto written = to_json(*state);
    auto again = desktop_from_json(written);
    CHECK(again.ok());
    CHECK(to_json(*again) == written);
  }
  if (auto layout = monitor_layout_from_json(value)) {
    const auto written = to_json(*layout);
    auto again = monitor_layout_from_json(written);
    CHECK(again.ok());
    CHECK(to_json(*again) == written);
  }
  return 0;
}
