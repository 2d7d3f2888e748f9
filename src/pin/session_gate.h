// The viewer admission gate: every session request passes it before a session exists. It refuses,
// starts, or holds a request for at most 20 s while the phone proves the PC's PIN; it owns the one
// session that may wait for its PIN and the one session that may run, and ends them when the
// server, the person at the PC, the loss of the hub link or a change of the PIN says so.
//
// Every operation takes the gate lock once and holds it to its end, file reads and writes of the
// PIN folder and audit.log included. Inside it: the wrong-PIN lock or the remembered phones' lock,
// then the published values' lock, then the notices' mutex. The notice callback runs under the
// gate lock: it must queue or post its work and never call into the gate or wait for a thread
// that might.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ui_lang.h"
#include "hub/hub_outbox.h"
#include "pin/pin_attempts.h"
#include "pin/pin_exchange.h"
#include "pin/pin_state.h"
#include "pin/remember.h"
#include "platform/clock.h"
#include "protocol/hub_messages.h"
#include "runtime/notify.h"

namespace kestrovan::pin {

// What the tray learns of a wrong PIN: the lock's end when one applies, and the count.
struct WrongPinNotice {
  std::optional<int64_t> locked_until;  // Unix seconds
  uint32_t count = 0;
  bool operator==(const WrongPinNotice&) const = default;
};

// A started session as the gate keeps it.
struct GateSession {
  protocol::Uuid session_id;
  // True once the session's task has completed.
  std::function<bool()> finished;
  // Sends the end command with its may-return flag; false when the command channel is closed.
  std::function<bool(bool may_return)> end;
  // The session's join handle, handed to the next session, which waits for it.
  std::shared_ptr<void> join;
  // Passes a viewer signal into its command channel; false when the channel is closed.
  std::function<bool(protocol::SignalPayload)> signal;
};

// What starts the sessions the gate admits: the run mode's viewer sessions, or a test's.
// Called under the gate lock: it starts the session's task and returns at once.
class GateSessionSpawner {
 public:
  virtual ~GateSessionSpawner() = default;
  // Starts the session of an admitted request, after `previous` has ended; `keys` are those of
  // the PIN proof, when there was one.
  virtual GateSession spawn_gate_session(hub::OutboxSender outbox,
                                         const protocol::to_streamer::SessionRequest& request,
                                         std::optional<SessionKeys> keys,
                                         std::shared_ptr<void> previous) = 0;
};

// What the gate calls outside itself.
struct GateServices {
  // Whether the app value names one of the offered apps or an open window.
  std::function<bool(uint64_t app, const std::vector<protocol::AppInfo>& offered)> resolve_app;
  std::shared_ptr<GateSessionSpawner> spawner;
  // The status board: label "In use: <viewer>" and the session's record.
  std::function<void(const protocol::Uuid& session_id, const std::string& label,
                     const std::string& viewer_text)>
      status_in_use;
  // Starts the 20 s PIN timer of a wait; the returned callable aborts it.
  std::function<std::function<void()>(std::weak_ptr<class SessionGate> gate,
                                       protocol::Uuid session_id)>
      start_pin_timer;
  // Publishes the current PinInfo (the about message and the reconnect read it).
  std::function<void(const std::optional<PinInfo>&)> publish_pin_info;
  // The phone's `window_chosen` answer for the running session, to the window choice.
  std::function<void(const protocol::Uuid& session_id, std::optional<std::string> window)>
      window_chosen;
  core::UiLang lang = core::UiLang::English;
};

// Fills the span with bytes of a secure random source.
using RandomSource = std::function<void(std::span<uint8_t>)>;
// The system's secure random source (RAND_bytes).
RandomSource secure_random_source();

// The PC's answer to `pin_a`: y is 32 bytes of `random` read big-endian, drawn again while zero or
// not below the group order; the associated data is the context's transcript.
Result<ExchangeB, PinAuthError> answer_pin_share(const W& w, const Identities& ids,
                                                 const PinContext& context,
                                                 std::span<const uint8_t> pa,
                                                 const RandomSource& random);
// The PC's answer to `pin_cred_a`: a fresh 32-byte nonce of `random`, then the credential proof
// over the context's transcript.
Result<CredentialAnswer, PinAuthError> answer_phone_credential(const CredentialKey& key,
                                                               const Identities& ids,
                                                               const PinContext& context,
                                                               std::span<const uint8_t> id,
                                                               std::span<const uint8_t> phone_nonce,
                                                               const RandomSource& random);

// The text that names the viewer: the trimmed e-mail when it is non-empty, at most 254 characters
// and free of control characters (below 32 and 127 to 159), else the viewer id.
std::string gate_viewer_text(const protocol::to_streamer::SessionRequest& request);

// The refused-request queues: per viewer id, at most the 3 newest time points of waits that ended
// with no PIN message.
class RefusedRequests {
 public:
  // Whether a request of this viewer is refused at once: 3 or more points under 600 s old and the
  // newest under 60 s (ages in whole seconds).
  bool refuses(const std::string& viewer, platform::SteadyTime now) const;
  // Drops every point 600 s old or older (and emptied queues), then adds `now` for the viewer.
  void add(const std::string& viewer, platform::SteadyTime now);
  void forget(const std::string& viewer) { queues_.erase(viewer); }
  size_t points(const std::string& viewer) const;

