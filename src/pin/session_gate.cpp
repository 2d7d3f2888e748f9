#include "pin/session_gate.h"

#include <fmt/format.h>

#include "base/log.h"
#include "hub/audit_append.h"
#include "pin/pin_crypto.h"
#include "pin/remembered_phones.h"
#include "platform/services.h"
#include "protocol/base64.h"

namespace kestrovan::pin {
namespace {

constexpr std::string_view kTarget = "kestrovan_streamer::hub";
constexpr std::string_view kServer = "Server";

int64_t age_secs(platform::SteadyTime now, platform::SteadyTime point) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - point).count();
}

bool same_pin_info(const std::optional<PinInfo>& a, const std::optional<PinInfo>& b) {
  if (!a || !b)
    return a.has_value() == b.has_value();
  return a->v == b->v && a->remember == b->remember && a->salt == b->salt && a->kdf == b->kdf;
}

}  // namespace

RandomSource secure_random_source() {
  return [](std::span<uint8_t> out) {
    const SecretBytes drawn = random_secret(out.size());
    std::copy(drawn.span().begin(), drawn.span().end(), out.begin());
  };
}

Result<ExchangeB, PinAuthError> answer_pin_share(const W& w, const Identities& ids,
                                                 const PinContext& context,
                                                 std::span<const uint8_t> pa,
                                                 const RandomSource& random) {
  const std::vector<uint8_t> aad = pin_transcript(context);
  std::optional<Scalar> y;
  SecretBytes drawn(kScalarSize);
  while (!y) {
    random(drawn.span());
    y = Scalar::from_bytes(drawn.span());
  }
  return exchange_respond_b(w, ids, aad, pa, *y);
}

Result<CredentialAnswer, PinAuthError> answer_phone_credential(const CredentialKey& key,
                                                               const Identities& ids,
                                                               const PinContext& context,
                                                               std::span<const uint8_t> id,
                                                               std::span<const uint8_t> phone_nonce,
                                                               const RandomSource& random) {
  std::vector<uint8_t> pc_nonce(kCredentialNonceSize);
  random(pc_nonce);
  const std::vector<uint8_t> aad = pin_transcript(context);
  return prove_phone_credential(key, ids, aad, id, phone_nonce, pc_nonce);
}

std::string gate_viewer_text(const protocol::to_streamer::SessionRequest& request) {
  if (request.viewer_email) {
    std::string_view e = *request.viewer_email;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                           c == '\f' || c == '\v'; };
    while (!e.empty() && space(e.front()))
      e.remove_prefix(1);
    while (!e.empty() && space(e.back()))
      e.remove_suffix(1);
    // Counted and checked by character (code point), not by byte.
    size_t chars = 0;
    bool clean = true;
    for (size_t i = 0; i < e.size();) {
      const auto b = static_cast<unsigned char>(e[i]);
      uint32_t cp = b;
      size_t len = 1;
      if (b >= 0xF0 && i + 3 < e.size()) {
        len = 4;
        cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(e[i + 1]) & 0x3Fu) << 12) |
             ((static_cast<unsigned char>(e[i + 2]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(e[i + 3]) & 0x3Fu);
      } else if (b >= 0xE0 && i + 2 < e.size()) {
        len = 3;
        cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(e[i + 1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(e[i + 2]) & 0x3Fu);
      } else if (b >= 0xC0 && i + 1 < e.size()) {
        len = 2;
        cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(e[i + 1]) & 0x3Fu);
      }
      if (cp < 32 || (cp >= 127 && cp <= 159))
        clean = false;
      ++chars;
      i += len;
    }
    if (!e.empty() && chars <= 254 && clean)
      return std::string(e);
  }
  return request.viewer;
}

bool RefusedRequests::refuses(const std::string& viewer, platform::SteadyTime now) const {
  const auto it = queues_.find(viewer);
  if (it == queues_.end() || it->second.empty())
    return false;
  size_t recent = 0;
  for (const auto& point : it->second)
    if (age_secs(now, point) < 600)
      ++recent;
  return recent >= 3 && age_secs(now, it->second.back()) < 60;
}

