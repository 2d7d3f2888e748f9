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

}  // namespace

asio::awaitable<ConnectionEnd> hub_connection(std::shared_ptr<HubSocket> socket,
                                              const protocol::to_server::About& about,
                                              state::StreamerConfig& config,
                                              const std::filesystem::path& config_path,
                                              std::shared_ptr<HubShared> shared) {
  platform::Clock& clock = *shared->clock;
  auto link = std::make_shared<Link>(co_await asio::this_coro::executor);
  auto outbox = std::make_shared<OutboxQueue>();
  const OutboxSender sender(outbox);

  // 1-2. The about message first, with the PIN as it is now.
  auto [pin, pin_seen] = shared->pin_info.get();
  protocol::to_server::About first = about;
  first.pin = pin;
  (void)sender.send(std::move(first));

  EndGuard guard{link, socket, shared, outbox};
  outbox->set_listener(link->waker(kOutbox));
  goodbye_request_notifier().attach(link->waker(kGoodbye));
  // 3. What was queued while no connection was live goes out in the first turns.
  shared->pin_failures_changed.attach(link->waker(kPinFailures));
  shared->window_votes_changed.attach(link->waker(kWindowVotes));
  shared->stats_changed.attach(link->waker(kStats));
  link->set_ready(kPinFailures);
  link->set_ready(kWindowVotes);
  link->set_ready(kOutbox);
  guard.pin_sub = shared->pin_info.subscribe(link->waker(kPinInfo));
  // 4. The streamable apps count as not yet seen.
  uint64_t apps_seen = UINT64_MAX;
  guard.apps_sub = shared->streamable_apps.subscribe(link->waker(kApps));
  link->set_ready(kApps);
  // 5.
  link->last_frame = clock.steady_now();
  std::optional<bool> takes_stats;
  goodbye_set_link_up(true);

  socket->on_control([link, &clock] { link->last_frame = clock.steady_now(); });
  asio::co_spawn(link->executor, read_frames(link, socket, clock), asio::detached);
  asio::co_spawn(link->executor, watch_silence(link, clock), asio::detached);

  for (;;) {
    const unsigned start = static_cast<unsigned>(turn_rng()() % kWaitCount);
    std::optional<Wait> chosen;
    for (unsigned i = 0; i < kWaitCount && !chosen; ++i) {
      const auto w = static_cast<Wait>((start + i) % kWaitCount);
      if (link->ready[w])
        chosen = w;
    }
    if (!chosen) {
      link->wake_timer.expires_at(asio::steady_timer::time_point::max());
      error_code ec;
      co_await link->wake_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      continue;
    }
    link->ready[*chosen] = false;

    switch (*chosen) {
      case kGoodbye: {
        const auto reason = goodbye_reason();
        if (!reason)
          break;
        std::string why = *reason;
        const bool sent = co_await socket->close(kCloseNormal, std::move(why));
        KLOG_INFO(kAgentTarget, "said goodbye to the server", {"why", *reason}, {"sent", sent});
        goodbye_said();
        co_return ConnectionEnd::Closed;
      }
      case kPinInfo: {
        if (shared->pin_info.version() == pin_seen)
          break;
        // What is queued goes out before the close.
        for (auto& message : outbox->take_all()) {
          std::string text = encode_message(message);
          bool sent = true;
          try {
            co_await socket->write_text(std::move(text));
          } catch (const boost::system::system_error&) {
            sent = false;
          }
          if (!sent)
            break;
        }
        std::string why = "pin changed";
        (void)co_await socket->close(kCloseNormal, std::move(why));
        co_return ConnectionEnd::PinChanged;
      }
      case kPinFailures: {
        std::deque<PinFailure> failures;
        {
          std::lock_guard lock(shared->pin_failures_mutex);
          failures.swap(shared->pin_failures);
        }
        for (const auto& f : failures) {
          if (!sender.send(protocol::to_server::PinFailed{f.count, f.locked_until})) {
            throw Error("the hub outbox is closed");
          }
        }
        break;
      }
      case kSilence:
        if (clock.steady_now() >= link->last_frame + kSilenceLimit) {
          throw Error("nothing from the server for 75s; the connection is gone");
        }
        asio::co_spawn(link->executor, watch_silence(link, clock), asio::detached);
        break;
      case kFrame: {
        if (link->frames.empty()) {
          if (link->read_error)
            throw Error(*link->read_error);
          break;
        }
        HubSocket::Frame frame = std::move(link->frames.front());
        link->frames.pop_front();
        link->reader_timer.cancel();
        if (!link->frames.empty() || link->read_error)
          link->ready[kFrame] = true;
        if (frame.kind == HubSocket::Frame::Kind::Closed)
          co_return ConnectionEnd::Closed;
        if (frame.kind == HubSocket::Frame::Kind::Binary)
          break;  // content unused
        auto parsed = protocol::de_server_to_streamer(frame.data);
        if (!parsed) {
          KLOG_WARN(kAgentTarget, "unrecognized server message: " + parsed.error().message);
          break;
        }
        protocol::ServerToStreamer message = std::move(parsed).value();
        if (auto* token = std::get_if<protocol::to_streamer::NewToken>(&message)) {
          try {
            std::function<state::StreamerConfig()> save =
                [path = config_path, id = config.streamer_id, t = std::move(token->token)] {
                  return state::save_new_token(path, id, t);
                };
            config = co_await runtime::run_blocking(std::move(save));
            KLOG_INFO(kAgentTarget, "the server gave this PC a new token; saved");
            if (!sender.send(protocol::to_server::TokenSaved{}))
              throw Error("the hub outbox is closed");
          } catch (const Error& e) {
            KLOG_WARN(kAgentTarget,
                      "could not keep the server's new token (the old one stays): " + e.joined());
          } catch (const std::exception& e) {
            KLOG_WARN(kAgentTarget,
                      std::string("could not keep the server's new token (the old one stays): ") +
                          e.what());
          }
          break;
        }
        if (auto* managed = std::get_if<protocol::to_streamer::Managed>(&message)) {
          takes_stats = managed->config.session_stats;
          link->ready[kStats] = true;
          const bool suspended = managed->config.suspended;
          hub_dispatch_message(std::move(message), shared, sender, config.server);
          if (suspended) {
            std::string why = "suspended";
            (void)co_await socket->close(kCloseNormal, std::move(why));
            co_return ConnectionEnd::Suspended;
          }
          break;
        }
        hub_dispatch_message(std::move(message), shared, sender, config.server);
        break;
      }
      case kOutbox:
        for (auto& message : outbox->take_all())
          co_await send(*socket, message);
        break;
      case kWindowVotes:
        for (auto& vote : shared->take_window_votes()) {
          if (!sender.send(std::move(vote)))
            throw Error("the hub outbox is closed");
        }
        break;
      case kStats: {
        if (!takes_stats)
          break;
        auto records = shared->owners->take_session_stats();
        if (*takes_stats) {
          for (auto& stats : records) {
            if (!sender.send(protocol::to_server::SessionStats{std::move(stats)})) {
              throw Error("the hub outbox is closed");
            }
          }
        } else if (!records.empty()) {
          KLOG_DEBUG(kAgentTarget, "the server does not take session statistics",
                     {"dropped", records.size()});
        }
        break;
      }
      case kApps: {
        auto [apps, version] = shared->streamable_apps.get();
        if (version == apps_seen)
          break;
        apps_seen = version;
        KLOG_DEBUG(kAgentTarget, fmt::format("{} streamable apps", apps.size()));
        if (!sender.send(protocol::to_server::Apps{std::move(apps)}))
          throw Error("the hub outbox is closed");
        break;
      }
      case kWaitCount:
        break;
    }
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
