#include "webrtc/send_failures.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "webrtc/driver.h"

namespace kestrovan::webrtc {

void SendFailureLog::failed(const SocketAddress& peer,
                            const SocketAddress& local,
                            std::string_view error,
                            platform::SteadyTime now) {
  auto it = std::find_if(runs_.begin(), runs_.end(),
                         [&](const Run& r) { return r.peer == peer && r.local == local; });
  if (it != runs_.end() && it->error == error) {
    ++it->unlogged;
    if (now - it->last_line >= kSummaryEvery) {
      log_count(*it);
      it->unlogged = 0;
      it->last_line = now;
    }
    return;
  }
  if (it != runs_.end()) {
    // Another error on the same path: the old run's count, then the new error in full.
    log_count(*it);
    runs_.erase(it);
  }
  KLOG_ERROR(kDriverLog, fmt::format("Failed to write packet to {} from {}: {}", peer.to_string(),
                                     local.to_string(), error));
  runs_.push_back({peer, local, std::string(error), 0, now});
}

void SendFailureLog::end_run(const SocketAddress& peer, const SocketAddress& local) {
  auto it = std::find_if(runs_.begin(), runs_.end(),
                         [&](const Run& r) { return r.peer == peer && r.local == local; });
  if (it == runs_.end())
    return;
  log_count(*it);
  runs_.erase(it);
}

void SendFailureLog::flush() {
  for (const auto& run : runs_)
    log_count(run);
  runs_.clear();
}

void SendFailureLog::log_count(const Run& run) {
  if (run.unlogged == 0)
    return;
  KLOG_ERROR(kDriverLog,
             fmt::format("Failed to write {} more packets to {} from {}: {}", run.unlogged,
                         run.peer.to_string(), run.local.to_string(), run.error),
             log::Field("failed", run.unlogged));
}

}  // namespace kestrovan::webrtc
