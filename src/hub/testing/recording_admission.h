// A session admission for tests: it keeps every request it is handed, with its outbox, and
// answers nothing itself.
#pragma once

#include <mutex>
#include <vector>

#include "hub/session_admission.h"

namespace kestrovan::hub::testing {

class RecordingAdmission final : public SessionAdmission {
 public:
  struct Admitted {
    OutboxSender outbox;
    protocol::to_streamer::SessionRequest request;
  };

  void admit_session_request(OutboxSender outbox,
                             protocol::to_streamer::SessionRequest request) override {
    std::lock_guard lock(mutex_);
    admitted_.push_back({std::move(outbox), std::move(request)});
  }

  std::vector<Admitted> admitted() const {
    std::lock_guard lock(mutex_);
    return admitted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Admitted> admitted_;  // guarded by mutex_
};

}  // namespace kestrovan::hub::testing
