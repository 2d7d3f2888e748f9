#include "lock/lock_pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "lock/testing/lock_pipe_peers.h"
#include "platform/services.h"

namespace kestrovan::lock {
namespace {

using namespace std::chrono_literals;
using testing::PipesScope;
using testing::PythonPeer;

constexpr std::string_view kTestPipe = R"(\\.\pipe\Kestrovan.Lock.v1)";

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

template <class T>
T value_or_zero(const Result<T, platform::SysError>& r) {
  return r ? *r : T{};
}
template <class T>
T value_or_zero(const LockResult<T>& r) {
  return r ? *r : T{};
}

platform::SteadyTime in(std::chrono::milliseconds d) {
  return platform::clock().steady_now() + d;
}

TEST(LockPipes, MissingBusyClosedAndSilentPipes) {
  PipesScope scope;
  auto missing = open_lock_pipe(kTestPipe, 60ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), platform::win::kFileNotFound);

  auto server = create_lock_pipe(kTestPipe, false);
  ASSERT_TRUE(server) << server.error().joined();
  // The name is the first instance's for as long as its server lives.
  auto second = create_lock_pipe(kTestPipe, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(std::string(second.error().what()), kInvalidWindowsHandle);

  auto client = open_lock_pipe(kTestPipe, kAgentOpenWait);
  ASSERT_TRUE(client) << client.error().joined();
  auto served = (*server)->accept(in(1s));
  ASSERT_TRUE(served);
  EXPECT_EQ(value_or_zero((*served)->peer_pid()), static_cast<uint32_t>(::getpid()));

  // While one client is served, a second finds the pipe busy after its retries.
  const auto before = std::chrono::steady_clock::now();
  auto busy = open_lock_pipe(kTestPipe, kAgentOpenWait);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(lock_error_is(busy.error(), platform::win::kPipeBusy)) << busy.error().joined();
  EXPECT_GE(std::chrono::steady_clock::now() - before, kAgentOpenWait);

  // A silent client: the deadline ends the read.
  std::array<uint8_t, kHelloBytes> hello{};
  auto silent = read_lock_pipe_exact(**served, hello, in(60ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(std::string(silent.error().what()), kLockPipeTimedOut);

  // A hello that arrives in two writes is read whole.
  const auto sent = lock_hello();
  ASSERT_TRUE(write_lock_pipe(**client, std::span(sent).first(1)));
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    (void)write_lock_pipe(**client, std::span(sent).subspan(1));
  });
  const auto read_ok = read_lock_pipe_exact(**served, hello, in(2s));
  later.join();
  ASSERT_TRUE(read_ok) << read_ok.error().joined();
  EXPECT_TRUE(check_lock_hello(hello));
  EXPECT_EQ(value_or_zero(pipe_bytes_available(**served)), 0u);

  // A closed client fails the read at once with the broken pipe, not the deadline.
  client->reset();
  const auto closed_at = std::chrono::steady_clock::now();
  auto closed = read_lock_pipe_exact(**served, hello, in(5s));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(lock_error_is(closed.error(), platform::win::kBrokenPipe)) << closed.error().joined();
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1s);

  // Once the connection is dropped the next client is served.
  served->reset();
  LockResult<LockPipe> again = lock_fail("not opened");
  std::thread opener([&] { again = open_lock_pipe(kTestPipe, kAgentOpenWait); });
  auto next = (*server)->accept(in(1s));
  opener.join();
  EXPECT_TRUE(next);
  EXPECT_TRUE(again) << again.error().joined();
}

TEST(LockPipes, HandlesTravelAsDescriptors) {
  PipesScope scope;
  auto server = create_lock_pipe(kTestPipe, false);
  ASSERT_TRUE(server);
  auto client = open_lock_pipe(kTestPipe, kAgentOpenWait);
  ASSERT_TRUE(client);
  auto served = (*server)->accept(in(1s));
  ASSERT_TRUE(served);
  auto frame = platform::pipes().anonymous_pair();
  auto input = platform::pipes().anonymous_pair();
  ASSERT_TRUE(frame && input);
  ASSERT_TRUE(send_lock_handles(**served, frame->read.get(), input->write.get()));
  auto ends = read_lock_handles(**client);
  ASSERT_TRUE(ends) << ends.error().joined();
  EXPECT_NE(ends->frame.get(), frame->read.get());
  // The received ends are the pipes' own.
  const char byte = 'k';
  ASSERT_EQ(::write(frame->write.get(), &byte, 1), 1);
  char got = 0;
  ASSERT_EQ(::read(ends->frame.get(), &got, 1), 1);
  EXPECT_EQ(got, 'k');
  ASSERT_EQ(::write(ends->input.get(), &byte, 1), 1);
  ASSERT_EQ(::read(input->read.get(), &got, 1), 1);
  // Data pipes take a megabyte before a writer blocks.
  EXPECT_GE(::fcntl(frame->write.get(), F_GETPIPE_SZ), 1 << 20);
  EXPECT_TRUE(::fcntl(frame->write.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(LockPipes, ANameWhoseServerWasKilledIsFree) {
  PipesScope scope;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // never outlives a failed test
    ::close(ready[0]);
    auto server =
        platform::pipes().create_server(kTestPipe, platform::AccessKind::AdminsOnly, true);
    const char ok = server ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    if (server) {
      auto conn = (*server)->accept(platform::clock().steady_now() + 10s);
      const char served = conn ? '2' : '0';
      (void)!::write(ready[1], &served, 1);
      ::pause();
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  {
    // The server's process id comes from the system.
    auto client = open_lock_pipe(kTestPipe, kAgentOpenWait);
    ASSERT_TRUE(client) << client.error().joined();
    EXPECT_EQ(value_or_zero((*client)->peer_pid()), static_cast<uint32_t>(child));
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, '2');
    // Another client meanwhile: the name is held and busy.
    auto busy = open_lock_pipe(kTestPipe, 60ms);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code(), platform::win::kPipeBusy);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::array<uint8_t, 4> b{};
    auto gone = read_lock_pipe_exact(**client, b, in(2s));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), platform::win::kBrokenPipe);
  }
  EXPECT_TRUE(std::filesystem::exists(scope.socket_of(kTestPipe)));
  auto after = open_lock_pipe(kTestPipe, 60ms);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), platform::win::kFileNotFound);
  EXPECT_TRUE(create_lock_pipe(kTestPipe, false));
}

