// The platform services the network-path tests run on: the real network family (its outward
// address set by the test when it wants), real child processes, a program file the test places,
// and the real or a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/clock.h"
#include "platform/network.h"
#include "platform/processes.h"
#include "platform/program_update.h"
#include "platform/sim/testing/program_at.h"
#include "platform/services.h"
#include "runtime/asio_runtime.h"
#include "runtime/blocking.h"
#include "runtime/task_runtime.h"
#include "session/paths/udp_plan.h"
#include "runtime/testing/test_support.h"

namespace kestrovan::session::testing {

// The network family with the outward address a test chose.
class OutwardNetwork final : public platform::Network {
 public:
  explicit OutwardNetwork(std::optional<std::string> outward) : outward_(std::move(outward)) {}
  std::vector<platform::InterfaceAddress> interface_addresses() override {
    return real_->interface_addresses();
  }
  std::optional<std::string> outward_address() override { return outward_; }
  platform::Outcome<> disable_udp_icmp_reports(int socket) override {
    return real_->disable_udp_icmp_reports(socket);
  }
  platform::Outcome<> enable_udp_icmp_reports(int socket) override {
    return real_->enable_udp_icmp_reports(socket);
  }
  void discard_udp_icmp_reports(int socket) override { real_->discard_udp_icmp_reports(socket); }

 private:
  std::unique_ptr<platform::Network> real_ = platform::make_linux_network();
  std::optional<std::string> outward_;
};

// The running program is `program` (the launcher is looked for beside it).
using ProgramAt = platform::sim::ProgramAt;

struct ServicesOptions {
  bool manual_clock = false;
  // Set: the outward address the network family reports (nullopt inside: none). Unset: the real
  // one.
  std::optional<std::optional<std::string>> outward;
  std::filesystem::path program = "/nonexistent/kestrovan-streamer";
};

// Installs the services for the scope.
class TestServices {
 public:
  explicit TestServices(ServicesOptions options = {}) {
    auto s = std::make_unique<platform::Services>();
    if (options.manual_clock) {
      auto clock = std::make_unique<platform::ManualClock>();
      manual_ = clock.get();
      s->clock = std::move(clock);
    } else {
      s->clock = std::make_unique<platform::RealClock>();
    }
    s->network = options.outward ? std::make_unique<OutwardNetwork>(*options.outward)
                                 : platform::make_linux_network();
    s->processes = platform::make_linux_processes();
    s->program_update = std::make_unique<ProgramAt>(options.program);
    scope_ = std::make_unique<platform::ScopedServices>(std::move(s));
  }
  platform::Services& services() { return scope_->services(); }
  platform::ManualClock& clock() { return *manual_; }

 private:
  platform::ManualClock* manual_ = nullptr;
  std::unique_ptr<platform::ScopedServices> scope_;
};

// Runs `task` on a task runtime that lives as long as the test program and waits for its end.
// A short-lived block-on runtime would be torn down right after its last timer fired, while the
// timer thread may still hold copies of its executors for a moment.
inline void run_task(runtime::Task task) {
  static auto* scheduler = new runtime::TaskScheduler(2, "session-test");
  auto done = runtime::testing::start(*scheduler, std::move(task));
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the test's task did not end in 120 s";
    std::abort();
  }
  done.get();
}

// Ends the bridges of `plan`: their tasks see the stop on `io`, the runtime they ran on, and end
// before it goes; then the blocking threads they started are given time to end.
inline void end_bridges(UdpPathPlan& plan, boost::asio::io_context& io) {
  using namespace std::chrono_literals;
  plan.bridges.clear();
  {
    runtime::detail::AmbientScope ambient(&io);
    io.restart();
    io.run_for(200ms);
  }
  for (int i = 0; i < 500 && runtime::blocking_jobs_running() > 0; ++i)
    std::this_thread::sleep_for(10ms);
}

inline bool in_ci() {
  return std::getenv("CI") != nullptr;
}

}  // namespace kestrovan::session::testing

// A test that needs an outside program skips without it, and fails without it under CI.
#define KESTROVAN_REQUIRE_PEER(present, what)          \
  do {                                                 \
    if (!(present)) {                                  \
      if (::kestrovan::session::testing::in_ci())      \
        FAIL() << what << " is missing and CI is set"; \
      GTEST_SKIP() << what << " is not installed";     \
    }                                                  \
  } while (false)