void RefusedRequests::add(const std::string& viewer, platform::SteadyTime now) {
  for (auto it = queues_.begin(); it != queues_.end();) {
    auto& q = it->second;
    while (!q.empty() && age_secs(now, q.front()) >= 600)
      q.pop_front();
    it = q.empty() ? queues_.erase(it) : std::next(it);
  }
  auto& q = queues_[viewer];
  q.push_back(now);
  while (q.size() > 3)
    q.pop_front();
}

size_t RefusedRequests::points(const std::string& viewer) const {
  const auto it = queues_.find(viewer);
  return it == queues_.end() ? 0 : it->second.size();
}

SessionGate::SessionGate(std::shared_ptr<PinState> state, protocol::Uuid streamer_id,
                         GateServices services, std::optional<protocol::ManagedConfig> config,
                         RandomSource random)
    : state_(std::move(state)),
      streamer_id_(streamer_id),
      services_(std::move(services)),
      random_(std::move(random)),
      config_(std::move(config)),
      callback_(std::make_shared<const std::function<void(const WrongPinNotice&)>>(
          [](const WrongPinNotice&) {})) {}

std::shared_ptr<SessionGate> make_session_gate(std::shared_ptr<PinState> state,
                                               protocol::Uuid streamer_id, GateServices services,
                                               std::optional<protocol::ManagedConfig> stored) {
  auto gate = std::make_shared<SessionGate>(state, streamer_id, std::move(services),
                                            std::move(stored));
  gate->publish_pin_info(read_pin_info(*state));
  return gate;
}

void SessionGate::publish_pin_info(std::optional<PinInfo> info) {
  {
    std::unique_lock lock(published_mutex_);
    pin_info_ = info;
  }
  if (services_.publish_pin_info)
    services_.publish_pin_info(info);
}

std::optional<PinInfo> SessionGate::pin_info() const {
  std::shared_lock lock(published_mutex_);
  return pin_info_;
}

std::optional<protocol::ManagedConfig> SessionGate::managed_config() const {
  std::shared_lock lock(published_mutex_);
  return config_;
}

void SessionGate::publish_managed_config(std::optional<protocol::ManagedConfig> config) {
  std::unique_lock lock(published_mutex_);
  config_ = std::move(config);
}

void SessionGate::set_offered_apps(std::vector<protocol::AppInfo> apps) {
  std::unique_lock lock(published_mutex_);
  offered_ = std::move(apps);
}

std::vector<WrongPinNotice> SessionGate::notices() const {
  std::lock_guard lock(notices_mutex_);
  return {notices_.begin(), notices_.end()};
}

bool SessionGate::waiting() const {
  std::lock_guard lock(mutex_);
  return pin_wait_.has_value();
}

bool SessionGate::running() const {
  std::lock_guard lock(mutex_);
  return running_.has_value();
}

size_t SessionGate::refused_points(const std::string& viewer) const {
  std::lock_guard lock(mutex_);
  return refused_.points(viewer);
}

void SessionGate::shared_state_set_callback(std::function<void(const WrongPinNotice&)> callback) {
  auto shared =
      std::make_shared<const std::function<void(const WrongPinNotice&)>>(std::move(callback));
  std::unique_lock lock(callback_mutex_);
  callback_ = std::move(shared);
}

void SessionGate::log_session_rejection(const protocol::Uuid& session_id,
                                        const hub::OutboxSender& outbox,
                                        std::string_view reason) {
  KLOG_INFO(kTarget, fmt::format("rejecting session: {}", reason),
            {"session_id", session_id.to_string()}, {"origin", kServer});
  (void)outbox.send(protocol::to_server::SessionReject{session_id, std::string(reason)});
}

