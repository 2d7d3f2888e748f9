#include "media/machine_fingerprint.h"

#include <aom/aom_codec.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <fmt/format.h>

#include "media/testing/hw_av1_test_support.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using nlohmann::json;
using namespace std::string_literals;

TEST(MachineFingerprint, ProcessorTextFromTheBrandBytes) {
  struct Case {
    std::string brand;
    std::string text;
  };
  const Case cases[] = {
      {"       Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\0\0\0\0"s,
       "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"},
      {"AMD Ryzen 7 5800X 8-Core Processor             \0"s, "AMD Ryzen 7 5800X 8-Core Processor"},
      {std::string(48, '\0'), "unknown x86_64"},
      {std::string(47, ' ') + '\0', "unknown x86_64"},
      {"", "unknown x86_64"},
      {"\0  CPU\xff\0"s, "CPU\xEF\xBF\xBD"},  // ill-formed UTF-8 becomes U+FFFD
      {"\tA\0B \xC2\xA0"s, "A\0B"s},          // inner NULs stay; U+00A0 is white space
  };
  for (const Case& c : cases)
    EXPECT_EQ(cpu_text_from_brand(c.brand), c.text) << testing::PrintToString(c.brand);
}

TEST(MachineFingerprint, EncoderTextNamesLibaomAndTheMethod) {
  EXPECT_EQ(encoder_version_text(),
            fmt::format("libaom {}.{}.{} / measurement 2", aom_codec_version_major(),
                        aom_codec_version_minor(), aom_codec_version_patch()));
}

TEST(MachineFingerprint, FactsOfTheSimulatedMachine) {
  testing_support::HardwareMachine m(
      json{{"adapter", 0}, {"name", "Kestrovan Sim AV1"}, {"vendor_id", "VEN_1234"}});
  m.machine().write_json(
      "desktop/monitors.json",
      {{"adapters",
        {{{"description", "  Sim GPU \u0000\u0000"}, {"vendor", "0x10de"}, {"device", "0x2484"}},
         {{"description", "Microsoft Basic Render Driver"}, {"software", true}},
         {{"description", "Second GPU"}, {"vendor", "0x8086"}, {"device", "0x9bc5"}}}},
       {"monitors", {{{"rect", {0, 0, 1920, 1080}}}}}});
  const Fingerprint f = machine_fingerprint();
  EXPECT_FALSE(f.cpu.empty());
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(f.logical_cores, static_cast<uint32_t>(CPU_COUNT(&set)));
  const std::vector<DisplayAdapter> adapters = {{0x10de, 0x2484, "Sim GPU"},
                                                {0x8086, 0x9bc5, "Second GPU"}};
  EXPECT_EQ(f.adapters, adapters);
  EXPECT_EQ(f.av1_hardware_encoder, "Kestrovan Sim AV1 (VEN_1234)");
  EXPECT_EQ(f.encoder, encoder_version_text());

  // An encoder without attributes is the unnamed one; none at all leaves the field out.
  m.machine().write_json("desktop/encoders.json", json::array({{{"adapter", 0}}}));
  EXPECT_EQ(machine_fingerprint().av1_hardware_encoder, "(unnamed AV1 encoder MFT)");
  m.machine().write_json("desktop/encoders.json", json::array());
  EXPECT_EQ(machine_fingerprint().av1_hardware_encoder, std::nullopt);
}

TEST(MachineFingerprint, LargestMonitor) {
  struct Case {
    json monitors;
    std::optional<std::pair<uint32_t, uint32_t>> largest;
  };
  auto at = [](int adapter, int output, std::array<int, 4> rect) {
    return json{{"adapter", adapter}, {"output", output}, {"rect", rect}};
  };
  const Case cases[] = {
      {json::array({at(0, 0, {0, 0, 2560, 1440}), at(0, 1, {2560, 0, 4480, 1200})}),
       std::pair{2560u, 1440u}},
      // Equal areas: the one enumerated later, across adapters too.
      {json::array({at(0, 0, {0, 0, 1600, 900}), at(1, 0, {1600, 0, 2500, 1600})}),
       std::pair{900u, 1600u}},
      {json::array({at(0, 0, {-1920, 0, 0, 1080})}), std::pair{1920u, 1080u}},
      {json::array({at(0, 0, {0, 0, 0, 1080}), at(0, 1, {0, 0, 1, 1})}), std::pair{1u, 1u}},
      {json::array({at(0, 0, {0, 0, 0, 1080})}), std::nullopt},
      {json::array(), std::nullopt},
  };
  platform::sim::TestMachine machine;
  for (const Case& c : cases) {
    machine.write_json(
        "desktop/monitors.json",
        {{"adapters", json::array({json::object(), json::object()})}, {"monitors", c.monitors}});
    EXPECT_EQ(largest_monitor_size(), c.largest) << c.monitors;
  }
}

}  // namespace
}  // namespace kestrovan::media
