// Test runtime: TaskRuntime on a manual clock with name resolution from a table (queries are
// recorded), for the transports' tests.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "runtime/task_runtime.h"

namespace kestrovan::runtime::testing {

class TableRuntime final : public AsyncRuntime {
 public:
  explicit TableRuntime(platform::Clock& clock) : inner_(clock) {}

  std::map<std::string, std::vector<SocketAddress>> names;
  std::vector<std::string> queries;
  std::atomic<int> connects{0};

  std::string debug_text() const override { return "TableRuntime"; }
  TaskHandle runtime_spawn(Task task) override { return inner_.runtime_spawn(std::move(task)); }
  TaskHandle runtime_spawn_pinned(uint64_t n, Task task) override {
    return inner_.runtime_spawn_pinned(n, std::move(task));
  }
  IoResult<std::shared_ptr<AsyncUdpSocket>> runtime_bind_udp(SocketFd s) override {
    return inner_.runtime_bind_udp(std::move(s));
  }
  IoResult<std::shared_ptr<AsyncTcpListener>> runtime_bind_tcp(SocketFd s) override {
    return inner_.runtime_bind_tcp(std::move(s));
  }
  Future<IoResult<std::shared_ptr<AsyncTcpStream>>> runtime_connect_tcp(SocketAddress a) override {
    ++connects;
    return inner_.runtime_connect_tcp(a);
  }
  Future<IoResult<std::vector<SocketAddress>>> runtime_resolve_host(
      std::string_view host_port) override {
    queries.emplace_back(host_port);
    auto it = names.find(std::string(host_port));
    if (it == names.end())
      co_return Err{std::make_error_code(std::errc::host_unreachable)};
    co_return it->second;
  }
  SteadyTime runtime_now() const override { return inner_.runtime_now(); }
  Future<void> runtime_sleep(Duration d) override { return inner_.runtime_sleep(d); }
  std::unique_ptr<RuntimeInterval> runtime_interval(Duration p) override {
    return inner_.runtime_interval(p);
  }
  void runtime_block_on(Task task) override { inner_.runtime_block_on(std::move(task)); }
  Future<void> runtime_yield_now() override { return inner_.runtime_yield_now(); }
  std::string_view runtime_name() const override { return "table"; }

 private:
  TaskRuntime inner_;
};

// Records every log line of the targets that start with `prefix`, at every level.
class LogCapture final : public log::Sink {
 public:
  explicit LogCapture(std::string prefix) : prefix_(std::move(prefix)) {
    previous_ = log::replace_sink_for_testing(this);
  }
  ~LogCapture() override { log::replace_sink_for_testing(previous_); }

  bool enabled(log::Level, std::string_view target) const override {
    return target.starts_with(prefix_);
  }
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view line) const {
    for (const auto& l : lines())
      if (l == line)
        return true;
    return false;
  }

 private:
  std::string prefix_;
  log::Sink* previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestrovan::runtime::testing
