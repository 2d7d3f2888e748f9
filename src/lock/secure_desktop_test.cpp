// The lock view client. The frame reader and the input writer over real data pipes with this
// test process as the agent on the simulated machine; the whole client against the lock service
// and its helper as real processes of the built program (as the lock service's tests run them).
#include "lock/secure_desktop.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/recorded_log_test_support.h"
#include "lock/lock_checks.h"
#include "lock/lock_service_control.h"
#include "lock/testing/installed_agent_fixture.h"
#include "platform/pipes.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sim/sim_sessions.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::lock {
namespace {

template <class T, class U>
T client_or(const LockResult<T>& r, U otherwise) {
  return r ? *r : T(otherwise);
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::sim::TestMachine;
using Kind = LockFrameRead::Kind;

// Writes every byte on a data pipe end.
void write_all(int pipe, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = platform::pipes().write_handle(pipe, bytes);
    ASSERT_TRUE(n && *n > 0);
    bytes = bytes.subspan(*n);
  }
}

std::vector<uint8_t> header_bytes(uint32_t w, uint32_t h, uint32_t rotation, uint32_t length) {
  std::vector<uint8_t> b(kLockFrameMagic.begin(), kLockFrameMagic.end());
  for (uint32_t v : {w, h, length, rotation})
    for (int i = 0; i < 4; ++i)
      b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

std::vector<uint8_t> picture_bytes(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i)
    p[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  return p;
}

// A frame reader over a fresh data pipe, its lease for session 1, with the write end.
struct ReaderOverPipe {
  ReaderOverPipe() {
    auto pair = platform::pipes().anonymous_pair();
    EXPECT_TRUE(pair);
    writer = std::move(pair->write);
    reader.lease = std::make_shared<LockLease>(DisplayRequirementGuard(), nullptr, nullptr, 1);
    reader.frame_pipe = std::move(pair->read);
  }
  LockFrameReader reader;
  platform::OwnedHandle writer;
};

std::string read_kind(const LockResult<LockFrameRead>& r) {
  if (!r)
    return r.error().joined();
  switch (r->kind) {
    case Kind::Frame:
      return "frame";
    case Kind::NoNewFrame:
      return "none";
    case Kind::LockEnded:
      return "ended";
  }
  return "?";
}

class LockFrameReaderTest : public ::testing::Test {
 protected:
  LockFrameReaderTest() { machine_.lock(/*cover=*/false); }
  TestMachine machine_;
  RecordedLog log_;
};

TEST_F(LockFrameReaderTest, AFullHdPictureComesOnlyWhenAllOfItHasArrived) {
  ReaderOverPipe p;
  const auto pixels = picture_bytes(1920u * 1080 * 4);
  const auto header = header_bytes(1920, 1080, 1, 1920u * 1080 * 4);
  EXPECT_EQ(read_kind(read_lock_frames(p.reader, 30ms)), "none");
  write_all(p.writer.get(), std::span(header).first(7));
  EXPECT_EQ(read_kind(read_lock_frames(p.reader, 30ms)), "none");
  write_all(p.writer.get(), std::span(header).subspan(7));
  write_all(p.writer.get(), std::span(pixels).first(1'000'000));
  EXPECT_EQ(read_kind(read_lock_frames(p.reader, 30ms)), "none");
  EXPECT_EQ(p.reader.buffer.size(), 1'000'020u);  // the part is kept for the next call
  std::thread rest([&] { write_all(p.writer.get(), std::span(pixels).subspan(1'000'000)); });
  LockResult<LockFrameRead> read = LockFrameRead{};
  for (int i = 0; i < 500 && read && read->kind == Kind::NoNewFrame; ++i)
    read = read_lock_frames(p.reader, 100ms);
  rest.join();
  ASSERT_EQ(read_kind(read), "frame");
  EXPECT_EQ(read->frame.width, 1920u);
  EXPECT_EQ(read->frame.height, 1080u);
  EXPECT_EQ(read->frame.rotation, 1u);
  EXPECT_TRUE(read->frame.pixels == pixels);
  EXPECT_TRUE(p.reader.buffer.empty());
  EXPECT_GE(p.reader.buffer.capacity(), 20u + pixels.size());  // kept for the next picture
}

TEST_F(LockFrameReaderTest, HeadersThatBreakARuleFailTheRead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
  };
  std::vector<uint8_t> bad_magic = header_bytes(2, 2, 0, 16);
  bad_magic[3] = '1';
  const Case cases[] = {
      {"rotation 4", header_bytes(2, 2, 4, 16)},
      {"zero width", header_bytes(0, 2, 0, 0)},
      {"length not w*h*4", header_bytes(2, 2, 0, 17)},
      {"magic", bad_magic},
      {"over 64 MiB", header_bytes(4097, 4096, 0, 4097u * 4096 * 4)},
  };
  for (const Case& c : cases) {
    log_.clear();
    ReaderOverPipe p;
    write_all(p.writer.get(), c.header);
    const auto read = read_lock_frames(p.reader, 20ms);
    EXPECT_EQ(read_kind(read), kInvalidLockProtocol) << c.name;
    const auto refusals = log_.with_message("lock request refused");
    ASSERT_EQ(refusals.size(), 1u) << c.name;
    EXPECT_EQ(refusals.front().field("stage"), "client_frame_read") << c.name;
  }
}

TEST_F(LockFrameReaderTest, ABrokenPipeIsTheLocksEndOnlyOnceUnlocked) {
  {
    ReaderOverPipe p;
    const auto header = header_bytes(4, 4, 0, 64);
    write_all(p.writer.get(), header);
    const auto part = picture_bytes(64);
    write_all(p.writer.get(), std::span(part).first(10));
    EXPECT_EQ(read_kind(read_lock_frames(p.reader, 20ms)), "none");
    EXPECT_EQ(p.reader.buffer.size(), 30u);
    machine_.unlock();
    p.writer.reset();
    EXPECT_EQ(read_kind(read_lock_frames(p.reader, 20ms)), "ended");
    EXPECT_TRUE(p.reader.buffer.empty());
    EXPECT_EQ(p.reader.buffer.capacity(), 0u);  // wiped and given back
    EXPECT_EQ(log_.count("lock request refused", log::Level::Warn), 0u);
  }
  machine_.lock(false);
  {
    // Still locked: the helper stopped, which is a failure.
    ReaderOverPipe p;
    p.writer.reset();
    const auto read = read_lock_frames(p.reader, 20ms);
    ASSERT_FALSE(read);
    EXPECT_TRUE(lock_error_is(read.error(), platform::win::kBrokenPipe)) << read.error().joined();
    EXPECT_EQ(log_.count("lock request refused", log::Level::Warn), 1u);
  }
  {
    // Another console session or a UAC prompt fails the per-read check.
    ReaderOverPipe p;
    machine_.uac(true);
    EXPECT_EQ(read_kind(read_lock_frames(p.reader, 20ms)),
              "UAC is not supported by the lock service");
    machine_.uac(false);
    p.reader.lease->session = 2;
    EXPECT_EQ(read_kind(read_lock_frames(p.reader, 20ms)), kAgentSessionChanged);
  }
}

TEST_F(LockFrameReaderTest, ClosingAReaderWipesItsPartAndEndsItsLeaseShare) {
  ReaderOverPipe p;
  std::weak_ptr<LockLease> lease = p.reader.lease;
  write_all(p.writer.get(), header_bytes(4, 4, 0, 64));
  EXPECT_EQ(read_kind(read_lock_frames(p.reader, 20ms)), "none");
  std::optional<LockFrameReader> slot(std::move(p.reader));
  close_lock_view_handle(slot);
  EXPECT_FALSE(slot);
  EXPECT_TRUE(lease.expired());
  std::optional<LockFrameReader> empty;
  close_lock_view_handle(empty);  // nothing to do
  // The writer now finds its reader gone.
  const std::array<uint8_t, 1> one{1};
  EXPECT_FALSE(platform::pipes().write_handle(p.writer.get(), one));
}

// Reads the input pipe to its end: the messages, each after its length.
std::vector<std::string> input_messages(int pipe) {
  std::vector<uint8_t> all;
  std::array<uint8_t, 4096> chunk{};
  for (;;) {
    auto n = platform::pipes().read_handle(pipe, chunk);
    if (!n || *n == 0)
      break;
    all.insert(all.end(), chunk.begin(), chunk.begin() + *n);
  }
  std::vector<std::string> out;
  for (size_t at = 0; at + 4 <= all.size();) {
    const uint32_t length =
        all[at] | all[at + 1] << 8 | all[at + 2] << 16 | uint32_t{all[at + 3]} << 24;
    out.emplace_back(all.begin() + at + 4, all.begin() + at + 4 + length);
    at += 4 + length;
  }
  return out;
}

TEST(SecureInputWriter, WritesEachMessageAfterItsLengthAndStopsOnABadOne) {
  TestMachine machine;
  for (const size_t bad : {size_t{0}, size_t{4097}}) {
    RecordedLog log;
    auto pair = platform::pipes().anonymous_pair();
    ASSERT_TRUE(pair);
    auto [sender, receiver] = lock_input_queue(kLockInputQueueEntries);
    ASSERT_TRUE(sender.try_send({'a', 'b'}));
    ASSERT_TRUE(sender.try_send(std::vector<uint8_t>(4096, 'x')));
    ASSERT_TRUE(sender.try_send(std::vector<uint8_t>(bad, 'y')));
    ASSERT_TRUE(sender.try_send({'z'}));
    std::thread writer(secure_input_writer_thread, std::move(receiver), std::move(pair->write));
    writer.join();  // stopped by the bad message, senders still there
    const auto got = input_messages(pair->read.get());
    ASSERT_EQ(got.size(), 2u) << bad;
    EXPECT_EQ(got[0], "ab");
    EXPECT_EQ(got[1].size(), 4096u);
    const auto refusals = log.with_message("lock request refused");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals.front().field("stage"), "client_input_write");
    // The receiver is gone: nothing more is queued.
    EXPECT_FALSE(sender.try_send({'q'}));
  }
  // Every sender gone: what was queued is written, then the pipe closes.
  auto pair = platform::pipes().anonymous_pair();
  ASSERT_TRUE(pair);
  auto [sender, receiver] = lock_input_queue(kLockInputQueueEntries);
  ASSERT_TRUE(sender.try_send({'1'}));
  { LockInputQueueSender gone = std::move(sender); }
  std::thread writer(secure_input_writer_thread, std::move(receiver), std::move(pair->write));
  EXPECT_EQ(input_messages(pair->read.get()), std::vector<std::string>{"1"});
  writer.join();
}

