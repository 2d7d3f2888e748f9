#include "webrtc/interceptor/interceptor_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;

const SteadyTime kT0{1s};

ChainMessage rtp(uint16_t seq) {
  rtc::RtpPacket p;
  p.header.ssrc = 1;
  p.header.sequence_number = seq;
  return ChainMessage::of_rtp(kT0, std::move(p));
}

// Appends its tag to each RTP packet's payload as it passes, so the order of passage shows; on
// read of sequence 99 it makes a write-side message of its own (as a NACK responder would).
class Tagger : public QueueingInterceptor {
 public:
  Tagger(char tag, std::vector<std::string>* ticks) : tag_(tag), ticks_(ticks) {}
  std::string_view name() const override { return name_; }
  void handle_read(ChainMessage m) override {
    stamp(m);
    if (m.rtp().header.sequence_number == 99) {
      auto made = rtp(1000 + tag_);
      queue_write(std::move(made));
    }
    queue_read(std::move(m));
  }
  void handle_write(ChainMessage m) override {
    stamp(m);
    queue_write(std::move(m));
  }
  std::optional<SteadyTime> poll_timeout() const override { return deadline_; }
  void handle_timeout(SteadyTime now) override {
    ticks_->push_back(std::string(1, tag_));
    deadline_ = now + 1s;
  }
  std::optional<SteadyTime> deadline_;

 private:
  void stamp(ChainMessage& m) { m.rtp().payload.push_back(std::byte(tag_)); }
  char tag_;
  std::string name_ = std::string("tagger ") + tag_;
  std::vector<std::string>* ticks_;
};

std::string trail(const ChainMessage& m) {
  std::string s;
  for (auto b : m.rtp().payload)
    s.push_back(static_cast<char>(b));
  return s;
}

struct ChainFixture {
  std::vector<std::string> ticks;
  Tagger* a = nullptr;
  Tagger* b = nullptr;
  Tagger* c = nullptr;
  InterceptorChain chain;

  ChainFixture() {
    InterceptorRegistry registry;
    // Registered out of order; a repeated position replaces the earlier factory.
    registry.add(3000, [this] { return make('c', &c); });
    registry.add(1000, [this] { return make('x', &a); });
    registry.add(2000, [this] { return make('b', &b); });
    registry.add(1000, [this] { return make('a', &a); });
    EXPECT_EQ(registry.positions(), (std::vector<int32_t>{1000, 2000, 3000}));
    chain = registry.build();
  }
  std::unique_ptr<Interceptor> make(char tag, Tagger** slot) {
    auto t = std::make_unique<Tagger>(tag, &ticks);
    *slot = t.get();
    return t;
  }
};

TEST(InterceptorChainTest, EmptyChainPassesEverythingUnchanged) {
  InterceptorChain chain;
  chain.handle_read(rtp(1));
  chain.handle_write(rtp(2));
  auto r = chain.poll_read();
  auto w = chain.poll_write();
  ASSERT_TRUE(r && w);
  EXPECT_EQ(r->rtp().header.sequence_number, 1);
  EXPECT_EQ(w->rtp().header.sequence_number, 2);
  EXPECT_TRUE(r->rtp().payload.empty());
  EXPECT_FALSE(chain.poll_read());
  EXPECT_FALSE(chain.poll_timeout());
}

TEST(InterceptorChainTest, ReadsClimbAndWritesDescendThePositions) {
  ChainFixture f;
  EXPECT_EQ(f.chain.names(), (std::vector<std::string>{"tagger a", "tagger b", "tagger c"}));
  f.chain.handle_read(rtp(1));
  f.chain.handle_write(rtp(2));
  EXPECT_EQ(trail(*f.chain.poll_read()), "abc");
  EXPECT_EQ(trail(*f.chain.poll_write()), "cba");
}

TEST(InterceptorChainTest, AMadeMessagePassesOnlyThoseBeyondItsMaker) {
  ChainFixture f;
  f.chain.handle_read(rtp(99));
  EXPECT_EQ(trail(*f.chain.poll_read()), "abc");
  // Each tagger made one write-side message when it read sequence 99: c's passes b and a, b's
  // passes a, a's goes straight to the network. Each interceptor keeps its queue in order, so a's
  // own message (made first) leaves first.
  std::vector<std::pair<uint16_t, std::string>> made;
  while (auto m = f.chain.poll_write())
    made.emplace_back(m->rtp().header.sequence_number, trail(*m));
  EXPECT_EQ(made, (std::vector<std::pair<uint16_t, std::string>>{
                      {1000 + 'a', ""}, {1000 + 'b', "a"}, {1000 + 'c', "ba"}}));
}

TEST(InterceptorChainTest, TimeoutIsTheEarliestAndTicksOnlyTheDue) {
  ChainFixture f;
  f.a->deadline_ = kT0 + 5s;
  f.b->deadline_ = kT0 + 2s;
  EXPECT_EQ(f.chain.poll_timeout(), kT0 + 2s);
  f.chain.handle_timeout(kT0 + 2s);
  EXPECT_EQ(f.ticks, (std::vector<std::string>{"b"}));
  EXPECT_EQ(f.chain.poll_timeout(), kT0 + 3s);
  f.chain.handle_timeout(kT0 + 10s);
  EXPECT_EQ(f.ticks, (std::vector<std::string>{"b", "a", "b"}));
}

TEST(InterceptorChainTest, StreamInfoLookups) {
  StreamInfo info;
  info.codecs.push_back({.mime_type = "video/VP9",
                         .clock_rate = 90000,
                         .rtcp_feedback = {{"nack", ""}, {"nack", "pli"}},
                         .payload_type = 98});
  info.codecs.push_back({.mime_type = "audio/opus", .clock_rate = 48000, .payload_type = 111});
  info.header_extensions.push_back({.uri = std::string(rtc::kTransportCcExtensionUri), .id = 3});
  EXPECT_EQ(info.extension_id(rtc::kTransportCcExtensionUri), 3);
  EXPECT_FALSE(info.extension_id(rtc::kMidExtensionUri));
  EXPECT_TRUE(info.has_feedback("nack"));
  EXPECT_TRUE(info.has_feedback("nack", "pli"));
  EXPECT_FALSE(info.has_feedback("ccm", "fir"));
  EXPECT_EQ(info.clock_rate(111), 48000u);
  EXPECT_EQ(info.clock_rate(), 90000u);
  EXPECT_EQ(StreamInfo{}.clock_rate(), 0u);
}

}  // namespace
}  // namespace kestrovan::webrtc
