#include "hub/connection.h"

#include <array>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/log.h"
#include "hub/dispatch.h"
#include "hub/goodbye.h"
#include "platform/services.h"
#include "runtime/blocking.h"
#include "runtime/clock_wait.h"

namespace kestrovan::hub {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Any frame from the hub, pings included, restarts it; the hub pings every 30 s.
constexpr std::chrono::seconds kSilenceLimit{75};
constexpr uint16_t kCloseNormal = 1000;

// The nine waits of one turn, in the order a turn may start trying them.
enum Wait : unsigned {
  kGoodbye,
  kPinInfo,
  kPinFailures,
  kSilence,
  kFrame,
  kOutbox,
  kWindowVotes,
  kStats,
  kApps,
  kWaitCount
};

// What the connection's coroutines share. Lives on the connection's strand; other threads reach
// it only through wake(), which posts.
struct Link : std::enable_shared_from_this<Link> {
  explicit Link(asio::any_io_executor ex) : executor(ex), wake_timer(ex), reader_timer(ex) {}

  asio::any_io_executor executor;
  asio::steady_timer wake_timer;    // the loop waits on it; cancel() wakes it
  asio::steady_timer reader_timer;  // the reader waits on it until its frame was taken
  std::array<bool, kWaitCount> ready{};
  std::deque<HubSocket::Frame> frames;
  std::optional<std::string> read_error;
  bool reader_done = false;
  bool ended = false;
  platform::SteadyTime last_frame;