constexpr char kBadSender[] = R"(import os, socket, struct, sys
path, mode = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
r, w = os.pipe()
protocol, first, second, fds = {
    "good": (2, r, w, [r, w]),
    "protocol1": (1, r, w, [r, w]),
    "equal": (2, r, r, [r, w]),
    "one": (2, r, w, [r]),
    "three": (2, r, w, [r, w, r]),
}[mode]
socket.send_fds(c, [struct.pack("<IQQ", protocol, first, second)], fds)
os.close(r)
os.close(w)
c.recv(1)
)";

TEST(LockPipes, AForeignSenderOfHandles) {
  PipesScope scope;
  struct Case {
    const char* mode;
    std::string_view error;  // empty: accepted
  };
  for (const Case c :
       {Case{"good", ""}, Case{"protocol1", kProtocolMismatch}, Case{"equal", kInvalidLockHandles},
        Case{"one", kInvalidLockHandles}, Case{"three", kInvalidLockHandles}}) {
    std::filesystem::remove(scope.socket_of(kTestPipe));
    PythonPeer peer(scope.folder(), kBadSender, scope.socket_of(kTestPipe).string() + " " + c.mode);
    ASSERT_EQ(peer.first_line(), "ready\n") << c.mode;
    auto client = open_lock_pipe(kTestPipe, kAgentOpenWait);
    ASSERT_TRUE(client) << client.error().joined();
    const size_t before = open_descriptors();
    {
      auto ends = read_lock_handles(**client);
      if (c.error.empty()) {
        ASSERT_TRUE(ends) << c.mode << ": " << ends.error().joined();
        EXPECT_EQ(open_descriptors(), before + 2);
      } else {
        ASSERT_FALSE(ends) << c.mode;
        EXPECT_EQ(std::string(ends.error().what()), c.error) << c.mode;
        // A refused message keeps none of what it brought.
        EXPECT_EQ(open_descriptors(), before) << c.mode;
      }
    }
    client->reset();
    EXPECT_EQ(peer.finish(), 0) << c.mode;
  }
}

TEST(LockPipes, AnotherUidIsRefusedBySocketMode) {
  PipesScope scope;
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a peer as another uid";
  auto server = create_lock_pipe(kTestPipe, false);
  ASSERT_TRUE(server);
  const auto socket = scope.socket_of(kTestPipe).string();
  const std::string connect =
      "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c "
      "'import socket, sys\ns = socket.socket(socket.AF_UNIX)\ntry:\n  s.connect(sys.argv[1])\n"
      "  print(\"connected\")\nexcept PermissionError:\n  print(\"denied\")' " +
      socket;
  EXPECT_EQ(testing::run_command(connect).second, "denied\n");
  // The same peer is let in once the mode admits it, so the mode is what refused it.
  std::filesystem::permissions(socket, std::filesystem::perms(0666));
  EXPECT_EQ(testing::run_command(connect).second, "connected\n");
}

TEST(LockPipes, HelperPipeNamesAreVersion4Uuids) {
  PipesScope scope;
  std::string names;
  for (int i = 0; i < 8; ++i) {
    auto name = new_helper_pipe_name();
    ASSERT_TRUE(name);
    names += " " + name->substr(kHelperPipePrefix.size());
  }
  const auto [code, out] = testing::run_command(
      "/usr/bin/python3 -c 'import sys, uuid\nfor a in sys.argv[1:]:\n  u = uuid.UUID(a)\n"
      "  assert str(u) == a and u.version == 4 and u.variant == uuid.RFC_4122, a\nprint(\"ok\")'" +
      names);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace kestrovan::lock
