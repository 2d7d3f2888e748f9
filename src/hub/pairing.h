// Pairing by code: the PC asks the hub for a pairing code, shows it, and polls until someone
// signed in to the web console has entered it; the person at the PC confirms the account that
// claims the PC, and a PC that lands on an account nobody here agreed to takes itself off again
// (DELETE api/streamers/self with the new token). Returns the new pairing details; the caller
// saves them.
//
// Blocking: runs on the calling thread (never inside an asynchronous task); every wait goes
// through `PairingOptions::wait`, by default the platform clock, and stops early when the stop
// token is requested (PairingCancelled). Every request has a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "state/streamer_config.h"

namespace kestrovan::hub {

// Asked whether the PC may join `owner`'s account, within `limit`; may block. An exception
// thrown by it counts as no.
using PairingAsker = std::function<bool(const std::string& owner, std::chrono::nanoseconds limit)>;

struct PairingOptions {
  // Waits `delay`; false when the wait was cut short by a stop. Empty: the platform clock.
  std::function<bool(std::chrono::nanoseconds delay)> wait;
  std::stop_token stop;
  // The time limit of the start and poll requests; the hub answers them at once.
  std::chrono::milliseconds request_time_limit{30'000};
};

// Thrown when the stop token ended the flow.
class PairingCancelled : public Error {
 public:
  PairingCancelled() : Error("pairing was cancelled") {}
};

// The whole flow. Throws Error for a final failure (a server address that does not parse, a
// certificate problem, a 4xx refusal other than 429).
state::StreamerConfig pairing_over_http(std::string_view server,
                                        const std::string& name,
                                        const PairingAsker& asker,
                                        PairingOptions options = {});

// Runs the asker (an exception counts as no) and logs its answer.
bool ask_connect_to_account(const std::string& owner,
                            std::chrono::nanoseconds limit,
                            const PairingAsker& asker);

// Agrees at once and logs "connecting to {}'s account: confirmed by starting `{}`".
PairingAsker automatic_confirmer(std::string reason);

// The waits after retried failures: 1, 2, 4, 8, 16, then 30 seconds.
class PairingRetryDelay {
 public:
  // Logs the error with the delay to wait now, and doubles the stored delay (at most 30 s).
  std::chrono::seconds next(const Error& error);
  void reset() { delay_ = std::chrono::seconds(1); }

 private:
  std::chrono::seconds delay_{1};
};

}  // namespace kestrovan::hub