TEST(SecureInputWriter, TheQueueTakesAllOrNothingWithin16) {
  auto [sender, receiver] = lock_input_queue(kLockInputQueueEntries);
  std::vector<std::vector<uint8_t>> many(15, std::vector<uint8_t>{'m'});
  ASSERT_TRUE(sender.try_send_all(std::move(many)));
  std::vector<std::vector<uint8_t>> two(2, std::vector<uint8_t>{'t'});
  auto refused = sender.try_send_all(std::move(two));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().size(), 2u);
  EXPECT_TRUE(sender.try_send({'l'}));
  EXPECT_FALSE(sender.try_send({'o'}));
}

// The whole client against the service and its helper.
class LockViewClientTest : public testing::InstalledAgentTest {
 protected:
  std::optional<uint32_t> own_execution_state() {
    return platform::sim::recorded_execution_state(machine_.root(), platform::processes().self());
  }
  bool display_released() {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      if (log_.count("lock display requirement released", log::Level::Info) > 0)
        return own_execution_state() == std::optional<uint32_t>(platform::win::kEsContinuous);
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> refusal_stages() {
    std::vector<std::string> out;
    for (const auto& line : log_.with_message("lock request refused"))
      out.push_back(line.field("stage"));
    return out;
  }

  RecordedLog log_;
};

TEST_F(LockViewClientTest, ALockedPcGivesPicturesUntilItUnlocks) {
  ASSERT_TRUE(install_lock_service());
  play_agent(true);
  machine_.lock(/*cover=*/true);
  EXPECT_EQ(client_or(lock_view_precheck(), false), true);  // the cover is pressed away
  auto client = start_lock_view_client();
  ASSERT_TRUE(client) << lock_service_error_text(client.error()) << "\n" << log_.all();
  EXPECT_EQ(refusal_stages(), std::vector<std::string>{});
  LockResult<LockFrameRead> read = LockFrameRead{};
  for (int i = 0; i < 100 && read && read->kind != Kind::Frame; ++i)
    read = read_lock_frames(client->reader, 100ms);
  ASSERT_EQ(read_kind(read), "frame");
  EXPECT_GT(read->frame.width, 0u);
  EXPECT_EQ(read->frame.pixels.size(), size_t{read->frame.width} * read->frame.height * 4);

  machine_.unlock();
  EXPECT_EQ(client_or(lock_view_precheck(), true), false);
  EXPECT_EQ(read_kind(read_lock_frames(client->reader, 100ms)), "ended");
  // Both halves gone: the lease ends and the display requirement with it.
  { LockViewClient gone = std::move(*client); }
  EXPECT_TRUE(display_released());
}

TEST_F(LockViewClientTest, AnAgentThatIsNotElevatedGetsNoViewAndNoRefusal) {
  play_agent(false);
  machine_.lock(false);
  auto client = start_lock_view_client();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, LockServiceUnavailable::Kind::NotMachineWide);
  EXPECT_EQ(log_.count("lock screen unavailable: Agent is not elevated", log::Level::Warn), 1u);
  EXPECT_EQ(refusal_stages(), std::vector<std::string>{});
  auto precheck = lock_view_precheck();
  ASSERT_FALSE(precheck);
  EXPECT_EQ(precheck.error().joined(), kAgentNotElevated);
}

