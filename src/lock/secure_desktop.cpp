#include "lock/secure_desktop.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "core/process_snapshot.h"
#include "lock/lock_checks.h"
#include "lock/lock_refusal.h"
#include "platform/desktop.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "protocol/lock_input.h"

namespace kestrovan::lock {
namespace {

using namespace std::chrono_literals;

constexpr auto kClientPollStep = 20ms;

// A failure of start_lock_view_client carried to its one report: the stage and the error.
struct StageFailure {
  std::string_view stage;
  LockError error;
};

template <class T>
Result<T, StageFailure> at_stage(std::string_view stage, LockResult<T> r) {
  if (!r)
    return Err{StageFailure{stage, std::move(r.error())}};
  if constexpr (std::is_void_v<T>)
    return Ok{};
  else
    return std::move(*r);
}

uint32_t self_pid() {
  return platform::processes().self();
}

// This agent's session: "not an interactive session" for 0 and the invalid id.
LockResult<uint32_t> own_session() {
  return require_interactive_session(self_pid());
}

// The agent's session is still `session` and the console's.
LockResult<void> same_console_session(uint32_t session) {
  auto own = own_session();
  if (!own)
    return Err{std::move(own.error())};
  if (*own != session)
    return lock_fail(kAgentSessionChanged);
  if (platform::sessions().console_session() != session)
    return lock_fail(kActiveConsoleChanged);
  return {};
}

LockResult<void> confirm_lock(uint32_t session) {
  auto& clock = platform::clock();
  const auto deadline = clock.steady_now() + kLockConfirmWait;
  for (;;) {
    if (clock.steady_now() >= deadline)
      return lock_fail(kLockNotConfirmed);
    if (auto same = same_console_session(session); !same)
      return same;
    if (auto uac = uac_prompt_present(session); !uac)
      return uac;
    auto locked = session_lock_state(session);
    if (!locked)
      return Err{std::move(locked.error())};
    // A confirmation that comes after the deadline does not count.
    const auto now = clock.steady_now();
    if (now >= deadline)
      return lock_fail(kLockNotConfirmed);
    if (*locked)
      return {};
    clock.sleep_for(std::min<platform::SteadyTime::duration>(deadline - now, kClientPollStep));
  }
}

void log_unconfirmed_lock() {
  const auto [desktop, front] = foreground_and_input_desktop_names();
  const std::string desktop_text = desktop.value_or("unreadable");
  const std::string front_text = front.value_or("none");
  constexpr const char* kUnconfirmed = "what Windows said when the lock was not confirmed";
  auto own = platform::sessions().session_of(self_pid());
  if (!own) {
    KLOG_INFO(kSecureDesktopTarget, kUnconfirmed, {"desktop", desktop_text}, {"front", front_text},
              {"wts", "no session"});
    return;
  }
  auto locked = session_lock_state(*own);
  const char* wts = !locked ? "unreadable" : *locked ? "locked" : "unlocked";
  const bool console_is_ours = platform::sessions().console_session() == *own;
  const bool uac_present = !uac_prompt_present(*own);
  KLOG_INFO(kSecureDesktopTarget, kUnconfirmed, {"desktop", desktop_text}, {"front", front_text},
            {"wts", wts}, {"console_is_ours", console_is_ours}, {"uac_present", uac_present});
}

void name_secure_desktop_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
}

// Writes every byte of `bytes` on a data pipe end.
LockResult<void> write_input_pipe_whole(int pipe, std::span<const uint8_t> bytes) {
  auto& pipes = platform::pipes();
  while (!bytes.empty()) {
    auto n = pipes.write_handle(pipe, bytes);
    if (!n)
      return lock_fail(n.error());
    if (*n == 0)
      return lock_fail(kShortLockPipeWrite);
    bytes = bytes.subspan(*n);
  }
  return {};
}

// The read of one call, before a broken pipe is looked at again and a failure reported.
LockResult<LockFrameRead> read_frames_once(LockFrameReader& reader,
                                           std::chrono::milliseconds wait) {
  const uint32_t session = reader.lease->session;
  const LockFrameRead ended{LockFrameRead::Kind::LockEnded, {}};
  auto unlocked = lock_view_session_check(session);
  if (!unlocked)
    return Err{std::move(unlocked.error())};
  if (*unlocked)
    return ended;
  auto& clock = platform::clock();
  const auto deadline = clock.steady_now() + std::min(wait, kLockFrameReadCap);
  unlocked = lock_view_session_check(session);
  if (!unlocked)
    return Err{std::move(unlocked.error())};
  auto& pipes = platform::pipes();
  auto& buffer = reader.buffer;
  for (;;) {
    if (*unlocked)
      return ended;
    auto available = pipes.handle_available(reader.frame_pipe.get());
    if (!available)
      return lock_fail(available.error());
    if (*available > 0) {
      auto needed = lock_frame_bytes_needed(buffer);
      if (!needed)
        return Err{std::move(needed.error())};
      const size_t held = buffer.size();
      const size_t want = std::min(*needed, *available);
      buffer.resize(held + want);
      auto got = pipes.read_handle(reader.frame_pipe.get(), std::span(buffer).subspan(held, want));
      if (!got) {
        buffer.resize(held);
        return lock_fail(got.error());
      }
      buffer.resize(held + *got);
      if (*got == 0)
        return lock_fail(kLockFramePipeClosed);
      if (auto checked = lock_frame_bytes_needed(buffer); !checked)
        return Err{std::move(checked.error())};
      else if (*checked == 0) {
        auto still = lock_view_session_check(session);
        if (!still)
          return Err{std::move(still.error())};
        if (*still)
          return ended;
        auto whole = take_whole_lock_frame(buffer);
        if (!whole)
          return Err{std::move(whole.error())};
        return LockFrameRead{LockFrameRead::Kind::Frame, std::move(**whole)};
      }
      continue;  // what is there is read before the deadline is looked at
    }
    const auto now = clock.steady_now();
    if (now >= deadline)
      return LockFrameRead{};
    clock.sleep_for(std::min<platform::SteadyTime::duration>(deadline - now, kClientPollStep));
    unlocked = lock_view_session_check(session);
    if (!unlocked)
      return Err{std::move(unlocked.error())};
  }
}

bool point_on_picture(float x, float y) {
  return std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

// The encoded input as a wiped-on-release message.
LockResult<std::vector<uint8_t>> encoded_message(const protocol::ViewerInput& input) {
  auto encoded = protocol::encode_viewer_input(input);
  if (!encoded)
    return lock_fail(encoded.error());
  const std::string_view text = encoded->text();
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The length of the longest prefix of `text` no longer than `limit` that ends between UTF-8
// characters.
size_t char_boundary_at_most(std::string_view text, size_t limit) {
  size_t at = std::min(limit, text.size());
  while (at > 0 && at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80)
    --at;
  return at;
}

// A text input as messages of at most 4096 bytes each, cut between characters.
LockResult<std::vector<std::vector<uint8_t>>> text_messages(std::string_view text) {
  std::vector<std::vector<uint8_t>> out;
  auto fail = [&](LockError e) -> LockResult<std::vector<std::vector<uint8_t>>> {
    for (auto& m : out)
      wipe_lock_pixels(m);
    return Err{std::move(e)};
  };
  do {
    // {"type":"text","text":""} takes 25 of the 4096 bytes.
    size_t take = char_boundary_at_most(text, protocol::kLockInputMaxBytes - 25);
    for (;;) {
      if (take == 0 && !text.empty())
        return fail(LockError::text(kInvalidLockProtocol));
      auto part = encoded_message(
          protocol::ViewerInput{protocol::viewer_input::Text{std::string(text.substr(0, take))}});
      if (part) {
        out.push_back(std::move(*part));
        break;
      }
      // Escapes made it too long: try a shorter part.
      take = char_boundary_at_most(text, take / 2);
    }
    text.remove_prefix(take);
  } while (!text.empty());
  return out;
}

void wipe_held_bytes(std::vector<uint8_t>& buffer) {
  const size_t capacity = buffer.capacity();
  buffer.resize(capacity);
  wipe_lock_pixels(buffer);  // zeroes and frees
}

}  // namespace

LockLease::LockLease(DisplayRequirementGuard display,
                     LockPipe client_pipe,
                     std::unique_ptr<platform::Child> service_process,
                     uint32_t session)
    : display(std::move(display)),
      client_pipe(std::move(client_pipe)),
      service_process(std::move(service_process)),
      session(session) {}

LockLease::~LockLease() {
  client_pipe.reset();
  service_process.reset();
  display.release();
}

LockInputQueueState::~LockInputQueueState() {
  for (auto& message : queue)
    wipe_lock_pixels(message);
}

LockInputQueueSender& LockInputQueueSender::operator=(LockInputQueueSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void LockInputQueueSender::drop() {
  if (!state_)
    return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  state_->changed.notify_all();
  state_.reset();
}

Result<void, std::vector<uint8_t>> LockInputQueueSender::try_send(std::vector<uint8_t> message) {
  std::vector<std::vector<uint8_t>> one;
  one.push_back(std::move(message));
  auto sent = try_send_all(std::move(one));
  if (!sent)
    return Err{std::move(std::move(sent).take_error().front())};
  return {};
}

Result<void, std::vector<std::vector<uint8_t>>> LockInputQueueSender::try_send_all(
    std::vector<std::vector<uint8_t>> messages) {
  if (!state_)
    return Err{std::move(messages)};
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver || state_->queue.size() + messages.size() > state_->capacity)
      return Err{std::move(messages)};
    for (auto& m : messages)
      state_->queue.push_back(std::move(m));
  }
  state_->changed.notify_all();
  return {};
}

LockInputQueueReceiver::~LockInputQueueReceiver() {
  if (!state_)
    return;
  std::deque<std::vector<uint8_t>> left;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
    left.swap(state_->queue);
  }
  for (auto& message : left)
    wipe_lock_pixels(message);
}

