// What the network paths ask of a session's peer connection: to take new ICE servers, as the relay
// over TCP does when it moves the connection onto bridges.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/hub_messages.h"

namespace kestrovan::session {

class IceServersTarget {
 public:
  virtual ~IceServersTarget() = default;
  // New ICE servers for the connection, relay-only or all candidate types.
  virtual boost::asio::awaitable<void> set_ice_servers(std::vector<protocol::IceServer> servers,
                                                       bool relay_only) = 0;
};

}  // namespace kestrovan::session
