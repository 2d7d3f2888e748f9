// Segmentation offload and coalesced receive over loopback: one sendmsg carries a run of equal
// datagrams with UDP_SEGMENT, and a receiver that asked for UDP_GRO gets them back in one buffer
// with their stride. The sendmsg count is read from strace, run on a child of this test program.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/task_runtime.h"
#include "runtime/testing/test_support.h"

namespace kestrovan::runtime {
namespace {

constexpr size_t kSegment = 100;
constexpr size_t kRun = 350;  // three full segments and a short last one

SocketFd udp_on_loopback() {
  SocketFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_storage ss{};
  unsigned len = SocketAddress{*IpAddress::parse("127.0.0.1"), 0}.to_sockaddr(ss);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  return fd;
}

// Sends one segmented run and receives it; fills `stride` and `length` of what came back.
void send_segmented_run(size_t& length, size_t& stride, size_t& max_gso) {
  TaskRuntime rt;
  rt.runtime_block_on([](TaskRuntime& rt, size_t& length, size_t& stride, size_t& max_gso) -> Task {
    auto tx = rt.runtime_bind_udp(udp_on_loopback());
    auto rx = rt.runtime_bind_udp(udp_on_loopback());
    CO_ASSERT(tx.ok() && rx.ok());
    max_gso = (*tx)->max_gso_segments();
    Bytes run(kRun);
    for (size_t i = 0; i < run.size(); ++i)
      run[i] = std::byte(i / kSegment);
    OutgoingDatagram d;
    d.destination = *(*rx)->local_addr();
    d.contents = run;
    d.segment_size = kSegment;
    CO_ASSERT((co_await (*tx)->poll_send(d)).ok());
    std::vector<std::byte> buf((*rx)->gro_segments() * 1500);
    MutableByteSpan bufs[] = {buf};
    ReceiveInfo recs[1];
    size_t got = 0;
    while (got < kRun) {
      auto n = co_await (*rx)->poll_recv(bufs, recs);
      CO_ASSERT(n.ok() && *n == 1);
      if (got == 0) {
        length = recs[0].length;
        stride = recs[0].stride;
      }
      got += recs[0].length;
    }
  }(rt, length, stride, max_gso));
}

TEST(UdpOffloadTest, SegmentedSendComesBackCoalesced) {
  size_t length = 0, stride = 0, max_gso = 0;
  send_segmented_run(length, stride, max_gso);
  if (max_gso == 1)
    GTEST_SKIP() << "the kernel has no UDP segmentation offload";
  EXPECT_EQ(max_gso, 512u);
  EXPECT_EQ(length, kRun);
  EXPECT_EQ(stride, kSegment);
}

// The child side of the strace check: runs only when started by the test below.
TEST(UdpOffloadTest, ChildSendsOneSegmentedRun) {
  if (!std::getenv("KESTROVAN_GSO_CHILD"))
    GTEST_SKIP() << "run by SegmentedSendIsOneSendmsg";
  size_t length = 0, stride = 0, max_gso = 0;
  send_segmented_run(length, stride, max_gso);
}

TEST(UdpOffloadTest, SegmentedSendIsOneSendmsg) {
  if (::access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  auto dir =
      std::filesystem::temp_directory_path() / ("kestrovan-strace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto trace = dir / "trace.txt";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // LeakSanitizer cannot run under ptrace; the child of a sanitizer build goes without it.
  std::string cmd =
      "KESTROVAN_GSO_CHILD=1 ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -f -qq -e trace=sendmsg "
      "-o '" +
      trace.string() + "' '" + self +
      "' --gtest_filter=UdpOffloadTest.ChildSendsOneSegmentedRun > '" +
      (dir / "child.txt").string() + "' 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream child_out(dir / "child.txt");
  std::stringstream child;
  child << child_out.rdbuf();
  std::ifstream in(trace);
  std::vector<std::string> sends;
  for (std::string line; std::getline(in, line);)
    if (line.find("sendmsg(") != std::string::npos && line.find("iov_len=") != std::string::npos)
      sends.push_back(line);
  std::filesystem::remove_all(dir);
  if (status != 0 && sends.empty())
    GTEST_SKIP() << "strace cannot trace here: " << child.str();
  ASSERT_EQ(WEXITSTATUS(status), 0) << child.str();
  ASSERT_EQ(sends.size(), 1u) << child.str();
  const std::string& line = sends[0];
  EXPECT_NE(line.find("iov_len=" + std::to_string(kRun)), std::string::npos) << line;
  // UDP_SEGMENT (103) at level SOL_UDP with a 16-bit value: cmsg_len 16 + 2.
  EXPECT_NE(line.find("cmsg_level=SOL_UDP"), std::string::npos) << line;
  EXPECT_TRUE(line.find("cmsg_type=0x67") != std::string::npos ||
              line.find("cmsg_type=UDP_SEGMENT") != std::string::npos)
      << line;
  EXPECT_NE(line.find("cmsg_len=18"), std::string::npos) << line;
}

}  // namespace
}  // namespace kestrovan::runtime