std::optional<std::vector<uint8_t>> LockInputQueueReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty())
    return std::nullopt;
  auto message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

std::pair<LockInputQueueSender, LockInputQueueReceiver> lock_input_queue(size_t capacity) {
  auto state = std::make_shared<LockInputQueueState>(capacity);
  return {LockInputQueueSender(state), LockInputQueueReceiver(state)};
}

LockServiceUnavailable lock_startup_failure(std::string_view stage, const Error& error) {
  report_lock_refusal(stage, error);
  return {LockServiceUnavailable::Kind::Refused, std::string(kRefusedAfterPipe)};
}

Result<LockViewClient, LockServiceUnavailable> start_lock_view_client() {
  using Kind = LockServiceUnavailable::Kind;
  const uint32_t self = self_pid();
  auto elevated = token_is_elevated(self);
  if (!elevated || !*elevated) {
    KLOG_WARN(kSecureDesktopTarget, "lock screen unavailable: Agent is not elevated",
              {"stage", "client_elevation"});
    return Err{LockServiceUnavailable{Kind::NotMachineWide, {}}};
  }
  if (auto service = query_lock_service_pid(); !service) {
    report_lock_refusal("client_service_lookup", service.error());
    return Err{LockServiceUnavailable{Kind::NoService, {}}};
  }

  // Stages 2 to 6: before the pipe.
  uint32_t session = 0;
  auto prepared = [&]() -> Result<DisplayRequirementGuard, StageFailure> {
    if (auto ok = at_stage("installed_image", check_installed_agent_peer(self)); !ok)
      return Err{std::move(ok.error())};
    auto own = at_stage("interactive_session", own_session());
    if (!own)
      return Err{std::move(own.error())};
    session = *own;
    if (auto ok = at_stage("authoritative_lock_confirmation", confirm_lock(session)); !ok)
      return Err{std::move(ok.error())};
    if (auto ok = at_stage("locked_context", require_session_locked(session)); !ok)
      return Err{std::move(ok.error())};
    return at_stage("display_and_cover", lock_display_and_cover(session));
  }();
  if (!prepared) {
    report_lock_refusal(prepared.error().stage, prepared.error().error);
    if (prepared.error().stage == std::string_view("authoritative_lock_confirmation"))
      log_unconfirmed_lock();
    return Err{LockServiceUnavailable{Kind::Refused, std::string(kRefusedBeforePipe)}};
  }
  DisplayRequirementGuard display = std::move(*prepared);

  auto pipe = open_lock_pipe(kClientPipeName, kAgentOpenWait);
  if (!pipe) {
    report_lock_refusal("client_broker_connect", pipe.error());
    display.release();
    const bool busy = lock_error_is(pipe.error(), platform::win::kPipeBusy);
    return Err{LockServiceUnavailable{busy ? Kind::Busy : Kind::NoService, {}}};
  }

  // Stages 8 to 12: after the pipe. Whatever is held closes on the way out.
  auto started = [&]() -> Result<LockViewClient, StageFailure> {
    auto revalidated = [&]() -> LockResult<void> {
      if (auto ok = check_installed_agent_peer(self); !ok)
        return ok;
      auto own = require_interactive_session(self);
      if (!own)
        return Err{std::move(own.error())};
      if (*own != session)
        return lock_fail(kAgentSessionChanged);
      return require_session_locked(session);
    }();
    if (!revalidated)
      return Err{StageFailure{"client_revalidate", std::move(revalidated.error())}};
    auto service = at_stage("client_server_identity", check_pipe_server_is_service(**pipe));
    if (!service)
      return Err{std::move(service.error())};
    const auto hello = lock_hello();
    if (auto ok = at_stage("client_hello", write_lock_pipe(**pipe, hello)); !ok)
      return Err{std::move(ok.error())};
    auto ends = at_stage("client_receive_handles", read_lock_handles(**pipe));
    if (!ends)
      return Err{std::move(ends.error())};
    if (auto ok = at_stage("client_startup_guard", require_session_locked(session)); !ok)
      return Err{std::move(ok.error())};  // the received ends close with `ends`
    auto lease = std::make_shared<LockLease>(std::move(display), std::move(*pipe),
                                             std::move(*service), session);
    auto [sender, receiver] = lock_input_queue(kLockInputQueueEntries);
    try {
      std::thread([receiver = std::move(receiver), input = std::move(ends->input)]() mutable {
        name_secure_desktop_thread("secure-input");
        secure_input_writer_thread(std::move(receiver), std::move(input));
      }).detach();
    } catch (const std::system_error& e) {
      return Err{StageFailure{"client_startup_guard", LockError::text(e.what())}};
    }
    LockViewClient client{LockFrameReader{{}, lease, std::move(ends->frame)},
                          LockInputSender{std::move(sender), lease}};
    return client;
  }();
  if (!started) {
    // Closed before the refusal is returned: the pipe, the service's handle, the display.
    pipe->reset();
    display.release();
    return Err{lock_startup_failure(started.error().stage, started.error().error)};
  }
  return std::move(*started);
}

