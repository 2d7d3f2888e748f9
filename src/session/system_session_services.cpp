// The services the run mode gives its sessions: the real negotiation, the status board, the apps
// manager's launch and close, the process's codec decision, the fixed-port state and the
// capture-encode and input threads of the machine.
#include <chrono>
#include <cstdlib>

#include "apps/session_end.h"
#include "hub/status_board.h"
#include "lock/secure_desktop.h"
#include "media/capture_encode.h"
#include "media/codec_choice.h"
#include "platform/clock.h"
#include "session/paths/fixed_port.h"
#include "session/session_negotiate.h"
#include "session/session_services.h"

namespace kestrovan::session {

namespace {

class SystemSessionServices final : public SessionServices {
 public:
  SystemSessionServices(std::shared_ptr<apps::AppsManager> manager, RunSessionOptions options)
      : manager_(std::move(manager)), options_(std::move(options)) {}

  void status_set_session(const protocol::Uuid& id, std::string viewer) override {
    hub::status_set_session(id, std::move(viewer));
  }
  void status_session_ended(const protocol::Uuid& id) override { hub::status_session_ended(id); }
  void status_clear_session(const protocol::Uuid& id) override { hub::status_clear_session(id); }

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

  // The run's games list, recorded with the current Unix time.
  std::vector<std::string> remembered_games() override {
    std::vector<std::string> out;
    if (!options_.games)
      return out;
    for (const auto& game : options_.games->games())
      out.push_back(game.exe);
    return out;
  }
  bool remember_game(const std::string& exe) override {
    if (!options_.games)
      return false;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         platform::clock().system_now().time_since_epoch())
                         .count();
    return options_.games->remember_game_exe(exe, static_cast<int64_t>(now));
  }
  bool forget_game_exe(const std::string& exe) override {
    return options_.games && options_.games->forget_game_exe(exe);
  }

  core::CodecChoice codec_choice() const override { return options_.codec; }
  CodecDecisionCheck codec_decision() override {
    const media::CodecDecision* decided = media::codec_decision_cell()->peek();
    if (!decided)
      return CodecDecisionCheck{};
    return CodecDecisionCheck([decision = *decided](std::optional<uint64_t> area) {
      const auto fit = media::av1_software_fits_session(decision, area);
      return Av1Verdict{fit.av1, fit.hardware};
    });
  }
  std::optional<uint16_t> fixed_port() override { return fixed_port_snapshot().first; }
  state::ClipboardSettings clipboard() override { return options_.clipboard; }
  std::optional<std::string> audio_output() const override { return options_.audio_out; }

  media::CaptureEncodeHandle spawn_pipeline(platform::WindowId window,
                                            const media::VideoCodec& codec,
                                            float fps,
                                            uint32_t bitrate,
                                            media::EventSender events) override {
    return media::spawn_capture_encode_thread(window, media::CaptureRegion(), codec, fps, bitrate,
                                              std::move(events), media::LockView());
  }
  std::optional<media::CaptureEncodeHandle> spawn_held_pipeline(
      platform::WindowId window,
      const media::VideoCodec& codec,
      float fps,
      uint32_t bitrate,
      media::EventSender events) override {
    return media::spawn_capture_encode_thread(window, media::CaptureRegion(), codec, fps, bitrate,
                                              std::move(events), media::LockView(),
                                              /*held=*/true);
  }
  std::unique_ptr<media::InputThreadHandle> start_input_thread(
      platform::WindowId window,
      media::CaptureRegion region,
      std::shared_ptr<media::ClipboardSync> clipboard,
      media::RefusalSender refusals) override {
    return media::start_input_thread(window, std::move(region), std::move(clipboard),
                                     std::move(refusals), media::LockViewInput{});
  }

  media::CaptureEncodeHandle spawn_lock_view_pipeline(platform::WindowId window,
                                                      const media::VideoCodec& codec,
                                                      float fps,
                                                      uint32_t bitrate,
                                                      media::EventSender events,
                                                      const media::LockView& view) override {
    return media::spawn_capture_encode_thread(window, media::CaptureRegion(), codec, fps, bitrate,
                                              std::move(events), view);
  }
  std::optional<media::CaptureEncodeHandle> spawn_held_lock_view_pipeline(
      platform::WindowId window,
      const media::VideoCodec& codec,
      float fps,
      uint32_t bitrate,
      media::EventSender events,
      const media::LockView& view) override {
    return media::spawn_capture_encode_thread(window, media::CaptureRegion(), codec, fps, bitrate,
                                              std::move(events), view, /*held=*/true);
  }
  std::unique_ptr<media::InputThreadHandle> start_lock_view_input_thread(
      platform::WindowId window,
      media::CaptureRegion region,
      std::shared_ptr<media::ClipboardSync> clipboard,
      media::RefusalSender refusals,
      const media::LockViewInput& view) override {
    return media::start_input_thread(window, std::move(region), std::move(clipboard),
                                     std::move(refusals), view);
  }

  lock::LockResult<bool> lock_view_precheck() override { return lock::lock_view_precheck(); }
  Result<lock::LockViewClient, lock::LockServiceUnavailable> start_lock_view_client() override {
    return lock::start_lock_view_client();
  }

  boost::asio::awaitable<NegotiationOutcome> negotiate(SessionRun& run) override {
    return session_negotiate(run);
  }

  const char* getenv(const char* name) override { return std::getenv(name); }

 private:
  const std::shared_ptr<apps::AppsManager> manager_;
  const RunSessionOptions options_;
};

}  // namespace

std::shared_ptr<SessionServices> system_session_services(std::shared_ptr<apps::AppsManager> manager,
                                                         RunSessionOptions options) {
  return std::make_shared<SystemSessionServices>(std::move(manager), std::move(options));
}

}  // namespace kestrovan::session
