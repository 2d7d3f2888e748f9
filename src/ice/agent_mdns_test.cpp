// Remote ".local" candidates through a scripted mDNS endpoint.
#include <gtest/gtest.h>

#include "ice/agent.h"
#include "ice/testing/ice_test_util.h"

namespace kestrovan::ice {
namespace {

using namespace std::chrono_literals;

class ScriptedMdns final : public MdnsConnection {
 public:
  std::vector<std::string> queried;
  std::deque<MdnsEvent> events;
  bool* closed = nullptr;
  uint64_t query(const std::string& name, SteadyTime) override {
    queried.push_back(name);
    return queried.size();
  }
  Result<void, IceError> handle_read(ByteSpan, const SocketAddress&, SteadyTime) override {
    return Ok{};
  }
  std::optional<MdnsTransmit> poll_transmit() override { return std::nullopt; }
  std::optional<SteadyTime> poll_timeout() override { return std::nullopt; }
  Result<void, IceError> handle_timeout(SteadyTime) override { return Ok{}; }
  std::optional<MdnsEvent> poll_event() override {
    if (events.empty())
      return std::nullopt;
    auto e = events.front();
    events.pop_front();
    return e;
  }
  Result<void, IceError> close() override {
    if (closed)
      *closed = true;
    return Ok{};
  }
};

TEST(IceMdns, ARemoteNameFormsNoPairUntilItIsAnswered) {
  ScriptedMdns* mdns = nullptr;
  bool closed = false;
  IceAgentConfig config{.multicast_dns_mode = MdnsMode::QueryOnly};
  config.mdns_factory =
      [&](SteadyTime, const MdnsConfig&) -> Result<std::unique_ptr<MdnsConnection>, IceError> {
    auto m = std::make_unique<ScriptedMdns>();
    m->closed = &closed;
    mdns = m.get();
    return std::unique_ptr<MdnsConnection>(std::move(m));
  };
  SteadyTime now = SteadyTime{} + 1h;
  auto a = std::move(ice_agent_new(now, std::move(config), nullptr)).value();
  ASSERT_TRUE(mdns);
  (void)ice_add_local_candidate(*a, now, testing::host("10.0.0.1", 1000));

  testing::LogCapture logs;
  EXPECT_FALSE(*ice_add_remote_candidate(*a, now, testing::host("peer.local", 2000)));
  EXPECT_FALSE(*ice_add_remote_candidate(*a, now, testing::host("gone.local", 3000)));
  EXPECT_EQ(mdns->queried, (std::vector<std::string>{"peer.local", "gone.local"}));
  EXPECT_TRUE(a->pairs.empty());

  mdns->events.push_back(
      {MdnsEvent::Kind::QueryAnswered, 1, *IpAddress::parse("10.0.0.2"), "peer.local"});
  mdns->events.push_back({MdnsEvent::Kind::QueryTimedOut, 2, {}, "gone.local"});
  ice_agent_handle_timeout(*a, now + 1s);
  ASSERT_EQ(a->remote_candidates.size(), 1u);
  EXPECT_EQ(a->remote_candidates[0].resolved_addr.to_string(), "10.0.0.2:2000");
  EXPECT_EQ(a->remote_candidates[0].address, "peer.local");
  EXPECT_EQ(a->pairs.size(), 1u);
  EXPECT_EQ(logs.count("mDNS Query 2 timed out for gone.local"), 1);

  EXPECT_TRUE(ice_agent_close(*a).ok());
  EXPECT_TRUE(closed) << "closing the agent closes its mDNS session";
  EXPECT_FALSE(a->mdns);
}

}  // namespace
}  // namespace kestrovan::ice