 private:
  std::map<std::string, std::deque<platform::SteadyTime>> queues_;
};

class SessionGate : public std::enable_shared_from_this<SessionGate> {
 public:
  static constexpr std::string_view kAppNotFound = "app not found";
  static constexpr std::string_view kPinUnreadable =
      "the PC's PIN cannot be read; set it again at the PC";
  static constexpr std::string_view kAnotherDevice = "another device is entering the PIN";
  static constexpr std::string_view kBusy = "streamer busy";
  static constexpr std::string_view kPinRequired = "pin required";
  static constexpr std::string_view kPinLocked = "pin locked";
  static constexpr std::string_view kPinWrong = "pin wrong";
  static constexpr std::string_view kPinForgotten = "pin forgotten";
  static constexpr std::string_view kPinOff = "pin off";
  static constexpr std::string_view kEndedAtPc = "ended at the PC";
  static constexpr std::string_view kPinChanged = "pin changed";
  static constexpr size_t kMaxNotices = 16;

  SessionGate(std::shared_ptr<PinState> state, protocol::Uuid streamer_id, GateServices services,
              std::optional<protocol::ManagedConfig> config,
              RandomSource random = secure_random_source());

  void admit_session_with_pin(hub::OutboxSender outbox,
                              protocol::to_streamer::SessionRequest request);
  void end_pin_wait_by_server(const protocol::Uuid& session_id, const std::string& reason);
  void end_pin_wait_on_disconnect();
  bool end_pin_wait_at_pc(std::string_view from);
  bool end_sessions_on_pin_change();
  void pin_gate_require_proof(const protocol::Uuid& session_id);
  void shared_state_set_callback(std::function<void(const WrongPinNotice&)> callback);

  // A phone's signal relayed by the hub: into the PIN proof of the waiting session, to the window
  // choice or into the command channel of the running session. False (and dropped) when neither
  // has that session id.
  bool handle_pin_signal(const protocol::Uuid& session_id, protocol::SignalPayload payload);

  // Counts a wrong PIN for the waiting session as its first PIN message does, without one (for
  // tests of the ends of a wait). False when that session does not wait.
  bool note_pin_message(const protocol::Uuid& session_id);

  // Published values.
  void publish_pin_info(std::optional<PinInfo> info);
  std::optional<PinInfo> pin_info() const;
  std::optional<protocol::ManagedConfig> managed_config() const;
  void publish_managed_config(std::optional<protocol::ManagedConfig> config);
  void set_offered_apps(std::vector<protocol::AppInfo> apps);
  std::vector<WrongPinNotice> notices() const;
  runtime::Notify& notices_changed() { return notices_changed_; }
  runtime::Notify& apps_changed() { return apps_changed_; }
  const protocol::Uuid& streamer_id() const { return streamer_id_; }
  PinState& state() { return *state_; }