void SessionGate::admit_session_with_pin(hub::OutboxSender outbox,
                                         protocol::to_streamer::SessionRequest request) {
  const protocol::Uuid id = request.session_id;
  // 1. The requested app.
  std::vector<protocol::AppInfo> offered;
  {
    std::shared_lock lock(published_mutex_);
    offered = offered_;
  }
  if (services_.resolve_app && !services_.resolve_app(request.app, offered)) {
    log_session_rejection(id, outbox, kAppNotFound);
    return;
  }
  // 2. The gate lock, to the end.
  std::lock_guard lock(mutex_);
  // 3. The stored PIN; one that cannot be read admits nobody.
  std::optional<PinVerifier> verifier;
  try {
    verifier = load_pin_verifier(*state_);
  } catch (const std::exception& e) {
    const auto* chained = dynamic_cast<const Error*>(&e);
    KLOG_ERROR(kTarget, fmt::format("this PC's PIN cannot be read, so nobody gets in: {}",
                                    chained ? chained->joined() : std::string(e.what())));
    log_session_rejection(id, outbox, kPinUnreadable);
    return;
  }
  if (!verifier) {
    start_admitted_session_locked(std::move(outbox), request, std::nullopt, false);
    return;
  }
  // 4. One PIN entry at a time.
  if (pin_wait_) {
    log_session_rejection(id, outbox, kAnotherDevice);
    return;
  }
  // 5. A running session is never taken over.
  if (running_ && running_->session.join && !running_->session.finished()) {
    log_session_rejection(id, outbox, kBusy);
    return;
  }
  // 6.
  (void)outbox.send(protocol::to_server::SessionAccept{id});
  // 7. A viewer whose last requests sent no PIN is refused at once.
  if (refused_.refuses(request.viewer, platform::clock().steady_now())) {
    KLOG_INFO(kTarget, "refusing at once: its last requests sent no PIN",
              {"session_id", id.to_string()}, {"origin", kServer}, {"viewer", request.viewer});
    (void)outbox.send(protocol::to_server::EndSession{id, std::string(kPinRequired)});
    return;
  }
  // 8. The wrong-PIN lock.
  const LockRemaining lock_left = pin_lock_remaining(*state_, pin_now());
  if (lock_left.locked) {
    const auto secs = static_cast<uint64_t>(lock_left.seconds_left);
    KLOG_INFO(kTarget, "refusing a PIN: too many wrong ones", {"session_id", id.to_string()},
              {"origin", kServer}, {"retry_after_secs", secs});
    hub::append_audit_event(state_->folder, "pc_pin_locked_out", request.viewer,
                            fmt::format("{} retry_after_secs={}", id.to_string(), secs));
    (void)outbox.send(
        protocol::to_server::Signal{id, protocol::SignalPayload{protocol::signal_payload::PinResult{secs}}});
    (void)outbox.send(protocol::to_server::EndSession{id, std::string(kPinLocked)});
    return;
  }
  // 9. Wait for the PIN.
  KLOG_INFO(kTarget, "waiting for the PIN", {"session_id", id.to_string()}, {"origin", kServer},
            {"viewer", request.viewer});
  std::function<void()> abort;
  if (services_.start_pin_timer)
    abort = services_.start_pin_timer(weak_from_this(), id);
  pin_wait_.emplace(PinWait{std::nullopt, std::move(request), std::move(*verifier),
                            AwaitingFirst{}, std::move(outbox), std::move(abort)});
}

void SessionGate::start_admitted_session_locked(
    hub::OutboxSender outbox, const protocol::to_streamer::SessionRequest& request,
    std::optional<SessionKeys> keys, bool already_accepted) {
  const protocol::Uuid id = request.session_id;
  if (running_ && !running_->session.finished()) {
    KLOG_INFO(kTarget, fmt::format("rejecting session: {}", kBusy), {"session_id", id.to_string()},
              {"origin", kServer});
    if (already_accepted)
      (void)outbox.send(protocol::to_server::EndSession{id, std::string(kBusy)});
    else
      (void)outbox.send(protocol::to_server::SessionReject{id, std::string(kBusy)});
    return;
  }
  if (!already_accepted)
    (void)outbox.send(protocol::to_server::SessionAccept{id});
  const std::string viewer_text = gate_viewer_text(request);
  const std::string_view in_use = services_.lang == core::UiLang::Korean ? "사용 중" : "In use";
  if (services_.status_in_use)
    services_.status_in_use(id, fmt::format("{}: {}", in_use, viewer_text), viewer_text);
  if (auto old = take_running_locked()) {
    // Its task has finished: the end command goes into a closed channel and is dropped.
    (void)old->session.end(true);
    previous_session_ = std::move(old->session.join);
  }
  std::shared_ptr<void> previous = std::move(previous_session_);
  previous_session_.reset();
  GateSession session =
      services_.spawner->spawn_gate_session(outbox, request, std::move(keys), std::move(previous));
  running_.emplace(RunningSession{request.viewer, std::move(session), std::move(outbox)});
}

std::optional<SessionGate::PinWait> SessionGate::take_wait_locked() {
  std::optional<PinWait> wait;
  wait.swap(pin_wait_);
  if (wait && wait->abort_timer)
    wait->abort_timer();
  return wait;
}

