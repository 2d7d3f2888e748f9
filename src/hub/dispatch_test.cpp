#include "hub/dispatch.h"
#include "hub/connection.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "base/testing/eventually_test_support.h"
#include "base/testing/recorded_log_test_support.h"
#include "hub/run_mode.h"
#include "hub/testing/hub_test_fixture.h"
#include "state/managed_file.h"

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;

protocol::ServerToStreamer read(std::string_view text) {
  auto parsed = protocol::de_server_to_streamer(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().message);
  return std::move(parsed).value();
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    shared_->owners = owners_;
    shared_->status = status_;
    shared_->clock = &machine_.clock();
    shared_->managed_json = machine_.root() / "managed.json";
    shared_->open_windows_changed.attach([this] { ++woken_; });
  }
  ~DispatchTest() override { shared_->open_windows_changed.detach(); }

  void dispatch(std::string_view text) {
    hub_dispatch_message(read(text), shared_, OutboxSender(outbox_), "https://hub/");
  }
  // The icons the background task queued, waiting a little for it.
  std::vector<protocol::to_server::AppIcon> icons(size_t want) {
    std::vector<protocol::to_server::AppIcon> out;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
      for (auto& m : outbox_->take_all())
        if (auto* icon = std::get_if<protocol::to_server::AppIcon>(&m))
          out.push_back(*icon);
      std::this_thread::sleep_for(2ms);
    }
    return out;
  }

  RecordedLog logs_;
  platform::sim::TestMachine machine_{{.manual_clock = true}};
  std::shared_ptr<testing::RecordingOwners> owners_ = std::make_shared<testing::RecordingOwners>();
  std::shared_ptr<testing::RecordingStatus> status_ = std::make_shared<testing::RecordingStatus>();
  std::shared_ptr<HubShared> shared_ = std::make_shared<HubShared>();
  std::shared_ptr<OutboxQueue> outbox_ = std::make_shared<OutboxQueue>();
  int woken_ = 0;
};

TEST_F(DispatchTest, ManagedSettingsAreKeptAppliedAndIconsTheHubLacksAreSent) {
  // App 2 carries the SHA-256 of "png-of-2", the icon the recording neighbours make for it.
  constexpr char kManaged[] = R"({"type":"managed","config":{"apps":[
      {"id":1,"name":"a","command":"a.exe","args":[],"match_exe":null,"match_title":null},
      {"id":2,"name":"b","command":"b.exe","args":[],"match_exe":null,"match_title":null,
       "icon_sha256":"2cdddcdf4a4832d53857b2b849161f780dc39f23433f4b6c4a3a2de748e4d354"},
      {"id":4,"name":"d","command":"d.exe","args":[],"match_exe":null,"match_title":null,
       "icon_sha256":"00"},
      {"id":-3,"name":"c","command":"c.exe","args":[],"match_exe":null,"match_title":null}],
      "policy":{},"owner":"kim","suspended":true}})";
  const std::string text = kManaged;
  dispatch(text);
  EXPECT_TRUE(state::load_managed_config(shared_->managed_json).has_value());
  EXPECT_EQ(status_->account_owner(), "kim");
  EXPECT_TRUE(logs_.contains("this PC's account is suspended owner=kim"));
  EXPECT_TRUE(logs_.contains("the server's apps and policy for this PC apply apps=4"));
  EXPECT_EQ(woken_, 1);
  // App 1 has no hash and app 4 a wrong one; app 2's matches; app -3 has no icon at all.
  auto sent = icons(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].app, 1);
  EXPECT_EQ(sent[1].app, 4);
  EXPECT_TRUE(icons(3).size() == 0);

  // The same settings again: no second suspension warning, no apply line, no wake-up.
  const size_t lines = logs_.texts().size();
  dispatch(text);
  EXPECT_EQ(logs_.texts().size(), lines);
  EXPECT_EQ(woken_, 1);
  EXPECT_EQ(icons(2).size(), 2u);
}

TEST_F(DispatchTest, EachKindReachesItsOwner) {
  dispatch(R"({"type":"error","message":"hub says no"})");
  EXPECT_TRUE(logs_.contains("server error: hub says no"));
  dispatch(
      R"({"type":"session_ended","session_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","reason":"bye"})");
  EXPECT_TRUE(owners_->called("ended 6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b bye"));
  dispatch(R"({"type":"update","sha256":"ab"})");
  EXPECT_TRUE(logs_.contains("the user asked for an update"));
  EXPECT_TRUE(owners_->called("update ab"));
  dispatch(R"({"type":"list_installed_apps","request":7,"refresh":false})");
  EXPECT_TRUE(owners_->called("installed 7"));
  dispatch(R"({"type":"update_offer","update":null})");
  EXPECT_TRUE(owners_->called("offer none"));
}

