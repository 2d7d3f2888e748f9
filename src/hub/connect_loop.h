// The hub connect loop: keeps the PC connected to the hub for the life of the run mode. It builds
// the WebSocket address, opens the connection with a 15 s limit on the handshake, runs the live
// connection, and after every failure or end waits (with back-off and jitter, on the platform
// clock) before it tries again. It recognises the hub's refusals (HTTP 429 and 401, certificate
// problems) and an account suspension, and honours goodbyes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub/hub_shared.h"
#include "protocol/hub_messages.h"
#include "state/streamer_config.h"

namespace kestrovan::hub {

// Runs until the goodbye reason is "quit". Throws Error when it fails at its start (bad server
// address, TLS set-up, the about preparation) or when the token is refused and no status
// listener (tray) is registered. Must run on a strand.
boost::asio::awaitable<void> hub_connect_loop(state::StreamerConfig config,
                                              std::filesystem::path config_path,
                                              std::shared_ptr<HubShared> shared);

// The randomised wait for a back-off delay `d`: uniformly in [d/2, 3d/2).
std::chrono::nanoseconds hub_reconnect_jitter(std::chrono::nanoseconds d);
// The first wait after a live connection ended: uniformly in [1 s, 10 s).
std::chrono::nanoseconds hub_reconnect_soon();
// KESTROVAN_TEST_SUSPENDED_RETRY_SECS as an unsigned decimal ("+" allowed), else 3600.
uint64_t suspended_retry_secs();
uint64_t suspended_retry_secs_from(const char* value);
// The next back-off: double, at most 30 s.
std::chrono::nanoseconds backoff_doubled(std::chrono::nanoseconds backoff);

// The refusal's effects on the status board and its log line; returns the message.
std::string hub_token_refused(HubStatus& status, const std::optional<std::string>& error_text);

// The about message, computed once per process: the marked version, the program file's hash,
// and whether this copy can update itself (the per-user or the whole-PC install; at the
// protected run level only the whole-PC one). Blocking (reads the program file).
protocol::to_server::About about_facts();

}  // namespace kestrovan::hub