std::optional<SessionGate::RunningSession> SessionGate::take_running_locked() {
  std::optional<RunningSession> run;
  run.swap(running_);
  return run;
}

void SessionGate::report_wrong_pin_locked(const PinWait& wait) {
  if (!wait.wrong)
    return;
  const WrongPinRecorded& w = *wait.wrong;
  const std::string until = w.locked ? std::to_string(w.until) : std::string("-");
  hub::append_audit_event(state_->folder, "pc_pin_failed", wait.request.viewer,
                          fmt::format("{} path=server count={} locked_until={}",
                                      wait.request.session_id.to_string(), w.failures, until));
  if (!w.locked && w.failures < 3)
    return;
  const WrongPinNotice notice{w.locked ? std::optional<int64_t>(w.until) : std::nullopt,
                              w.failures};
  {
    std::lock_guard lock(notices_mutex_);
    notices_.push_back(notice);
    while (notices_.size() > kMaxNotices)
      notices_.pop_front();
  }
  notices_changed_.notify_all();
  std::shared_ptr<const std::function<void(const WrongPinNotice&)>> callback;
  {
    std::shared_lock lock(callback_mutex_);
    callback = callback_;
  }
  (*callback)(notice);
}

void SessionGate::report_pin_not_proven_locked(std::string_view reason) {
  auto wait = take_wait_locked();
  if (!wait)
    return;
  const protocol::Uuid id = wait->request.session_id;
  KLOG_INFO(kTarget, fmt::format("the PIN was not proven: {}", reason),
            {"session_id", id.to_string()}, {"origin", kServer});
  report_wrong_pin_locked(*wait);
  (void)wait->outbox.send(protocol::to_server::EndSession{id, std::string(reason)});
}

void SessionGate::pin_gate_require_proof(const protocol::Uuid& session_id) {
  std::lock_guard lock(mutex_);
  if (!pin_wait_ || pin_wait_->request.session_id != session_id)
    return;
  if (!pin_wait_->wrong) {
    refused_.add(pin_wait_->request.viewer, platform::clock().steady_now());
    report_pin_not_proven_locked(kPinRequired);
  } else {
    report_pin_not_proven_locked(kPinWrong);
  }
}

bool SessionGate::note_pin_message(const protocol::Uuid& session_id) {
  std::lock_guard lock(mutex_);
  if (!pin_wait_ || pin_wait_->request.session_id != session_id)
    return false;
  if (!pin_wait_->wrong)
    pin_wait_->wrong = record_wrong_pin(*state_, pin_now());
  return true;
}

bool SessionGate::handle_pin_signal(const protocol::Uuid& session_id,
                                    protocol::SignalPayload payload) {
  namespace sp = protocol::signal_payload;
  std::lock_guard lock(mutex_);
  if (pin_wait_ && pin_wait_->request.session_id == session_id) {
    waiting_signal_locked(std::move(payload));
    return true;
  }
  if (running_ && running_->session.session_id == session_id) {
    if (auto* chosen = std::get_if<sp::WindowChosen>(&payload)) {
      if (services_.window_chosen)
        services_.window_chosen(session_id, std::move(chosen->id));
      return true;
    }
    const bool pin_message =
        std::holds_alternative<sp::PinA>(payload) || std::holds_alternative<sp::PinCredA>(payload);
    if (pin_message && !pin_info()) {
      KLOG_INFO(kTarget, "a PIN for a PC without one; ending the session",
                {"id", session_id.to_string()});
      auto run = take_running_locked();
      (void)run->outbox.send(protocol::to_server::EndSession{session_id, std::string(kPinOff)});
      (void)run->session.end(true);
      previous_session_ = std::move(run->session.join);
      return true;
    }
    if (running_->session.signal)
      (void)running_->session.signal(std::move(payload));  // dropped when its channel is closed
    return true;
  }
  KLOG_DEBUG(kTarget, "signal for unknown session", {"id", session_id.to_string()},
             {"origin", kServer});
  return false;
}

PinContext SessionGate::pin_context(const PinWait& wait) const {
  return PinContext{wait.request.session_id, wait.request.app, wait.verifier.salt};
}

