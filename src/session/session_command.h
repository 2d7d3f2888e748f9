// The command channel of one viewer session: what the hub side (the dispatcher and the PIN gate)
// sends into a running session, and the join handle the next session of the PC waits on.
//
// The channel is unbounded, with any number of senders and one receiver. Dropping the last sender
// closes it; the receiver still gets what was queued, then sees the end. Any thread may send; the
// receiver waits as a coroutine on its own executor and is woken by a post, never polled.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/clock.h"
#include "protocol/hub_messages.h"

namespace kestrovan::session {

// One signalling payload of the viewer for this session.
struct SessionSignal {
  protocol::SignalPayload payload;
};
// The session is to end; `may_return` says whether the viewer may come back (what the session
// opened may then be kept open for the reconnect wait).
struct SessionEnd {
  bool may_return = true;
};
using SessionCommand = std::variant<SessionSignal, SessionEnd>;

struct CommandChannel;
CommandChannel session_command_channel();

namespace detail {
struct CommandQueue;
struct CommandSenders;
}  // namespace detail

// A sending end; cheap to copy. A default-made sender fails every send.
class SessionCommandSender {
 public:
  SessionCommandSender() = default;
  // False when the session no longer receives (it has finished).
  bool send(SessionCommand command) const;

 private:
  friend CommandChannel session_command_channel();
  std::shared_ptr<detail::CommandSenders> senders_;
};

// The one receiving end, owned by the session task.
class SessionCommandReceiver {
 public:
  SessionCommandReceiver() = default;
  SessionCommandReceiver(SessionCommandReceiver&&) noexcept = default;
  SessionCommandReceiver& operator=(SessionCommandReceiver&&) noexcept = default;
  ~SessionCommandReceiver();

  // The oldest command, or none once every sender is gone and the queue is empty. Cancellable:
  // a command is taken only when this returns it.
  boost::asio::awaitable<std::optional<SessionCommand>> recv();
  // The oldest command without waiting; none when there is none now.
  std::optional<SessionCommand> try_recv();
  // Closes for good: later sends fail. Queued commands are dropped.
  void close();

 private:
  friend CommandChannel session_command_channel();
  std::shared_ptr<detail::CommandQueue> queue_;
};

struct CommandChannel {
  SessionCommandSender sender;
  SessionCommandReceiver receiver;
};
CommandChannel session_command_channel();

// Waits for an End: returns its may-return flag, true when the channel closed. Signals that come
// meanwhile are dropped ("ignoring signalling before the offer").
boost::asio::awaitable<bool> wait_for_end(SessionCommandReceiver& commands,
                                          const protocol::Uuid& session_id);

// The join handle of a session task: done once the task has returned (or ended abnormally).
class SessionJoin {
 public:
  SessionJoin();
  bool finished() const;
  void mark_finished();
  // Waits on `clock` until the task finished or `limit` passed; true when it finished.
  boost::asio::awaitable<bool> wait(platform::Clock& clock, std::chrono::nanoseconds limit) const;

 private:
  struct State {
    mutable std::mutex mutex;
    bool done = false;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestrovan::session
