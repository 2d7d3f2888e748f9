// A session's services for tests: the apps work of the given manager as the run mode does it
// (its window fallback, launch and close on the machine the platform gives), a status board that
// only counts, no games, the default codec choice and settings, no capture or input thread, a
// negotiation that waits for the session's End, and an empty environment. A case derives from it
// and overrides what it scripts.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/session_end.h"
#include "session/session_services.h"
#include "session/session_task.h"

namespace kestrovan::session::testing {

class TestSessionServices : public SessionServices {
 public:
  explicit TestSessionServices(std::shared_ptr<apps::AppsManager> manager)
      : manager_(std::move(manager)) {}

  void status_set_session(const protocol::Uuid&, std::string) override { ++board_set; }
  void status_session_ended(const protocol::Uuid&) override { ++board_ended; }
  void status_clear_session(const protocol::Uuid&) override { ++board_cleared; }

  std::shared_ptr<apps::AppsManager> apps_manager() const override { return manager_; }
  uint64_t window_gone_fallback(uint64_t app_value) override {
    return apps::app_window_gone_fallback(*manager_, app_value);
  }
  apps::LaunchResult launch(uint64_t app_id, const std::atomic<bool>& cancel) override {
    return apps::launch_app_for_session(*manager_, app_id, cancel);
  }
  void run_close_job(apps::CloseJob job, std::string session) override {
    apps::run_close_job(*manager_, std::move(job), session);
  }

  std::vector<std::string> remembered_games() override { return {}; }
  bool remember_game(const std::string&) override { return false; }
  bool forget_game_exe(const std::string&) override { return false; }

  core::CodecChoice codec_choice() const override { return core::CodecChoice::Auto; }
  CodecDecisionCheck codec_decision() override { return {}; }
  std::optional<uint16_t> fixed_port() override { return std::nullopt; }
  state::ClipboardSettings clipboard() override { return {}; }
  std::optional<std::string> audio_output() const override { return std::nullopt; }

  media::CaptureEncodeHandle spawn_pipeline(platform::WindowId,
                                            const media::VideoCodec&,
                                            float,
                                            uint32_t,
                                            media::EventSender) override {
    throw Error("no capture thread in this test").with_context("spawning capture thread");
  }
  std::unique_ptr<media::InputThreadHandle> start_input_thread(
      platform::WindowId,
      media::CaptureRegion,
      std::shared_ptr<media::ClipboardSync>,
      media::RefusalSender) override {
    return nullptr;
  }

  boost::asio::awaitable<NegotiationOutcome> negotiate(SessionRun& run) override {
    co_return NegotiationEnded{co_await wait_for_end(run.commands, run.setup.session_id)};
  }

  const char* getenv(const char*) override { return nullptr; }

  // What the sessions told the status board.
  std::atomic<int> board_set{0};
  std::atomic<int> board_ended{0};
  std::atomic<int> board_cleared{0};

 private:
  const std::shared_ptr<apps::AppsManager> manager_;
};

}  // namespace kestrovan::session::testing