void SessionGate::waiting_signal_locked(protocol::SignalPayload payload) {
  namespace sp = protocol::signal_payload;
  PinWait& wait = *pin_wait_;
  const std::string id = wait.request.session_id.to_string();
  if (std::holds_alternative<sp::Ice>(payload) ||
      std::holds_alternative<sp::IceRestartRequest>(payload)) {
    KLOG_DEBUG(kTarget, "ignoring signalling before the PIN is proven", {"session_id", id});
    return;
  }
  const bool first = std::holds_alternative<AwaitingFirst>(wait.phase);
  if (const auto* a = std::get_if<sp::PinA>(&payload); a && first) {
    pin_answer_locked(*a);
    return;
  }
  if (const auto* c = std::get_if<sp::PinCredA>(&payload); c && first) {
    credential_answer_locked(*c);
    return;
  }
  if (const auto* c = std::get_if<sp::PinConfirm>(&payload);
      c && std::holds_alternative<AwaitingPinConfirm>(wait.phase)) {
    pin_confirmation_locked(*c);
    return;
  }
  if (const auto* c = std::get_if<sp::PinCredConfirm>(&payload);
      c && std::holds_alternative<AwaitingCredentialConfirm>(wait.phase)) {
    credential_confirmation_locked(*c);
    return;
  }
  KLOG_INFO(kTarget,
            fmt::format("a PIN exchange out of turn: {}", protocol::debug_signal_payload(payload)),
            {"session_id", id});
  report_pin_not_proven_locked(kPinWrong);
}

void SessionGate::pin_answer_locked(const protocol::signal_payload::PinA& message) {
  PinWait& wait = *pin_wait_;
  // Counted before anything is decoded: only a proof takes it back.
  wait.wrong = record_wrong_pin(*state_, pin_now());
  const auto pa = protocol::base64_decode(message.msg);
  if (!pa || message.v != 1) {
    report_pin_not_proven_locked(kPinWrong);
    return;
  }
  const Identities ids = exchange_identities(wait.request.viewer, streamer_id_);
  auto exchange = answer_pin_share(wait.verifier.w, ids, pin_context(wait), *pa, random_);
  if (!exchange) {
    report_pin_not_proven_locked(kPinWrong);
    return;
  }
  protocol::signal_payload::PinB answer{protocol::base64_encode(exchange->pb()),
                                        protocol::base64_encode(exchange->cb())};
  (void)wait.outbox.send(protocol::to_server::Signal{wait.request.session_id,
                                                     protocol::SignalPayload{std::move(answer)}});
  wait.phase = AwaitingPinConfirm{std::move(*exchange)};
}

void SessionGate::pin_confirmation_locked(const protocol::signal_payload::PinConfirm& message) {
  PinWait& wait = *pin_wait_;
  std::optional<ExchangeB> exchange(
      std::move(std::get<AwaitingPinConfirm>(wait.phase).exchange));
  wait.phase = AwaitingFirst{};
  const auto ca = protocol::base64_decode(message.confirm);
  if (!ca) {
    exchange.reset();
    report_pin_not_proven_locked(kPinWrong);
    return;
  }
  auto keys = exchange_finish_b(std::move(*exchange), *ca);
  exchange.reset();
  if (!keys) {
    report_pin_not_proven_locked(kPinWrong);
    return;
  }
  const std::string id = wait.request.session_id.to_string();
  clear_wrong_pins(*state_);
  refused_.forget(wait.request.viewer);
  KLOG_INFO(kTarget, "the PIN is proven", {"session_id", id}, {"origin", kServer});
  hub::append_audit_event(state_->folder, "pc_pin_ok", wait.request.viewer,
                          fmt::format("{} path=server", id));
  if (message.remember)
    handle_remember_request(wait, *keys, *message.remember);
  admit_after_proof(std::move(*keys));
}

