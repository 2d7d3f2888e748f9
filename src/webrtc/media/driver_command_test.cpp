// The driver's commands as their senders see them fail, and the write notification.
#include <gtest/gtest.h>

#include "webrtc/media/driver_command.h"
#include "webrtc/media/testing/media_test_support.h"

namespace kestrovan::webrtc {
namespace {

TEST(DriverCommandTest, DebugTextsCarryNoPayloadAndNoCredential) {
  auto candidate =
      ice::unmarshal_candidate("1 1 tcp 1518280447 192.0.2.7 9000 typ host tcptype passive");
  ASSERT_TRUE(candidate.ok());
  UpdateIceConfiguration update;
  update.ice_servers = {{{"turn:198.51.100.1:3478?transport=udp"}, "1700000000:viewer", "s3cret"}};
  update.ice_transport_policy = RTCIceTransportPolicy::Relay;
  const std::pair<PeerConnectionDriverCommand, std::string> cases[] = {
      {SenderRtp{{0}, testing::rtp(5, 7, std::vector<uint8_t>(900, 0xAB))},
       "SenderRtp(RTCRtpSenderId(0), RtpPacket { ssrc: 5, seq: 7, ts: 90007, pt: 96, marker: "
       "false, extensions: 0, payload: 900 bytes })"},
      {SenderRtcp{{1}, testing::pli(5)},
       "SenderRtcp(RTCRtpSenderId(1), [PictureLossIndication { sender_ssrc: 1, media_ssrc: 5 }])"},
      {ReceiverRtcp{{2}, {}}, "ReceiverRtcp(RTCRtpReceiverId(2), [])"},
      {RemoteIceTcpPassiveCandidate{*candidate},
       "RemoteIceTcpPassiveCandidate(Candidate { tcp4 host 192.0.2.7:9000 })"},
      {IncomingTcpStream{
           {*SocketAddress::parse("127.0.0.1:1"), *SocketAddress::parse("127.0.0.1:2")}, nullptr},
       "IncomingTcpStream(FourTuple { local_addr: 127.0.0.1:1, peer_addr: 127.0.0.1:2 }, None)"},
      {WriteNotify{}, "WriteNotify"},
      {update,
       "UpdateIceConfiguration { ice_servers: [RTCIceServer { urls: "
       "[\"turn:198.51.100.1:3478?transport=udp\"], username: \"1700000000:viewer\", credential: "
       "<hidden> }], ice_transport_policy: Relay }"},
      {IceGathering{}, "IceGathering"},
      {Close{}, "Close"},
  };
  for (const auto& [command, text] : cases)
    EXPECT_EQ(driver_command_text(command), text);
  EXPECT_EQ(send_error(IceGathering{}).text, "SendError(IceGathering)");
  EXPECT_EQ(send_error(IceGathering{}).kind, WebrtcError::Kind::General);
}

TEST(DriverCommandTest, ASendAfterTheDriverEndedGivesTheSendError) {
  TaskRuntime rt;
  auto [tx, rx] = channel<PeerConnectionDriverCommand>(kQueueCapacity);
  EXPECT_TRUE(testing::await(rt, send_driver_command(tx, Close{})).ok());
  { auto driver_gone = std::move(rx); }
  auto r = testing::await(rt, send_driver_command(tx, IceGathering{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "SendError(IceGathering)");
}

// One WriteNotify waits at a time; the driver's pass clears the flag and the next write queues
// another. A closed channel drops it silently.
TEST(WriteNotifyTest, NotificationsCoalesceUntilTheDriverClearsTheFlag) {
  testing::SharedFixture f;
  auto& shared = *f.shared;
  f.runtime->runtime_block_on([](PeerConnectionShared& shared) -> Task {
    for (int i = 0; i < 300; ++i)
      co_await peer_connection_notify_write(shared);
  }(shared));
  EXPECT_EQ(testing::drain(*f.commands).size(), 1u);
  EXPECT_EQ(shared.write_notify_skips, 299u);
  shared.write_pending = false;
  testing::await(*f.runtime, peer_connection_notify_write(shared));
  auto commands = testing::drain(*f.commands);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<WriteNotify>(commands[0]));
  f.commands.reset();
  shared.write_pending = false;
  testing::await(*f.runtime, peer_connection_notify_write(shared));  // nobody listens: no error
}

}  // namespace
}  // namespace kestrovan::webrtc
