// One live WebSocket connection to the hub, from the handshake until it ends: the about message
// first, then one loop that reads the hub's frames, sends what the program queues on the
// connection's outbox, keeps the 75 s silence deadline (pings count) and reacts to goodbyes, PIN
// changes, PIN failures, window votes, session statistics and the streamable-apps list.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "hub/hub_shared.h"
#include "hub/hub_socket.h"
#include "protocol/hub_messages.h"
#include "state/streamer_config.h"

namespace kestrovan::hub {

// How a connection ended normally.
enum class ConnectionEnd { Closed, PinChanged, Suspended };

// Runs the connection on the caller's executor, which must be a strand. Throws Error for the
// errors that end it (silence, read, send and serialisation errors). `config` is replaced when
// the hub's new token has been saved to `config_path`.
boost::asio::awaitable<ConnectionEnd> hub_connection(std::shared_ptr<HubSocket> socket,
                                                     const protocol::to_server::About& about,
                                                     state::StreamerConfig& config,
                                                     const std::filesystem::path& config_path,
                                                     std::shared_ptr<HubShared> shared);

// The run mode's companion tasks. Both never end by themselves.
// Every 2 s (and at once when the registered apps or the apps manager changed) lists the
// streamable apps and publishes them when they differ.
boost::asio::awaitable<void> open_windows_watch(std::shared_ptr<HubShared> shared);
// Every 2 s rereads the PIN store (ending sessions and publishing a changed PinInfo).
boost::asio::awaitable<void> pin_change_poll(std::shared_ptr<HubShared> shared);

}  // namespace kestrovan::hub
