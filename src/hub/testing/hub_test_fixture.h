// Test fixtures of the server link: a recording status board, recording neighbours and a runner
// that drives the connect loop on its own io_context thread against the hub double.
#pragma once

#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "base/testing/eventually_test_support.h"
#include "hub/connect_loop.h"
#include "hub/goodbye.h"
#include "hub/hub_shared.h"
#include "hub/session_stats.h"
#include "hub/testing/hub_double.h"
#include "platform/sim/testing/testing.h"
#include "runtime/blocking.h"
#include "state/streamer_config.h"

namespace kestrovan::hub::testing {

class RecordingStatus final : public HubStatus {
 public:
  void set_label(const std::string& label) override {
    std::lock_guard lock(mutex_);
    labels.push_back(label);
  }
  void set_link_up(bool up) override {
    std::lock_guard lock(mutex_);
    link_up = up;
  }
  void set_refused(LinkRefusal refusal) override {
    std::lock_guard lock(mutex_);
    refused = refusal;
  }
  void set_account(const std::optional<std::string>& o, bool s) override {
    std::lock_guard lock(mutex_);
    owner = o;
    suspended = s;
  }
  bool account_suspended() const override {
    std::lock_guard lock(mutex_);
    return suspended;
  }
  bool has_listener() const override { return listener; }
  std::string last_label() const {
    std::lock_guard lock(mutex_);
    return labels.empty() ? "" : labels.back();
  }
  // Read under the mutex: the loop under test writes from its own threads meanwhile.
  size_t label_count() const {
    std::lock_guard lock(mutex_);
    return labels.size();
  }
  void clear_labels() {
    std::lock_guard lock(mutex_);
    labels.clear();
  }
  std::optional<bool> link_state() const {
    std::lock_guard lock(mutex_);
    return link_up;
  }
  std::optional<LinkRefusal> refusal() const {
    std::lock_guard lock(mutex_);
    return refused;
  }
  std::optional<std::string> account_owner() const {
    std::lock_guard lock(mutex_);
    return owner;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> labels;
  std::optional<bool> link_up;
  std::optional<LinkRefusal> refused;
  std::optional<std::string> owner;
  bool suspended = false;
  std::atomic<bool> listener{false};
};

class RecordingOwners final : public HubOwners {
 public:
  void admit_session_with_pin(OutboxSender outbox,
                              protocol::to_streamer::SessionRequest r) override {
    note("admit " + r.session_id.to_string());
    (void)outbox.send(protocol::to_server::SessionAccept{r.session_id});
  }
  void handle_pin_signal(protocol::SignalPayload, const protocol::Uuid& id) override {
    note("signal " + id.to_string());
  }
  void end_pin_wait_by_server(const protocol::Uuid& id, const std::string& reason) override {
    note("ended " + id.to_string() + " " + reason);
  }
  void end_pin_wait_on_disconnect() override { note("disconnect"); }
  void pin_gate_require_proof(const protocol::Uuid& id) override {
    note("proof " + id.to_string());
  }
  bool apply_managed_config(const protocol::ManagedConfig& config) override {
    note("apply");
    const bool changed = config.apps != apps_;
    apps_ = config.apps;
    return changed;
  }
  std::optional<std::string> app_icon_png(const protocol::RegisteredApp& app) override {
    if (app.id < 0)
      return std::nullopt;
    return "png-of-" + std::to_string(app.id);
  }
  void start_update(const std::string& sha, const std::string&) override { note("update " + sha); }
  void update_offer_received(const std::optional<protocol::UpdateOffered>& o,
                             const std::string&) override {
    note(o ? "offer " + o->version : std::string("offer none"));
  }
  void update_offer_forget() override { note("forget offer"); }
  void list_installed_apps(uint64_t request, bool, OutboxSender) override {
    note("installed " + std::to_string(request));
  }
  // Those a test put in `stats`, then those of `store`.
  std::vector<protocol::SessionStats> take_session_stats() override {
    std::vector<protocol::SessionStats> out;
    {
      std::lock_guard lock(mutex_);
      out = std::exchange(stats, {});
    }
    for (auto& s : store.take())
      out.push_back(std::move(s));
    return out;
  }
  std::vector<protocol::AppInfo> list_streamable_apps() override {
    std::lock_guard lock(mutex_);
    ++listings;
    return apps_now;
  }
  void end_sessions_on_pin_change() override {}

  void note(std::string what) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(what));
  }
  bool called(std::string_view what) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : calls)
      if (c == what)
        return true;
    return false;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls;
  std::vector<protocol::SessionStats> stats;
  // The sessions' store, as the run mode hands it to the link.
  SessionStatsStore store;
  std::vector<protocol::AppInfo> apps_now;
  int listings = 0;

 private:
  std::vector<protocol::RegisteredApp> apps_;
};

// The certificates, made once per test program, and SSL_CERT_FILE pointed at their authority.
inline const HubDoubleCertificates& certificates() {
  static const HubDoubleCertificates certs = [] {
    auto c = HubDoubleCertificates::make();
    const auto path = std::filesystem::temp_directory_path() /
                      ("kestrovan-hub-ca-" + std::to_string(::getpid()) + ".pem");
    c.write_authority(path);
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    static const std::string kept = path.string();
    std::atexit([] { std::remove(kept.c_str()); });
    return c;
  }();
  return certs;
}

// Waits for the jobs of run_blocking still queued or running: they use the test's platform.
inline void expect_blocking_jobs_done() {
  EXPECT_TRUE(eventually([] { return runtime::blocking_jobs_running() == 0; }))
      << "a blocking job still runs";
}

// Waits for them when it goes: a fixture declares it after its machine and before what starts
// such jobs.
class BlockingJobsDrain {
 public:
  BlockingJobsDrain() = default;
  BlockingJobsDrain(const BlockingJobsDrain&) = delete;
  BlockingJobsDrain& operator=(const BlockingJobsDrain&) = delete;
  ~BlockingJobsDrain() { expect_blocking_jobs_done(); }
};

// Runs the connect loop on a thread of its own until the test ends (then the io_context is torn
// down with whatever connection is live).
class LoopRunner {
 public:
  LoopRunner(state::StreamerConfig config,
             std::filesystem::path path,
             std::shared_ptr<HubShared> shared)
      : strand_(boost::asio::make_strand(io_)) {
    boost::asio::co_spawn(strand_,
                          hub_connect_loop(std::move(config), std::move(path), std::move(shared)),
                          [this](std::exception_ptr e) {
                            std::lock_guard lock(mutex_);
                            error_ = e;
                            done_ = true;
                            changed_.notify_all();
                          });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopRunner() {
    io_.stop();
    thread_.join();
    // A job of the link (an about, an apps list) may still run on the blocking pool.
    expect_blocking_jobs_done();
  }
  // Whether the loop ended within `limit`; its error, if any, in `error`.
  bool wait_done(std::chrono::milliseconds limit, std::string* error = nullptr) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return done_; }))
      return false;
    if (error_ && error) {
      try {
        std::rethrow_exception(error_);
      } catch (const std::exception& e) {
        *error = e.what();
      }
    }
    return true;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::exception_ptr error_;
  bool done_ = false;
};

}  // namespace kestrovan::hub::testing