  // For tests: whether a wait or a running session is held, and a viewer's refused points.
  bool waiting() const;
  bool running() const;
  size_t refused_points(const std::string& viewer) const;

 private:
  struct AwaitingFirst {};
  struct AwaitingPinConfirm {
    ExchangeB exchange;
  };
  struct AwaitingCredentialConfirm {
    std::vector<uint8_t> phone_id;
    CredentialAnswer answer;
  };
  using Phase = std::variant<AwaitingFirst, AwaitingPinConfirm, AwaitingCredentialConfirm>;
  struct PinWait {
    std::optional<WrongPinRecorded> wrong;
    protocol::to_streamer::SessionRequest request;
    PinVerifier verifier;
    Phase phase;
    hub::OutboxSender outbox;
    std::function<void()> abort_timer;
  };
  struct RunningSession {
    std::string viewer;
    GateSession session;
    hub::OutboxSender outbox;
  };

  void log_session_rejection(const protocol::Uuid& session_id, const hub::OutboxSender& outbox,
                             std::string_view reason);
  void start_admitted_session_locked(hub::OutboxSender outbox,
                                     const protocol::to_streamer::SessionRequest& request,
                                     std::optional<SessionKeys> keys, bool already_accepted);
  void report_pin_not_proven_locked(std::string_view reason);
  void report_wrong_pin_locked(const PinWait& wait);
  std::optional<PinWait> take_wait_locked();
  // The PIN signalling of the waiting session; all with the gate lock held.
  void waiting_signal_locked(protocol::SignalPayload payload);
  void pin_answer_locked(const protocol::signal_payload::PinA& message);
  void pin_confirmation_locked(const protocol::signal_payload::PinConfirm& message);
  void credential_answer_locked(const protocol::signal_payload::PinCredA& message);
  void credential_confirmation_locked(const protocol::signal_payload::PinCredConfirm& message);
  void handle_remember_request(PinWait& wait, const SessionKeys& keys, std::string_view remember);
  void admit_after_proof(SessionKeys keys);
  PinContext pin_context(const PinWait& wait) const;
  std::optional<RunningSession> take_running_locked();

  const std::shared_ptr<PinState> state_;
  const protocol::Uuid streamer_id_;
  const GateServices services_;
  const RandomSource random_;

  mutable std::shared_mutex published_mutex_;
  std::optional<PinInfo> pin_info_;                  // guarded by published_mutex_
  std::optional<protocol::ManagedConfig> config_;    // guarded by published_mutex_
  std::vector<protocol::AppInfo> offered_;           // guarded by published_mutex_
  runtime::Notify apps_changed_;

  mutable std::mutex mutex_;  // the gate lock
  std::optional<PinWait> pin_wait_;                  // guarded by mutex_
  std::optional<RunningSession> running_;            // guarded by mutex_
  std::shared_ptr<void> previous_session_;           // guarded by mutex_
  RefusedRequests refused_;                          // guarded by mutex_

  mutable std::mutex notices_mutex_;
  std::deque<WrongPinNotice> notices_;  // guarded by notices_mutex_
  runtime::Notify notices_changed_;

  mutable std::shared_mutex callback_mutex_;
  std::shared_ptr<const std::function<void(const WrongPinNotice&)>> callback_;  // guarded
};

// The run mode's gate, built once: reads the PinInfo and publishes it, keeps the stored config.
std::shared_ptr<SessionGate> make_session_gate(std::shared_ptr<PinState> state,
                                               protocol::Uuid streamer_id, GateServices services,
                                               std::optional<protocol::ManagedConfig> stored);

}  // namespace kestrovan::pin
