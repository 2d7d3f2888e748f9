#include "lock/lock_service_control.h"

#include <chrono>

#include "base/log.h"
#include "lock/lock_checks.h"
#include "lock/lock_refusal.h"
#include "platform/clock.h"
#include "platform/services.h"

namespace kestrovan::lock {
namespace {

constexpr std::chrono::seconds kServiceStateWait{5};
constexpr std::chrono::milliseconds kServiceStatePoll{20};

}  // namespace

platform::ServiceConfig lock_service_config(std::string_view program) {
  platform::ServiceConfig config;
  config.name = std::string(kLockServiceName);
  config.display_name = std::string(kLockServiceDisplayName);
  config.command_line = "\"" + std::string(program) + "\" lock-service";
  config.account = "LocalSystem";
  config.service_type = platform::win::kServiceOwnProcess;
  config.start_type = platform::win::kServiceAutoStart;
  config.error_control = platform::win::kServiceErrorNormal;
  return config;
}

LockResult<void> install_lock_service() {
  auto program = installed_agent_path();
  if (!program)
    return Err{std::move(program.error())};
  auto& manager = platform::service_manager();
  const auto config = lock_service_config(*program);
  auto existing = manager.query(kLockServiceName);
  if (!existing && existing.error().code != platform::win::kServiceDoesNotExist)
    return lock_fail(existing.error());
  if (auto written = manager.create_or_update(config, !existing); !written)
    return lock_fail(written.error());
  if (auto started = manager.start(kLockServiceName);
      !started && started.error().code != platform::win::kServiceAlreadyRunning)
    return lock_fail(started.error());
  const auto deadline = platform::clock().steady_now() + kServiceStateWait;
  for (;;) {
    auto status = manager.query(kLockServiceName);
    if (!status)
      return lock_fail(status.error());
    if (status->state == platform::win::kServiceRunning)
      return {};
    if (status->state != platform::win::kServiceStartPending ||
        platform::clock().steady_now() >= deadline)
      return lock_fail(kLockServiceNotReady);
    platform::clock().sleep_for(kServiceStatePoll);
  }
}

LockResult<void> stop_lock_service(bool remove) {
  auto& manager = platform::service_manager();
  if (auto existing = manager.query(kLockServiceName); !existing) {
    if (existing.error().code == platform::win::kServiceDoesNotExist)
      return {};
    return lock_fail(existing.error());
  }
  if (auto sent = manager.control(kLockServiceName, platform::win::kServiceControlStop);
      !sent && sent.error().code != platform::win::kServiceNotActive)
    return lock_fail(sent.error());
  const auto deadline = platform::clock().steady_now() + kServiceStateWait;
  for (;;) {
    auto status = manager.query(kLockServiceName);
    if (!status)
      return lock_fail(status.error());
    if (status->state == platform::win::kServiceStopped) {
      if (remove)
        if (auto removed = manager.remove(kLockServiceName); !removed)
          return lock_fail(removed.error());
      return {};
    }
    if (platform::clock().steady_now() >= deadline)
      return lock_fail(kLockServiceDidNotStop);
    platform::clock().sleep_for(kServiceStatePoll);
  }
}

void restore_lock_service(bool was_running) {
  if (!was_running)
    return;
  if (auto installed = install_lock_service(); !installed)
    KLOG_ERROR(kLockBrokerTarget,
               "could not restore the lock service: " + installed.error().joined());
}

}  // namespace kestrovan::lock
