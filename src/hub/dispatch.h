// The dispatch of one hub message to the part of the program that acts on it. Runs inside the
// connection's task and returns at once; long work runs elsewhere and answers through the outbox.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/agent_target.h"
#include "hub/hub_outbox.h"
#include "hub/hub_shared.h"
#include "protocol/hub_messages.h"

namespace kestrovan::hub {

// The warning line for the hub's `error` message: "server error: " and the message cut to its
// first 1,000 characters (whole UTF-8 characters), with " … ({n} bytes)" when it was longer.
// Control characters (U+0000 to U+001F, U+007F) are written \n, \r, \t or \xXX, and so is a
// byte that starts no well-formed character, so the hub cannot start a line of its own.
std::string server_error_line(std::string_view message);

// Never fails: every failure is logged. `server` is the config's server text (for updates).
void hub_dispatch_message(protocol::ServerToStreamer message,
                          const std::shared_ptr<HubShared>& shared,
                          const OutboxSender& outbox,
                          const std::string& server);

// Queues an app_icon for every registered app whose icon the hub lacks (blocking; run off the
// connection's task).
void upload_app_icons(const std::vector<protocol::RegisteredApp>& apps,
                      HubOwners& owners,
                      const OutboxSender& outbox);

// Waits 20 s, then, while the shared state still exists, refuses the session's viewer unless its
// PIN has been proven. Started by the PIN gate for a request that must prove its PIN; once
// `aborted` returns true (the wait ended another way) it stops without asking.
boost::asio::awaitable<void> pin_proof_deadline(std::weak_ptr<HubShared> shared,
                                                protocol::Uuid session_id,
                                                std::function<bool()> aborted = {});

}  // namespace kestrovan::hub
