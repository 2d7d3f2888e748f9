// The simulated hardware encoders: the file and its tool, the search, and an encoder's
// asynchronous rules. What it encodes is judged by the real decoder in the media tests.
#include "platform/sim/sim_hw_encoders.h"

#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/hardware_encoders.h"
#include "platform/services.h"
#include "platform/sim/encoders_file.h"
#include "platform/sim/sim_hw_encoder.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

int tool(const std::string& args) {
  const int status =
      std::system((std::string(KESTROVAN_SIM_TOOL) + " " + args + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SimHardwareEncoders, ToolWritesOnlyWellFormedEncoders) {
  TestMachine m;
  auto& encoders = hardware_encoders();
  EXPECT_TRUE(encoders.list().value().empty());  // the default machine has none
  EXPECT_EQ(
      tool(R"(encoder set '[{"adapter":1,"name":"B"},{"adapter":0,"vendor_id":"VEN_1234"}]')"), 0);
  const auto listed = encoders.list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 2u);
  EXPECT_EQ(listed.value()[0].adapter, 0u);
  EXPECT_EQ(listed.value()[0].name, std::nullopt);
  EXPECT_EQ(listed.value()[0].vendor_id, "VEN_1234");
  EXPECT_EQ(listed.value()[1].name, "B");

  const char* refused[] = {
      R"('{"adapter":0,"knobs":{"refuse":["gop"]}}')",
      R"('{"adapter":0,"knobs":{"stream_changes":3}}')",
      R"('{"adapter":0,"knobs":{"start_failure":"0x1"}}')",
      R"('{"adapter":0,"knobs":{"colour":true}}')",
      R"('[{"adapter":0},{"adapter":0}]')",
      R"('{"adapter":-1}')",
      R"('not json')",
  };
  for (const char* arg : refused)
    EXPECT_EQ(tool(std::string("encoder set ") + arg), 2) << arg;
  EXPECT_EQ(encoders.list().value().size(), 2u);  // nothing refused reached the file

  EXPECT_EQ(tool(R"(encoder set '{"knobs":{"start_failure":"0x80004005"}}')"), 0);
  EXPECT_EQ(encoders.start().error().code, mf::kEFail);
  EXPECT_EQ(tool("encoder clear"), 0);
  EXPECT_TRUE(encoders.start().ok());
  EXPECT_TRUE(encoders.list().value().empty());
}

TEST(SimHardwareEncoders, EncoderKeepsTheAsynchronousRules) {
  TestMachine m;
  m.write_json("desktop/encoders.json", json::array({{{"adapter", 0}}}));
  auto& encoders = hardware_encoders();
  const auto adapters = encoders.adapters().value();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].vendor, 0x1234u);
  EXPECT_EQ(adapters[0].description, "Simulated display adapter");

  auto enc = std::move(encoders.open(encoders.list().value().at(0))).value();
  const EncoderFormat format{.width = 64, .height = 48, .bitrate = 500'000};
  EXPECT_EQ(enc->begin_streaming().error().code, mf::kInvalidRequest);  // no types yet
  EXPECT_EQ(enc->set_input_type(format).error().code, mf::kInvalidRequest);
  EXPECT_EQ(enc->set_output_type({.width = 63, .height = 48, .bitrate = 1}).error().code,
            mf::kInvalidMediaType);
  ASSERT_TRUE(enc->set_output_type(format).ok());
  ASSERT_TRUE(enc->set_input_type(format).ok());
  ASSERT_TRUE(enc->begin_streaming().ok());

  const std::vector<uint8_t> picture(64 * 72, 128);
  EXPECT_EQ(enc->output(std::nullopt).error().code, mf::kTransformNeedMoreInput);
  ASSERT_EQ(enc->next_event().value().type, EncoderEventType::NeedInput);
  EXPECT_EQ(enc->input({.bytes = std::span(picture).first(10)}, 0, 333'333).error().code,
            mf::kEInvalidArg);
  ASSERT_TRUE(enc->input({.bytes = picture}, 0, 333'333).ok());
  // A pipelined encoder asks for the next sample at once, until it holds two.
  ASSERT_TRUE(enc->input({.bytes = picture}, 333'333, 333'333).ok());
  EXPECT_EQ(enc->input({.bytes = picture}, 666'666, 333'333).error().code, mf::kNotAccepting);

  int need = 0, have = 0;
  while (have < 2) {
    auto e = enc->next_event();
    if (!e.ok()) {
      EXPECT_EQ(e.error().code, mf::kNoEventsAvailable);
      std::this_thread::yield();
      continue;
    }
    (e.value().type == EncoderEventType::NeedInput ? need : have)++;
  }
  EXPECT_EQ(need, 1);
  EXPECT_EQ(enc->next_event().error().code, mf::kNoEventsAvailable);
  const auto first = std::get<EncodedPacket>(enc->output(std::nullopt).value());
  EXPECT_EQ(enc->next_event().value().type, EncoderEventType::NeedInput);  // room again
  const auto second = std::get<EncodedPacket>(enc->output(uint32_t{4096}).value());
  EXPECT_EQ(first.clean_point, 1u);
  EXPECT_EQ(second.clean_point, 0u);
  EXPECT_EQ(enc->output(std::nullopt).error().code, mf::kTransformNeedMoreInput);
  enc->end_streaming();
  EXPECT_EQ(enc->input({.bytes = picture}, 0, 1).error().code, mf::kInvalidRequest);
}

TEST(SimHardwareEncoders, KnobsRewriteTemporalUnits) {
  // TD, sequence header (2 payload bytes), frame with an extension byte (1 payload byte).
  const std::vector<uint8_t> unit = {0x12, 0x00, 0x0a, 0x02, 0xaa, 0xbb, 0x36, 0x08, 0x01, 0xcc};
  EXPECT_EQ(without_sequence_header(unit),
            (std::vector<uint8_t>{0x12, 0x00, 0x36, 0x08, 0x01, 0xcc}));
  EXPECT_EQ(without_obu_sizes(unit),
            (std::vector<uint8_t>{0x10, 0x08, 0xaa, 0xbb, 0x34, 0x08, 0xcc}));
  const std::vector<uint8_t> broken = {0x92, 0x00};
  EXPECT_EQ(without_sequence_header(broken), broken);
  EXPECT_EQ(without_obu_sizes(broken), broken);
}

}  // namespace
}  // namespace kestrovan::platform::sim