LockResult<bool> lock_view_precheck() {
  const uint32_t self = self_pid();
  auto elevated = token_is_elevated(self);
  if (!elevated)
    return Err{std::move(elevated.error())};
  if (!*elevated)
    return lock_fail(kAgentNotElevated);
  if (auto ok = check_installed_agent_peer(self); !ok)
    return Err{std::move(ok.error())};
  auto session = own_session();
  if (!session)
    return Err{std::move(session.error())};
  auto locked = session_lock_state(*session);
  if (!locked)
    return Err{std::move(locked.error())};
  if (!*locked)
    return false;
  auto winlogon = input_desktop_is_winlogon();
  if (!winlogon)
    return Err{std::move(winlogon.error())};
  if (*winlogon)
    return true;
  if (auto sent = prepare_lock_cover(*session); !sent)
    return Err{std::move(sent.error())};
  return true;
}

LockResult<bool> lock_view_session_check(uint32_t session) {
  if (auto same = same_console_session(session); !same)
    return Err{std::move(same.error())};
  if (auto uac = uac_prompt_present(session); !uac)
    return Err{std::move(uac.error())};
  auto locked = session_lock_state(session);
  if (!locked)
    return Err{std::move(locked.error())};
  return !*locked;
}

LockResult<LockFrameRead> read_lock_frames(LockFrameReader& reader,
                                           std::chrono::milliseconds wait) {
  auto read = read_frames_once(reader, wait);
  if (!read && lock_error_is(read.error(), platform::win::kBrokenPipe)) {
    // The helper's end goes when the PC is unlocked: that is the lock's end, not a failure.
    auto unlocked = lock_view_session_check(reader.lease->session);
    if (!unlocked)
      read = Err{std::move(unlocked.error())};
    else if (*unlocked)
      read = LockFrameRead{LockFrameRead::Kind::LockEnded, {}};
  }
  if (!read) {
    report_lock_refusal("client_frame_read", read.error());
    return read;
  }
  if (read->kind == LockFrameRead::Kind::LockEnded)
    wipe_held_bytes(reader.buffer);
  return read;
}

