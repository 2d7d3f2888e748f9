#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace kestrovan {
namespace {

TEST(ErrorTest, ContextsGoInFrontOfTheChain) {
  try {
    with_context("reading /x/streamer.json", [] { throw Error("permission denied"); });
    FAIL();
  } catch (const Error& e) {
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_STREQ(e.what(), "reading /x/streamer.json");
    EXPECT_EQ(e.root_cause(), "permission denied");
    EXPECT_EQ(e.joined(), "reading /x/streamer.json: permission denied");
  }
}

TEST(ErrorTest, ForeignExceptionsBecomeErrors) {
  EXPECT_THROW(with_context("parsing", [] { throw std::runtime_error("bad"); }), Error);
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<int, std::string> good = 4;
  Result<int, std::string> bad = Err{std::string("no")};
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no");
}

TEST(ByteReaderTest, ReadsBigAndLittleEndianAndStopsAtTheEnd) {
  const Bytes data = {std::byte{0x01}, std::byte{0x02}, std::byte{0x03}, std::byte{0x04}, std::byte{0x05}};
  ByteReader r(data);
  EXPECT_EQ(r.u16(), 0x0102);
  EXPECT_EQ(r.u16_le(), 0x0403);
  EXPECT_EQ(r.u16(), std::nullopt);  // one byte left
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.take(2), std::nullopt);
  EXPECT_EQ(r.u8(), 0x05);
  EXPECT_TRUE(r.empty());
}

TEST(ByteWriterTest, WritesAndPatches) {
  Bytes out;
  ByteWriter w(out);
  w.u16(0);
  w.u32(0xA1B2C3D4);
  w.put_u16(0, 0xBEEF);
  ByteReader r(out);
  EXPECT_EQ(r.u16(), 0xBEEF);
  EXPECT_EQ(r.u32(), 0xA1B2C3D4u);
}

TEST(LogTest, BodyHasLevelSpansTargetMessageAndFields) {
  log::Span outer("session", {{"id", 7}});
  log::Span inner("offer");
  log::Record record{log::Level::Info, "kestrovan_streamer::hub", "connected",
                     {{"server", "https://h"}, {"attempt", 2}}, log::current_spans()};
  EXPECT_EQ(log::format_body(record),
            " INFO session{id=7}:offer: kestrovan_streamer::hub: connected server=https://h attempt=2");
}

// A test's sink may be destroyed as soon as it is replaced, while other threads go on logging:
// no record reaches it afterwards (AddressSanitizer reports a write to a sink that is gone), and
// each sink, while installed, gets its records whole.
TEST(LogTest, AReplacedSinkGetsNothingMoreAndCanGoAtOnce) {
  class Keeping final : public log::Sink {
   public:
    bool enabled(log::Level, std::string_view target) const override { return target == "t"; }
    void write(const log::Record& r) override {
      std::lock_guard lock(mutex);
      messages.emplace_back(r.message);
    }
    std::mutex mutex;
    std::vector<std::string> messages;
  };
  class Quiet final : public log::Sink {
   public:
    bool enabled(log::Level, std::string_view) const override { return false; }
    void write(const log::Record&) override {}
  } quiet;
  log::Sink* const before = log::replace_sink_for_testing(&quiet);
  std::atomic<bool> done{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; ++i)
    loggers.emplace_back([&] {
      while (!done.load())
        KLOG_INFO("t", "record");
    });
  size_t kept = 0;
  for (int round = 0; round < 300; ++round) {
    auto sink = std::make_unique<Keeping>();
    log::replace_sink_for_testing(sink.get());
    while (true) {
      std::lock_guard lock(sink->mutex);
      if (!sink->messages.empty())
        break;
    }
    EXPECT_EQ(log::replace_sink_for_testing(&quiet), sink.get());
    std::lock_guard lock(sink->mutex);
    for (const auto& m : sink->messages)
      EXPECT_EQ(m, "record");
    kept += sink->messages.size();
  }
  done = true;
  for (auto& t : loggers)
    t.join();
  EXPECT_GE(kept, 300u);
  log::replace_sink_for_testing(before);
}

}  // namespace
}  // namespace kestrovan
