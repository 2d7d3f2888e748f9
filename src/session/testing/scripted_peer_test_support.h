// Scripted peer connections and the harness that runs the session loop over one on the manual
// clock, for the tests of the loop and of the steps it takes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/eventually_test_support.h"
#include "platform/sim/testing/testing.h"
#include "runtime/asio_runtime.h"
#include "runtime/blocking.h"
#include "session/session_loop.h"

namespace kestrovan::session::testing {

// A connection that does each step at once and has nothing to tell: no offer text, no selected
// pair. Tests override the steps they script.
struct QuietPeer : SessionPeer {
  boost::asio::awaitable<void> add_video(std::span<const media::VideoCodec>, uint32_t) override {
    co_return;
  }
  boost::asio::awaitable<void> add_audio(uint32_t) override { co_return; }
  boost::asio::awaitable<void> create_input_channel() override { co_return; }
  boost::asio::awaitable<std::string> create_offer() override { co_return std::string(); }
  boost::asio::awaitable<void> switch_video_codec(const media::VideoCodec&) override { co_return; }
  boost::asio::awaitable<void> apply_answer(std::string) override { co_return; }
  boost::asio::awaitable<Result<void, webrtc::WebrtcError>> add_remote_candidate(
      webrtc::RTCIceCandidateInit) override {
    co_return Result<void, webrtc::WebrtcError>();
  }
  boost::asio::awaitable<std::optional<SelectedPair>> selected_pair() override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<std::string>> close() override { co_return std::nullopt; }
};

// Calls noted from any thread, in order. `mutex` also guards what a derived record keeps beside
// the calls; note() takes it.
struct CallRecord {
  std::mutex mutex;
  std::vector<std::string> calls;  // guarded by mutex

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
  size_t count(std::string_view call) {
    auto all = taken();
    return static_cast<size_t>(std::count(all.begin(), all.end(), call));
  }
};

// A quiet connection that keeps the calls its overrides note; shared with the loop's thread.
struct RecordingPeer : QuietPeer, CallRecord {};

// The simulated machine a harness runs on; a base listed before LoopRun, so that the machine is
// there before the loop starts and still there when it ends.
struct OnTestMachine {
  platform::sim::TestMachine machine;
};

// The session loop over a `Peer` on its own thread, with the queues, plan and manual clock it is
// given. A harness that adds members the loop uses (a machine, a log, callbacks' targets) calls
// stop() in its own destructor, so the loop has ended before they go.
template <class Peer>
struct LoopRun {
  platform::ManualClock clock;
  boost::asio::io_context io;
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<SessionEventQueue> events = std::make_shared<SessionEventQueue>();
  CommandChannel channel = session_command_channel();
  std::shared_ptr<hub::OutboxQueue> outbox = std::make_shared<hub::OutboxQueue>();
  UdpPathPlan plan;
  hub::SessionStatsTally tally;
  std::mt19937 rng;
  std::future<NegotiationOutcome> result;
  std::thread runner;

  explicit LoopRun(uint32_t seed) : rng(seed) {}
  LoopRun(const LoopRun&) = delete;
  LoopRun& operator=(const LoopRun&) = delete;
  ~LoopRun() { stop(); }

  // The inputs every run shares, for session `session_byte`; the plan's start is now.
  SessionLoopInputs inputs(uint8_t session_byte) {
    plan.started_at = clock.steady_now();
    SessionLoopInputs in;
    in.session_id.bytes[15] = session_byte;
    in.peer = peer;
    in.events = events;
    in.commands = &channel.receiver;
    in.outbox = hub::OutboxSender(outbox);
    in.plan = &plan;
    in.tally = &tally;
    in.clock = &clock;
    in.random = [this] { return static_cast<uint32_t>(rng()); };
    return in;
  }
  // Starts the loop on its thread; `on_task_runtime`: that thread is one of the task runtime's,
  // as a session's is.
  void run(SessionLoopInputs in, bool on_task_runtime = false) {
    result = boost::asio::co_spawn(io, session_loop(std::move(in)), boost::asio::use_future);
    runner = std::thread([this, on_task_runtime] {
      if (!on_task_runtime) {
        io.run();
        return;
      }
      runtime::detail::AmbientScope ambient(&io);
      io.run();
    });
  }
  // Ends a loop still running with End(true) and waits for its thread.
  void stop() {
    if (runner.joinable()) {
      channel.sender.send(SessionEnd{true});
      runner.join();
    }
  }
  // The loop's outcome, waited for up to `limit`; a loop that did not end by then fails the
  // test, it does not hang it.
  NegotiationOutcome outcome(std::chrono::seconds limit) {
    if (result.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not end";
      channel.sender.send(SessionEnd{true});
    }
    return result.get();
  }
  // Advances the manual clock by `total` in steps of `step`, pausing `pause` after each, so the
  // loop sees each one.
  void advance_in_steps(std::chrono::nanoseconds total,
                        std::chrono::nanoseconds step,
                        std::chrono::milliseconds pause) {
    for (std::chrono::nanoseconds done{}; done < total; done += step) {
      clock.advance(std::min(step, total - done));
      std::this_thread::sleep_for(pause);
    }
  }
  // The peer (a RecordingPeer) has been asked `call`.
  bool wait_for_call(const std::string& call) {
    return eventually([&] { return peer->count(call) > 0; }, std::chrono::seconds(30),
                      std::chrono::milliseconds(1));
  }
};

}  // namespace kestrovan::session::testing