void SessionGate::credential_answer_locked(const protocol::signal_payload::PinCredA& message) {
  PinWait& wait = *pin_wait_;
  wait.wrong = record_wrong_pin(*state_, pin_now());
  const auto phone_id = protocol::base64_decode(message.id);
  const auto nonce = protocol::base64_decode(message.nonce);
  if (!phone_id || !nonce || message.v != 1) {
    report_pin_not_proven_locked(kPinForgotten);
    return;
  }
  const std::string id = wait.request.session_id.to_string();
  PhoneCheck check = check_remembered_phone(state_->phones, *phone_id, wait.request.viewer,
                                            protocol::base64_encode(wait.verifier.salt),
                                            pin_now());
  if (const auto* refusal = std::get_if<PhoneRefusal>(&check)) {
    const std::string_view text = phone_refusal_text(*refusal);
    KLOG_INFO(kTarget, fmt::format("a remembered phone's credential is not taken: {}", text),
              {"session_id", id}, {"viewer", wait.request.viewer});
    hub::append_audit_event(state_->folder, "pc_phone_refused", wait.request.viewer,
                            fmt::format("{} {}", id, text));
    report_pin_not_proven_locked(kPinForgotten);
    return;
  }
  const Identities ids = exchange_identities(wait.request.viewer, streamer_id_);
  auto answer = answer_phone_credential(std::get<CredentialKey>(check), ids, pin_context(wait),
                                        *phone_id, *nonce, random_);
  if (!answer) {
    report_pin_not_proven_locked(kPinForgotten);
    return;
  }
  protocol::signal_payload::PinCredB reply{protocol::base64_encode(answer->pc_nonce),
                                           protocol::base64_encode(answer->cb)};
  (void)wait.outbox.send(protocol::to_server::Signal{wait.request.session_id,
                                                     protocol::SignalPayload{std::move(reply)}});
  wait.phase = AwaitingCredentialConfirm{*phone_id, std::move(*answer)};
}

void SessionGate::credential_confirmation_locked(
    const protocol::signal_payload::PinCredConfirm& message) {
  PinWait& wait = *pin_wait_;
  auto& phase = std::get<AwaitingCredentialConfirm>(wait.phase);
  const std::vector<uint8_t> phone_id = std::move(phase.phone_id);
  std::optional<CredentialAnswer> answer(std::move(phase.answer));
  wait.phase = AwaitingFirst{};
  const std::string id = wait.request.session_id.to_string();
  std::optional<SessionKeys> keys;
  if (const auto ca = protocol::base64_decode(message.confirm)) {
    auto checked = check_phone_confirmation(std::move(*answer), *ca);
    if (checked && note_phone_use(state_->phones, phone_id, pin_now()))
      keys = std::move(*checked);
  }
  answer.reset();
  if (!keys) {
    KLOG_INFO(kTarget, "a remembered phone's proof did not hold", {"session_id", id},
              {"viewer", wait.request.viewer});
    hub::append_audit_event(state_->folder, "pc_phone_refused", wait.request.viewer,
                            fmt::format("{} proof", id));
    report_pin_not_proven_locked(kPinForgotten);
    return;
  }
  clear_wrong_pins(*state_);
  refused_.forget(wait.request.viewer);
  const std::string label = remembered_phone_label(state_->phones, phone_id).value_or("");
  KLOG_INFO(kTarget, "a remembered phone is proven", {"session_id", id}, {"origin", kServer},
            {"label", label});
  hub::append_audit_event(state_->folder, "pc_phone_ok", wait.request.viewer,
                          fmt::format("{} label={}", id, label));
  admit_after_proof(std::move(*keys));
}

void SessionGate::handle_remember_request(PinWait& wait, const SessionKeys& keys,
                                          std::string_view remember) {
  const std::string id = wait.request.session_id.to_string();
  std::optional<std::string> label;
  if (const auto sealed = protocol::base64_decode(remember)) {
    if (auto opened = open_remember_request(keys, *sealed))
      label = std::move(*opened);
  }
  if (!label) {
    KLOG_WARN(kTarget, "a request to remember the phone that does not open; not remembered",
              {"session_id", id});
    return;
  }
  std::optional<Credential> credential;
  try {
    credential = remember_phone(state_->phones, wait.request.viewer, *label,
                                protocol::base64_encode(wait.verifier.salt), pin_now());
  } catch (const Error& e) {
    KLOG_WARN(kTarget, fmt::format("could not remember the phone: {}", e.joined()),
              {"session_id", id});
    return;
  } catch (const std::exception& e) {
    KLOG_WARN(kTarget, fmt::format("could not remember the phone: {}", e.what()),
              {"session_id", id});
    return;
  }
  const auto grant = seal_remember_grant(keys, *credential);
  credential->secret.wipe();
  if (!grant)
    return;
  KLOG_INFO(kTarget, "a phone is remembered: it is not asked for the PIN again",
            {"session_id", id}, {"viewer", wait.request.viewer}, {"label", *label});
  hub::append_audit_event(state_->folder, "pc_phone_remembered", wait.request.viewer,
                          fmt::format("{} label={}", id, *label));
  (void)wait.outbox.send(protocol::to_server::Signal{
      wait.request.session_id,
      protocol::SignalPayload{protocol::signal_payload::PinRemembered{protocol::base64_encode(*grant)}}});
}