TEST_F(LockViewClientTest, NoServiceAndAnUnconfirmedLock) {
  play_agent(true);
  machine_.lock(false);
  auto none = start_lock_view_client();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, LockServiceUnavailable::Kind::NoService);
  EXPECT_EQ(refusal_stages(), std::vector<std::string>{"client_service_lookup"});

  ASSERT_TRUE(install_lock_service());
  machine_.unlock();
  log_.clear();
  auto unconfirmed = start_lock_view_client();
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().kind, LockServiceUnavailable::Kind::Refused);
  EXPECT_EQ(unconfirmed.error().refused, kRefusedBeforePipe);
  EXPECT_EQ(refusal_stages(), std::vector<std::string>{"authoritative_lock_confirmation"});
  const auto said = log_.with_message("what Windows said when the lock was not confirmed");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said.front().field("wts"), "unlocked");
  EXPECT_EQ(said.front().field("desktop"), "Default");
  EXPECT_EQ(said.front().field("console_is_ours"), "true");
  EXPECT_EQ(said.front().field("uac_present"), "false");
}

TEST_F(LockViewClientTest, WhileAnotherAgentIsServedTheClientIsBusyAndLetsTheDisplayGo) {
  ASSERT_TRUE(install_lock_service());
  play_agent(true);
  machine_.lock(false);
  auto first = start_lock_view_client();
  ASSERT_TRUE(first) << lock_service_error_text(first.error()) << "\n" << log_.all();
  log_.clear();
  const auto before = std::chrono::steady_clock::now();
  auto second = start_lock_view_client();
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, LockServiceUnavailable::Kind::Busy);
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(refusal_stages(), std::vector<std::string>{"client_broker_connect"});
  // The second display requirement went at once; the first view still holds its own.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (log_.count("lock display requirement released", log::Level::Info) == 0 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log_.count("lock display requirement released", log::Level::Info), 1u);
}

}  // namespace
}  // namespace kestrovan::lock