  void set_ready(Wait w) {
    ready[w] = true;
    wake_timer.cancel();
  }
  // From any thread.
  std::function<void()> waker(Wait w) {
    return [weak = weak_from_this(), ex = executor, w] {
      asio::post(ex, [weak, w] {
        if (auto self = weak.lock(); self && !self->ended)
          self->set_ready(w);
      });
    };
  }
};

asio::awaitable<void> read_frames(std::shared_ptr<Link> link,
                                  std::shared_ptr<HubSocket> socket,
                                  platform::Clock& clock) {
  for (;;) {
    HubSocket::Frame frame;
    try {
      frame = co_await socket->read();
    } catch (const boost::system::system_error& e) {
      if (!link->ended) {
        link->read_error = e.code().message();
        link->set_ready(kFrame);
      }
      break;
    }
    if (link->ended)
      break;
    link->last_frame = clock.steady_now();
    const bool closed = frame.kind == HubSocket::Frame::Kind::Closed;
    link->frames.push_back(std::move(frame));
    link->set_ready(kFrame);
    if (closed)
      break;
    // One frame at a time: wait until the loop took it.
    while (!link->frames.empty() && !link->ended) {
      link->reader_timer.expires_at(asio::steady_timer::time_point::max());
      error_code ec;
      co_await link->reader_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (link->ended)
      break;
  }
  link->reader_done = true;
}

asio::awaitable<void> watch_silence(std::shared_ptr<Link> link, platform::Clock& clock) {
  while (!link->ended) {
    const auto deadline = link->last_frame + kSilenceLimit;
    std::function<bool()> ended = [link] { return link->ended; };
    const bool reached = co_await runtime::sleep_until(clock, deadline, std::move(ended));
    if (link->ended)
      break;
    if (reached && clock.steady_now() >= link->last_frame + kSilenceLimit) {
      link->set_ready(kSilence);
      break;
    }
  }
}

std::string encode_message(const protocol::StreamerToServer& message) {
  try {
    return protocol::encode_streamer_to_server(message);
  } catch (const std::exception& e) {
    throw Error(e.what()).with_context("writing a message to the server");
  }
}

asio::awaitable<void> send(HubSocket& socket, const protocol::StreamerToServer& message) {
  std::string text = encode_message(message);
  try {
    co_await socket.write_text(std::move(text));
  } catch (const boost::system::system_error& e) {
    throw Error(e.code().message()).with_context("sending to server");
  }
}

std::mt19937_64& turn_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Ends the connection's ties on every way out.
struct EndGuard {
  std::shared_ptr<Link> link;
  std::shared_ptr<HubSocket> socket;
  std::shared_ptr<HubShared> shared;
  std::shared_ptr<OutboxQueue> outbox;
  uint64_t pin_sub = 0, apps_sub = 0;

  ~EndGuard() {
    goodbye_set_link_up(false);
    if (goodbye_reason())
      goodbye_said();
    goodbye_request_notifier().detach();
    shared->pin_failures_changed.detach();
    shared->window_votes_changed.detach();
    shared->stats_changed.detach();
    shared->pin_info.unsubscribe(pin_sub);
    shared->streamable_apps.unsubscribe(apps_sub);
    outbox->close();
    link->ended = true;
    link->wake_timer.cancel();
    link->reader_timer.cancel();
    socket->shutdown();
    try {
      shared->owners->end_pin_wait_on_disconnect();
      shared->owners->update_offer_forget();
    } catch (const std::exception& e) {
      KLOG_WARN(kAgentTarget, std::string("ending the connection: ") + e.what());
    }
  }
};

// What the turns of one connection share, in the connection's coroutine frame.
struct ConnectionTurns {
  std::shared_ptr<HubSocket> socket;
  std::shared_ptr<Link> link;
  std::shared_ptr<OutboxQueue> outbox;
  OutboxSender sender;
  std::shared_ptr<HubShared> shared;
  state::StreamerConfig& config;
  const std::filesystem::path& config_path;
  platform::Clock& clock;
  uint64_t pin_seen = 0;
  uint64_t apps_seen = UINT64_MAX;  // the streamable apps count as not yet seen
  std::optional<bool> takes_stats;
};

// The about message first, with the PIN as it is now.
void send_about(ConnectionTurns& turns, const protocol::to_server::About& about) {
  auto [pin, pin_seen] = turns.shared->pin_info.get();
  protocol::to_server::About first = about;
  first.pin = pin;
  turns.pin_seen = pin_seen;
  (void)turns.sender.send(std::move(first));
}

// The waits' wakers, and the readers of the socket. What was queued while no connection was live
// goes out in the first turns.
void attach_wakers(ConnectionTurns& turns, EndGuard& guard) {
  Link& link = *turns.link;
  HubShared& shared = *turns.shared;
  turns.outbox->set_listener(link.waker(kOutbox));
  goodbye_request_notifier().attach(link.waker(kGoodbye));
  shared.pin_failures_changed.attach(link.waker(kPinFailures));
  shared.window_votes_changed.attach(link.waker(kWindowVotes));
  shared.stats_changed.attach(link.waker(kStats));
  link.set_ready(kPinFailures);
  link.set_ready(kWindowVotes);
  link.set_ready(kOutbox);
  guard.pin_sub = shared.pin_info.subscribe(link.waker(kPinInfo));
  guard.apps_sub = shared.streamable_apps.subscribe(link.waker(kApps));
  link.set_ready(kApps);
  link.last_frame = turns.clock.steady_now();
  goodbye_set_link_up(true);

  platform::Clock& clock = turns.clock;
  turns.socket->on_control([link = turns.link, &clock] { link->last_frame = clock.steady_now(); });
  asio::co_spawn(link.executor, read_frames(turns.link, turns.socket, clock), asio::detached);
  asio::co_spawn(link.executor, watch_silence(turns.link, clock), asio::detached);
}

// The next ready wait, tried from a random start so that no wait starves the others.
asio::awaitable<Wait> next_ready_wait(Link& link) {
  for (;;) {
    const unsigned start = static_cast<unsigned>(turn_rng()() % kWaitCount);
    for (unsigned i = 0; i < kWaitCount; ++i) {
      const auto w = static_cast<Wait>((start + i) % kWaitCount);
      if (link.ready[w]) {
        link.ready[w] = false;
        co_return w;
      }
    }
    link.wake_timer.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await link.wake_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

using TurnEnd = std::optional<ConnectionEnd>;  // nothing: the connection goes on

asio::awaitable<TurnEnd> say_goodbye(ConnectionTurns& turns) {
  const auto reason = goodbye_reason();
  if (!reason)
    co_return std::nullopt;
  std::string why = *reason;
  const bool sent = co_await turns.socket->close(kCloseNormal, std::move(why));
  KLOG_INFO(kAgentTarget, "said goodbye to the server", {"why", *reason}, {"sent", sent});
  goodbye_said();
  co_return ConnectionEnd::Closed;
}

// A changed PIN ends the connection, so that the next one tells the server.
asio::awaitable<TurnEnd> close_on_pin_change(ConnectionTurns& turns) {
  if (turns.shared->pin_info.version() == turns.pin_seen)
    co_return std::nullopt;
  // What is queued goes out before the close.
  for (auto& message : turns.outbox->take_all()) {
    std::string text = encode_message(message);
    bool sent = true;
    try {
      co_await turns.socket->write_text(std::move(text));
    } catch (const boost::system::system_error&) {
      sent = false;
    }
    if (!sent)
      break;
  }
  std::string why = "pin changed";
  (void)co_await turns.socket->close(kCloseNormal, std::move(why));
  co_return ConnectionEnd::PinChanged;
}

void send_pin_failures(ConnectionTurns& turns) {
  std::deque<PinFailure> failures;
  {
    std::lock_guard lock(turns.shared->pin_failures_mutex);
    failures.swap(turns.shared->pin_failures);
  }
  for (const auto& f : failures) {
    if (!turns.sender.send(protocol::to_server::PinFailed{f.count, f.locked_until})) {
      throw Error("the hub outbox is closed");
    }
  }
}

void check_silence(ConnectionTurns& turns) {
  if (turns.clock.steady_now() >= turns.link->last_frame + kSilenceLimit) {
    throw Error("nothing from the server for 75s; the connection is gone");
  }
  asio::co_spawn(turns.link->executor, watch_silence(turns.link, turns.clock), asio::detached);
}

// The server's new token replaces the old in the pairing file; a failure keeps the old one.
asio::awaitable<void> keep_new_token(ConnectionTurns& turns, std::string token) {
  try {
    std::function<state::StreamerConfig()> save =
        [path = turns.config_path, id = turns.config.streamer_id, t = std::move(token)] {
          return state::save_new_token(path, id, t);
        };
    turns.config = co_await runtime::run_blocking(std::move(save));
    KLOG_INFO(kAgentTarget, "the server gave this PC a new token; saved");
    if (!turns.sender.send(protocol::to_server::TokenSaved{}))
      throw Error("the hub outbox is closed");
  } catch (const Error& e) {
    KLOG_WARN(kAgentTarget,
              "could not keep the server's new token (the old one stays): " + e.joined());
  } catch (const std::exception& e) {
    KLOG_WARN(
        kAgentTarget,
        std::string("could not keep the server's new token (the old one stays): ") + e.what());
  }
}

// A message of the server: the token is kept here, the managed settings say whether statistics
// are taken and whether this PC is suspended, and everything goes to the dispatch.
asio::awaitable<TurnEnd> handle_server_message(ConnectionTurns& turns,
                                               protocol::ServerToStreamer message) {
  if (auto* token = std::get_if<protocol::to_streamer::NewToken>(&message)) {
    co_await keep_new_token(turns, std::move(token->token));
    co_return std::nullopt;
  }
  if (auto* managed = std::get_if<protocol::to_streamer::Managed>(&message)) {
    turns.takes_stats = managed->config.session_stats;
    turns.link->ready[kStats] = true;
    const bool suspended = managed->config.suspended;
    hub_dispatch_message(std::move(message), turns.shared, turns.sender, turns.config.server);
    if (suspended) {
      std::string why = "suspended";
      (void)co_await turns.socket->close(kCloseNormal, std::move(why));
      co_return ConnectionEnd::Suspended;
    }
    co_return std::nullopt;
  }
  hub_dispatch_message(std::move(message), turns.shared, turns.sender, turns.config.server);
  co_return std::nullopt;
}

// The frame the reader left, one at a time.
asio::awaitable<TurnEnd> take_frame(ConnectionTurns& turns) {
  Link& link = *turns.link;
  if (link.frames.empty()) {
    if (link.read_error)
      throw Error(*link.read_error);
    co_return std::nullopt;
  }
  HubSocket::Frame frame = std::move(link.frames.front());
  link.frames.pop_front();
  link.reader_timer.cancel();
  if (!link.frames.empty() || link.read_error)
    link.ready[kFrame] = true;
  if (frame.kind == HubSocket::Frame::Kind::Closed)
    co_return ConnectionEnd::Closed;
  if (frame.kind == HubSocket::Frame::Kind::Binary)
    co_return std::nullopt;  // content unused
  auto parsed = protocol::de_server_to_streamer(frame.data);
  if (!parsed) {
    KLOG_WARN(kAgentTarget, "unrecognized server message: " + parsed.error().message);
    co_return std::nullopt;
  }
  co_return co_await handle_server_message(turns, std::move(parsed).value());
}

void send_window_votes(ConnectionTurns& turns) {
  for (auto& vote : turns.shared->take_window_votes()) {
    if (!turns.sender.send(std::move(vote)))
      throw Error("the hub outbox is closed");
  }
}

void send_session_stats(ConnectionTurns& turns) {
  if (!turns.takes_stats)
    return;
  auto records = turns.shared->owners->take_session_stats();
  if (*turns.takes_stats) {
    for (auto& stats : records) {
      if (!turns.sender.send(protocol::to_server::SessionStats{std::move(stats)})) {
        throw Error("the hub outbox is closed");
      }
    }
  } else if (!records.empty()) {
    KLOG_DEBUG(kAgentTarget, "the server does not take session statistics",
               {"dropped", records.size()});
  }
}

void send_streamable_apps(ConnectionTurns& turns) {
  auto [apps, version] = turns.shared->streamable_apps.get();
  if (version == turns.apps_seen)
    return;
  turns.apps_seen = version;
  KLOG_DEBUG(kAgentTarget, fmt::format("{} streamable apps", apps.size()));
  if (!turns.sender.send(protocol::to_server::Apps{std::move(apps)}))
    throw Error("the hub outbox is closed");
}

// One turn: what the wait that was ready asks for.
asio::awaitable<TurnEnd> take_turn(ConnectionTurns& turns, Wait wait) {
  switch (wait) {
    case kGoodbye:
      co_return co_await say_goodbye(turns);
    case kPinInfo:
      co_return co_await close_on_pin_change(turns);
    case kPinFailures:
      send_pin_failures(turns);
      break;
    case kSilence:
      check_silence(turns);
      break;
    case kFrame:
      co_return co_await take_frame(turns);
    case kOutbox:
      for (auto& message : turns.outbox->take_all())
        co_await send(*turns.socket, message);
      break;
    case kWindowVotes:
      send_window_votes(turns);
      break;
    case kStats:
      send_session_stats(turns);
      break;
    case kApps:
      send_streamable_apps(turns);
      break;
    case kWaitCount:
      break;
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<ConnectionEnd> hub_connection(std::shared_ptr<HubSocket> socket,
                                              const protocol::to_server::About& about,
                                              state::StreamerConfig& config,
                                              const std::filesystem::path& config_path,
                                              std::shared_ptr<HubShared> shared) {
  auto link = std::make_shared<Link>(co_await asio::this_coro::executor);
  auto outbox = std::make_shared<OutboxQueue>();
  ConnectionTurns turns{socket, link,   outbox,      OutboxSender(outbox),
                        shared, config, config_path, *shared->clock};
  send_about(turns, about);
  EndGuard guard{link, socket, shared, outbox};
  attach_wakers(turns, guard);
  for (;;) {
    const Wait wait = co_await next_ready_wait(*link);
    if (const TurnEnd end = co_await take_turn(turns, wait))
      co_return *end;
  }
}

asio::awaitable<void> open_windows_watch(std::shared_ptr<HubShared> shared) {
  platform::Clock& clock = *shared->clock;
  const auto link = std::make_shared<Link>(co_await asio::this_coro::executor);
  shared->open_windows_changed.attach(link->waker(kApps));
  struct Detach {
    std::shared_ptr<HubShared> shared;
    ~Detach() { shared->open_windows_changed.detach(); }
  } detach{shared};
  auto next = clock.steady_now();
  for (;;) {
    std::function<bool()> woken = [link] { return link->ready[kApps]; };
    co_await runtime::sleep_until(clock, next, std::move(woken));
    link->ready[kApps] = false;
    next = clock.steady_now() + std::chrono::seconds(2);
    try {
      std::function<std::vector<protocol::AppInfo>()> list = [owners = shared->owners] {
        return owners->list_streamable_apps();
      };
      auto apps = co_await runtime::run_blocking(std::move(list));
      shared->streamable_apps.set_if_changed(std::move(apps));
    } catch (const std::exception& e) {
      KLOG_WARN(kAgentTarget, std::string("listing the open windows failed: ") + e.what());
    }
  }
}

asio::awaitable<void> pin_change_poll(std::shared_ptr<HubShared> shared) {
  platform::Clock& clock = *shared->clock;
  for (;;) {
    try {
      std::function<void()> reread = [owners = shared->owners] {
        owners->end_sessions_on_pin_change();
      };
      co_await runtime::run_blocking(std::move(reread));
    } catch (const std::exception& e) {
      KLOG_WARN(kAgentTarget, std::string("rereading the PIN failed: ") + e.what());
    }
    co_await runtime::sleep_for(clock, std::chrono::seconds(2));
  }
}

}  // namespace kestrovan::hub