LockResult<size_t> lock_frame_bytes_needed(const std::vector<uint8_t>& buffer) {
  if (buffer.size() < kLockFrameHeaderBytes)
    return kLockFrameHeaderBytes - buffer.size();
  auto info = parse_lock_frame_header(
      std::span<const uint8_t, kLockFrameHeaderBytes>(buffer.data(), kLockFrameHeaderBytes));
  if (!info)
    return Err{std::move(info.error())};
  const size_t whole = kLockFrameHeaderBytes + info->byte_length;
  if (buffer.size() > whole)
    return lock_fail(kInvalidLockProtocol);
  return whole - buffer.size();
}

LockResult<std::optional<LockFrame>> take_whole_lock_frame(std::vector<uint8_t>& buffer) {
  auto needed = lock_frame_bytes_needed(buffer);
  if (!needed)
    return Err{std::move(needed.error())};
  if (*needed != 0 || buffer.size() < kLockFrameHeaderBytes)
    return std::optional<LockFrame>();
  auto info = parse_lock_frame_header(
      std::span<const uint8_t, kLockFrameHeaderBytes>(buffer.data(), kLockFrameHeaderBytes));
  LockFrame frame;
  frame.pixels = strip_lock_frame_header(buffer);
  frame.width = info->width;
  frame.height = info->height;
  frame.rotation = info->rotation;
  buffer.clear();
  return std::optional<LockFrame>(std::move(frame));
}

