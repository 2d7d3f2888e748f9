// Failed sends of one path, logged once per run of failures: the first failure of a (peer, local)
// pair is logged at once as "Failed to write packet ...", later ones with the same error only
// counted, and the count is logged when the pair's sends go out again, when the error changes,
// every 10 s while the failures go on, and at flush() (the sockets' rebinding, the driver's end).
// A dropped path otherwise writes one error line per datagram: a hundred a second while video
// flows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/socket_address.h"
#include "platform/clock.h"

namespace kestrovan::webrtc {

class SendFailureLog {
 public:
  static constexpr std::chrono::seconds kSummaryEvery{10};

  SendFailureLog() = default;
  SendFailureLog(SendFailureLog&&) = default;
  SendFailureLog& operator=(SendFailureLog&& other) {
    flush();
    runs_ = std::move(other.runs_);
    other.runs_.clear();
    return *this;
  }
  ~SendFailureLog() { flush(); }  // the driver's end

  // A send from `local` to `peer` failed with `error`.
  void failed(const SocketAddress& peer,
              const SocketAddress& local,
              std::string_view error,
              platform::SteadyTime now);
  // A send from `local` to `peer` went out: the pair's run of failures, if any, is over.
  void sent(const SocketAddress& peer, const SocketAddress& local) {
    if (!runs_.empty())
      end_run(peer, local);
  }
  // Logs the count of every run still open and forgets them.
  void flush();

  // The pairs whose failures are being counted now (for tests).
  size_t open_runs() const { return runs_.size(); }

 private:
  struct Run {
    SocketAddress peer;
    SocketAddress local;
    std::string error;
    uint64_t unlogged = 0;  // failures since the last line of this run
    platform::SteadyTime last_line{};
  };
  void end_run(const SocketAddress& peer, const SocketAddress& local);
  static void log_count(const Run& run);

  std::vector<Run> runs_;  // a handful at most: one per path that is failing now
};

}  // namespace kestrovan::webrtc