TEST_F(DispatchTest, PinProofDeadlineAsksTheGateAfter20sWhileTheStateLives) {
  const auto id = protocol::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").value();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, pin_proof_deadline(shared_, id), boost::asio::detached);
  // Its 20 s count from the call, even when the executor first runs it later.
  machine_.clock().advance(5s);
  io.poll();
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < 59; ++i) {
    machine_.clock().advance(250ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(owners_->called("proof " + id.to_string()));
  machine_.clock().advance(300ms);
  const bool asked = eventually([&] { return owners_->called("proof " + id.to_string()); }, 10s);
  machine_.clock().advance(10s);  // a wait that counted from later ends too
  runner.join();
  EXPECT_TRUE(asked);

  // Once the shared state is gone, nothing is asked.
  auto other = std::make_shared<HubShared>();
  auto owners = std::make_shared<testing::RecordingOwners>();
  other->owners = owners;
  other->clock = &machine_.clock();
  io.restart();
  boost::asio::co_spawn(io, pin_proof_deadline(other, id), boost::asio::detached);
  io.poll();
  other.reset();
  std::thread second([&] { io.run(); });
  machine_.clock().advance(21s);
  second.join();
  EXPECT_TRUE(owners->calls.empty());
}

TEST_F(DispatchTest, AnAbortedPinProofDeadlineAsksNothing) {
  const auto id = protocol::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").value();
  boost::asio::io_context io;
  std::atomic<bool> aborted{false};
  boost::asio::co_spawn(io, pin_proof_deadline(shared_, id, [&] { return aborted.load(); }),
                        boost::asio::detached);
  io.poll();
  std::thread runner([&] { io.run(); });
  machine_.clock().advance(10s);
  aborted = true;  // the wait ended another way
  machine_.clock().advance(11s);
  runner.join();  // the deadline has stopped
  EXPECT_FALSE(owners_->called("proof " + id.to_string()));
}

TEST_F(DispatchTest, OpenWindowsWatchPublishesOnlyChangedLists) {
  shared_->open_windows_changed.detach();
  {
    std::lock_guard lock(owners_->mutex_);
    owners_->apps_now = {protocol::AppInfo{.id = 7, .title = "Editor", .exe = "edit.exe"}};
  }
  boost::asio::io_context io;
  boost::asio::co_spawn(io, open_windows_watch(shared_), boost::asio::detached);
  std::thread runner([&] { io.run(); });
  const auto listings = [&] {
    std::lock_guard lock(owners_->mutex_);
    return owners_->listings;
  };
  const auto wait_listings = [&](int n) {
    for (int i = 0; i < 2000 && listings() < n; ++i)
      std::this_thread::sleep_for(1ms);
    return listings() >= n;
  };
  // The first listing comes at once and is published.
  ASSERT_TRUE(wait_listings(1));
  for (int i = 0; i < 200 && shared_->streamable_apps.version() == 0; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(shared_->streamable_apps.version(), 1u);
  // Two seconds later the same list again: nothing new is published.
  machine_.clock().advance(2s);
  ASSERT_TRUE(wait_listings(2));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shared_->streamable_apps.version(), 1u);
  // A change of the registered apps lists at once, without the clock moving.
  {
    std::lock_guard lock(owners_->mutex_);
    owners_->apps_now.push_back(protocol::AppInfo{.id = 8, .title = "Game", .exe = "game.exe"});
  }
  shared_->open_windows_changed.notify_all();
  ASSERT_TRUE(wait_listings(3));
  for (int i = 0; i < 200 && shared_->streamable_apps.version() == 1; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(shared_->streamable_apps.get().first.size(), 2u);
  std::this_thread::sleep_for(10ms);  // the last listing is back from the blocking pool
  io.stop();
  runner.join();
}

TEST(ServerErrorLine, ControlsAreWrittenOutAndLongMessagesCut) {
  const std::string e_acute = "\xC3\xA9";
  std::string thousand;
  for (int i = 0; i < 1000; ++i)
    thousand += e_acute;
  const struct {
    std::string message;
    std::string line;
  } rows[] = {
      {"hub says no", "server error: hub says no"},
      {"", "server error: "},
      {"one\ntwo\r\tthree", "server error: one\\ntwo\\r\\tthree"},
      {std::string("nul\0bel\x07" "del\x7F", 12), "server error: nul\\x00bel\\x07del\\x7F"},
      {"bad \xFF" " byte", "server error: bad \\xFF byte"},
      // 1,000 characters of two bytes each stay whole; one more is cut with the byte count.
      {thousand, "server error: " + thousand},
      {thousand + "x", "server error: " + thousand + " \xE2\x80\xA6 (2001 bytes)"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(server_error_line(row.message), row.line) << row.message.substr(0, 40);
}

TEST_F(DispatchTest, AHugeErrorFromTheHubIsOneShortLine) {
  const std::string message = std::string(999'999, 'a') + "\n" + std::string(1'000'000, 'b');
  dispatch(R"({"type":"error","message":")" + std::string(999'999, 'a') + "\\n" +
           std::string(1'000'000, 'b') + "\"}");
  const auto lines = logs_.texts();
  ASSERT_FALSE(lines.empty());
  const std::string& line = lines.back();
  EXPECT_LT(line.size(), 1100u);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(line.starts_with("server error: aaa")) << line.substr(0, 40);
  EXPECT_TRUE(line.ends_with(fmt::format(" \u2026 ({} bytes)", message.size()))) << line;
}

TEST(SingleInstance, ASecondLockForTheSameKeyIsRefused) {
  platform::sim::TestMachine machine;
  const std::string key = "test-" + std::to_string(::getpid());
  auto first = single_instance(key);
  try {
    (void)single_instance(key);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "this PC's streamer is already running (perhaps started at logon: see "
                 "uninstall-autostart)");
  }
  first.reset();
  EXPECT_TRUE(single_instance(key));
}

// After a quit request the run mode waits for the hub loop's goodbye: that wait must sleep until
// the loop wakes it (or its limit passes), not return at once on the standing request.
TEST(QuitChannel, AStandingRequestDoesNotEndTheWaitForTheLoop) {
  QuitChannel quit;
  quit.send();
  EXPECT_TRUE(quit.wait_for(0ms));
  const auto start = std::chrono::steady_clock::now();
  quit.wait_woken_for(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::thread loop_end([&] { quit.wake(); });
  quit.wait_woken_for(24h);  // returns on the wake, whether it came before or during the wait
  loop_end.join();
  EXPECT_TRUE(quit.wait_for(0ms));
}

}  // namespace
}  // namespace kestrovan::hub