void SessionGate::admit_after_proof(SessionKeys keys) {
  auto wait = take_wait_locked();  // its timer aborted; its secrets wiped as it goes
  if (!wait)
    return;
  start_admitted_session_locked(std::move(wait->outbox), wait->request, std::move(keys), true);
}

void SessionGate::end_pin_wait_by_server(const protocol::Uuid& session_id,
                                         const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (pin_wait_ && pin_wait_->request.session_id == session_id) {
    auto wait = take_wait_locked();
    KLOG_INFO(kTarget, fmt::format("ended while waiting for its PIN: {}", reason),
              {"id", session_id.to_string()}, {"origin", kServer});
    report_wrong_pin_locked(*wait);
    return;
  }
  if (running_ && running_->session.session_id == session_id) {
    KLOG_INFO(kTarget, fmt::format("session ended by server: {}", reason),
              {"id", session_id.to_string()});
    auto run = take_running_locked();
    (void)run->session.end(reason != "viewer left");
    previous_session_ = std::move(run->session.join);
  }
}

void SessionGate::end_pin_wait_on_disconnect() {
  std::lock_guard lock(mutex_);
  if (auto wait = take_wait_locked()) {
    KLOG_INFO(kTarget, "its connection is gone while it waited for its PIN",
              {"id", wait->request.session_id.to_string()}, {"origin", kServer});
    report_wrong_pin_locked(*wait);
  }
  if (auto run = take_running_locked()) {
    KLOG_INFO(kTarget, "its connection is gone; ending the session",
              {"id", run->session.session_id.to_string()}, {"origin", kServer});
    (void)run->session.end(true);
    previous_session_ = std::move(run->session.join);
  }
}

bool SessionGate::end_pin_wait_at_pc(std::string_view from) {
  std::lock_guard lock(mutex_);
  bool ended = false;
  if (auto wait = take_wait_locked()) {
    const protocol::Uuid id = wait->request.session_id;
    KLOG_INFO(kTarget, "a session waiting for its PIN ended at the PC", {"id", id.to_string()},
              {"from", from});
    // A wrong PIN entered before the end is audited like on every other end.
    report_wrong_pin_locked(*wait);
    (void)wait->outbox.send(protocol::to_server::EndSession{id, std::string(kEndedAtPc)});
    ended = true;
  }
  if (auto run = take_running_locked()) {
    const protocol::Uuid id = run->session.session_id;
    KLOG_INFO(kTarget,
              "session ended at the PC by the person there: the phone is told, and the PC is put "
              "back as when the viewer leaves",
              {"id", id.to_string()}, {"from", from});
    (void)run->outbox.send(protocol::to_server::EndSession{id, std::string(kEndedAtPc)});
    (void)run->session.end(false);
    previous_session_ = std::move(run->session.join);
    ended = true;
  }
  if (!ended)
    KLOG_INFO(kTarget, "ending the session at the PC: there is none", {"from", from});
  return ended;
}

bool SessionGate::end_sessions_on_pin_change() {
  std::lock_guard lock(mutex_);
  std::optional<PinInfo> now = read_pin_info(*state_);
  if (same_pin_info(now, pin_info()))
    return false;
  KLOG_INFO(kTarget, "this PC's PIN changed; its sessions end", {"pin", now.has_value()});
  if (auto wait = take_wait_locked()) {
    (void)wait->outbox.send(
        protocol::to_server::EndSession{wait->request.session_id, std::string(kPinChanged)});
  }
  if (auto run = take_running_locked()) {
    (void)run->outbox.send(
        protocol::to_server::EndSession{run->session.session_id, std::string(kPinChanged)});
    (void)run->session.end(true);
    previous_session_ = std::move(run->session.join);
  }
  publish_pin_info(std::move(now));
  return true;
}

}  // namespace kestrovan::pin