std::vector<uint8_t> strip_lock_frame_header(std::vector<uint8_t>& buffer) {
  if (buffer.size() <= kLockFrameHeaderBytes)
    return {};
  std::vector<uint8_t> payload(buffer.begin() + kLockFrameHeaderBytes, buffer.end());
  buffer.resize(kLockFrameHeaderBytes);
  return payload;
}

std::pair<std::optional<std::string>, std::optional<std::string>>
foreground_and_input_desktop_names() {
  std::optional<std::string> desktop_name_text;
  if (auto desktop = platform::sessions().open_input_desktop(platform::win::kDesktopReadObjects)) {
    if (auto units = (*desktop)->name_units()) {
      std::u16string_view name(*units);
      name = name.substr(0, std::min<size_t>(name.size(), 64));
      name = name.substr(0, std::min(name.size(), name.find(u'\0')));
      desktop_name_text = utf16_to_utf8_lossy(name);
    }
  }
  std::optional<std::string> front;
  auto& desktop = platform::desktop();
  if (const auto window = desktop.foreground(); window != 0)
    if (const auto facts = desktop.facts(window))
      front = core::process_exe_name(facts->pid);
  return {std::move(desktop_name_text), std::move(front)};
}

void secure_input_writer_thread(LockInputQueueReceiver receiver, platform::OwnedHandle input_pipe) {
  for (;;) {
    auto message = receiver.receive();
    if (!message)
      break;
    const std::string_view bytes(reinterpret_cast<const char*>(message->data()), message->size());
    auto written = write_lock_message(
        [&](std::span<const uint8_t> part) {
          return write_input_pipe_whole(input_pipe.get(), part);
        },
        bytes);
    wipe_lock_pixels(*message);
    if (!written) {
      report_lock_refusal("client_input_write", written.error());
      break;
    }
  }
  // The receiver goes first, so that senders find the channel gone; then the pipe closes.
  { LockInputQueueReceiver gone = std::move(receiver); }
  input_pipe.reset();
}

LockResult<void> send_lock_input(LockInputSender& sender, const protocol::ViewerInput& input) {
  namespace vi = protocol::viewer_input;
  const uint32_t session = sender.lease ? sender.lease->session : 0;
  auto locked = session_lock_state(session);
  if (!locked)
    return Err{std::move(locked.error())};
  if (!*locked)
    return lock_fail(kSessionNotLocked);
  if (auto uac = uac_prompt_present(session); !uac)
    return uac;
  std::vector<std::vector<uint8_t>> messages;
  if (const auto* text = std::get_if<vi::Text>(&input)) {
    auto parts = text_messages(text->text);
    if (!parts)
      return Err{std::move(parts.error())};
    messages = std::move(*parts);
  } else {
    std::optional<std::pair<float, float>> point;
    if (const auto* m = std::get_if<vi::MouseMove>(&input))
      point = {m->x, m->y};
    else if (const auto* b = std::get_if<vi::MouseButton>(&input))
      point = {b->x, b->y};
    else if (const auto* w = std::get_if<vi::Wheel>(&input))
      point = {w->x, w->y};
    else if (!std::holds_alternative<vi::Key>(input))
      return {};  // clipboard, viewport and keyframe requests mean nothing to the lock screen
    if (point && !point_on_picture(point->first, point->second))
      return lock_fail(kInvalidInputPoint);
    auto message = encoded_message(input);
    if (!message)
      return Err{std::move(message.error())};
    messages.push_back(std::move(*message));
  }
  auto queued = sender.queue.try_send_all(std::move(messages));
  if (!queued) {
    auto left = std::move(queued).take_error();
    for (auto& m : left)
      wipe_lock_pixels(m);
    return lock_fail(kSecureInputUnavailable);
  }
  return {};
}

void close_lock_view_handle(std::optional<LockFrameReader>& slot) {
  if (!slot)
    return;
  slot->lease.reset();
  slot->frame_pipe.reset();
  wipe_held_bytes(slot->buffer);
  slot.reset();
}

}  // namespace kestrovan::lock
