// What a viewer session needs of the process it runs in, as one interface: the status board's
// view of admitted sessions, the apps manager and its blocking work, the games list, the codec
// choice and the settings read as a session starts, the capture-encode and input threads, and
// the negotiation with its session loop.
//
// The run mode builds the system's (system_session_services); tests give their own
// (session/testing/). One object serves every session of a run; its members are called from the
// sessions' tasks, except those marked blocking, which run on a blocking job's thread. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/app_launch.h"
#include "apps/apps_manager.h"
#include "apps/footprint.h"
#include "base/error.h"
#include "base/result.h"
#include "core/cli.h"
#include "lock/lock_error.h"
#include "lock/lock_protocol.h"
#include "lock/secure_desktop.h"
#include "media/capture_region.h"
#include "media/clipboard_sync.h"
#include "media/input_thread.h"
#include "media/lock_view.h"
#include "media/pipeline.h"
#include "platform/desktop.h"
#include "protocol/uuid.h"
#include "session/media/media_caps.h"
#include "state/games_file.h"
#include "state/settings.h"

namespace kestrovan::session {

// How the negotiation and the session loop ended.
struct NegotiationEnded {  // an End command
  bool may_return = true;
};
struct NegotiationReason {  // the session ended by itself; the reason goes to the hub
  std::string text;
};
struct NegotiationError {  // an error ended it
  Error error;
};
using NegotiationOutcome = std::variant<NegotiationEnded, NegotiationReason, NegotiationError>;

struct SessionRun;

class SessionServices {
 public:
  virtual ~SessionServices() = default;

  // Admission: the status board's in-use line of an admitted session, the session's end, and
  // the session gone from the board once its task is over.
  virtual void status_set_session(const protocol::Uuid& id, std::string viewer) = 0;
  virtual void status_session_ended(const protocol::Uuid& id) = 0;
  virtual void status_clear_session(const protocol::Uuid& id) = 0;

  // The apps manager every session of the run shares.
  virtual std::shared_ptr<apps::AppsManager> apps_manager() const = 0;
  // Blocking: the app a window that went stood for, or the value as asked.
  virtual uint64_t window_gone_fallback(uint64_t app_value) = 0;
  // Blocking: starts or attaches the app with that id; `cancel` set gives the start up.
  virtual apps::LaunchResult launch(uint64_t app_id, const std::atomic<bool>& cancel) = 0;
  // Blocking: closes what a session's end decided to close.
  virtual void run_close_job(apps::CloseJob job, std::string session) = 0;

  // The games list: the programs remembered as games, the record of one (true when it was new
  // there) and its removal (true when it was there). Blocking.
  virtual std::vector<std::string> remembered_games() = 0;
  virtual bool remember_game(const std::string& exe) = 0;
  virtual bool forget_game_exe(const std::string& exe) = 0;

  // The codec choice: the run's --codec, and the stored decision as the session starts (an
  // empty check while none has been made).
  virtual core::CodecChoice codec_choice() const = 0;
  virtual CodecDecisionCheck codec_decision() = 0;
  // Read as the session starts: the server policy's fixed UDP port, the settings' [clipboard]
  // table (the server's policy may still turn the sharing off).
  virtual std::optional<uint16_t> fixed_port() = 0;
  virtual state::ClipboardSettings clipboard() = 0;
  // Where the viewer's microphone plays (--audio-out); none leaves it to KESTROVAN_AUDIO_OUT.
  virtual std::optional<std::string> audio_output() const = 0;

  // The capture-encode thread of `window` (throws Error "spawning capture thread" when it cannot
  // be started) and the input thread of the window the session follows.
  virtual media::CaptureEncodeHandle spawn_pipeline(platform::WindowId window,
                                                    const media::VideoCodec& codec,
                                                    float fps,
                                                    uint32_t bitrate,
                                                    media::EventSender events) = 0;
  // The same thread started held (media::PipelineControl::held): it opens its capture and its
  // encoder while the connection is still being made and waits for its release. None: these
  // services start no held thread, and the session starts its thread when streaming starts.
  virtual std::optional<media::CaptureEncodeHandle> spawn_held_pipeline(
      platform::WindowId /*window*/,
      const media::VideoCodec& /*codec*/,
      float /*fps*/,
      uint32_t /*bitrate*/,
      media::EventSender /*events*/) {
    return std::nullopt;
  }
  virtual std::unique_ptr<media::InputThreadHandle> start_input_thread(
      platform::WindowId window,
      media::CaptureRegion region,
      std::shared_ptr<media::ClipboardSync> clipboard,
      media::RefusalSender refusals) = 0;

  // The same threads for a session with a lock view: while the view is active the pipeline
  // takes its pictures from it and the input thread sends the viewer's input to it. By default
  // the view is left out.
  virtual media::CaptureEncodeHandle spawn_lock_view_pipeline(platform::WindowId window,
                                                              const media::VideoCodec& codec,
                                                              float fps,
                                                              uint32_t bitrate,
                                                              media::EventSender events,
                                                              const media::LockView& /*view*/) {
    return spawn_pipeline(window, codec, fps, bitrate, std::move(events));
  }
  virtual std::optional<media::CaptureEncodeHandle> spawn_held_lock_view_pipeline(
      platform::WindowId window,
      const media::VideoCodec& codec,
      float fps,
      uint32_t bitrate,
      media::EventSender events,
      const media::LockView& /*view*/) {
    return spawn_held_pipeline(window, codec, fps, bitrate, std::move(events));
  }
  virtual std::unique_ptr<media::InputThreadHandle> start_lock_view_input_thread(
      platform::WindowId window,
      media::CaptureRegion region,
      std::shared_ptr<media::ClipboardSync> clipboard,
      media::RefusalSender refusals,
      const media::LockViewInput& /*view*/) {
    return start_input_thread(window, std::move(region), std::move(clipboard), std::move(refusals));
  }

  // The lock screen's service. Blocking: whether this session is locked and its lock view may be
  // opened (the cover pressed away when it was up), and the opening of a lock view. By default
  // the PC is never locked and no view opens.
  virtual lock::LockResult<bool> lock_view_precheck() { return false; }
  virtual Result<lock::LockViewClient, lock::LockServiceUnavailable> start_lock_view_client() {
    return Err<lock::LockServiceUnavailable>{{lock::LockServiceUnavailable::Kind::NoService, {}}};
  }

  // The negotiation and the session loop: runs until the session ends and says how it ended.
  virtual boost::asio::awaitable<NegotiationOutcome> negotiate(SessionRun& run) = 0;

  // The environment (KESTROVAN_TEST_GIVE_UP_LATE_SECS): the variable's value, none when unset.
  virtual const char* getenv(const char* name) = 0;
};

// What the run's command line and settings decide for every session.
struct RunSessionOptions {
  core::CodecChoice codec = core::CodecChoice::Auto;
  state::ClipboardSettings clipboard;
  std::optional<std::string> audio_out;
  // The run's games list (games.json); none keeps no list: only Windows' list and the game
  // library folders tell a game.
  std::shared_ptr<state::GamesStore> games;
};

// The system's services over the given apps manager: the real negotiation, the status board,
// the process's codec decision, the fixed-port state, the capture-encode and input threads.
std::shared_ptr<SessionServices> system_session_services(std::shared_ptr<apps::AppsManager> manager,
                                                         RunSessionOptions options);

}  // namespace kestrovan::session
