#include "lock/lock_refusal.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "lock/lock_error.h"
#include "platform/outcome.h"

namespace kestrovan::lock {
namespace {

// The reports written while it lives, as "stage code reason" lines.
class RefusalLog : public log::Sink {
 public:
  RefusalLog() : previous_(log::replace_sink_for_testing(this)) {}
  ~RefusalLog() override { log::replace_sink_for_testing(previous_); }
  bool enabled(log::Level level, std::string_view) const override {
    return level <= log::Level::Warn;
  }
  void write(const log::Record& r) override {
    std::string line = fmt::format("{} {} {}", log::level_name(r.level), r.target, r.message);
    for (const auto& f : r.fields)
      line += fmt::format(" {}={}", f.name, f.value);
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  log::Sink* previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(LockRefusal, ReasonsAndCodes) {
  const auto access_denied =
      LockError::system({platform::win::kEAccessDenied, "Access is denied."});
  const auto no_process = LockError::system({232, "The pipe is being closed."});
  struct Case {
    const char* stage;
    LockError error;
    std::string_view reason;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"client_session", LockError::text("session is not locked"), "not_locked", 0},
      {"client_image",
       LockError::system({2, "The system cannot find the file specified."})
           .with_context("installed agent unavailable"),
       "other", 2},
      {"client_image", LockError::text("session is not locked").with_context("checking the client"),
       "other", 0},
      {"protocol", LockError::text("Session is not locked"), "other", 0},
      {"protocol", LockError::text("session is not locked."), "other", 0},
      {"helper_ready", access_denied, "other", -2147024891},
      {"broker_connect", no_process, "other", 232},
      {"capture_loop", LockError::text("UAC is not supported by the lock service"), "uac_present",
       0},
      {"capture_loop", LockError::text("primary lock-screen output is unavailable"),
       "no_primary_output", 0},
      {"client_lock", LockError::text("Agent session changed"), "session_changed", 0},
  };
  RefusalLog log;
  for (const auto& c : cases)
    report_lock_refusal(c.stage, c.error);
  // An error without a system code of its own reports 0.
  report_lock_refusal("client_session", Error("session is not locked"));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), cases.size() + 1);
  EXPECT_EQ(lines.back(), fmt::format("WARN {} lock request refused stage=client_session code=0 "
                                      "reason=not_locked",
                                      kLockBrokerTarget));
  lines.pop_back();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(lines[i],
              fmt::format("WARN {} lock request refused stage={} code={} reason={}",
                          kLockBrokerTarget, cases[i].stage, cases[i].code, cases[i].reason));
}

TEST(LockRefusal, ErrorsKeepTheirSystemCode) {
  const auto busy_hresult = LockError::system({static_cast<int32_t>(0x800700E7), "busy"});
  EXPECT_EQ(busy_hresult.code_kind(), SystemCodeKind::Hresult);
  EXPECT_TRUE(lock_error_is(busy_hresult, platform::win::kPipeBusy));
  const auto busy = LockError::system({231, "All pipe instances are busy."});
  EXPECT_EQ(busy.code_kind(), SystemCodeKind::SystemError);
  EXPECT_TRUE(lock_error_is(busy, platform::win::kPipeBusy));
  EXPECT_FALSE(lock_error_is(LockError::text("busy"), platform::win::kPipeBusy));
  // A context keeps the code.
  auto wrapped = LockError::system({232, "closing"});
  wrapped.with_context("reading the hello");
  EXPECT_EQ(lock_refusal_code(wrapped), 232);
  EXPECT_EQ(wrapped.chain().size(), 2u);
}

}  // namespace
}  // namespace kestrovan::lock
