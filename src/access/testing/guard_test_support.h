// Helpers of the security guard's tests: a store in memory whose every answer a test can set, and
// a thread-safe capture of log records with their fields.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access/security_guard.h"
#include "base/log.h"

namespace kestrovan::access::testing {

// A SecurityStore in memory. Each kind of call can be made to fail; counting answers what the
// test sets. The version rises with every change of the list.
class MemoryStore final : public SecurityStore {
 public:
  std::mutex mutex;
  std::vector<Block> blocks;          // guarded by mutex
  std::optional<uint64_t> version;    // guarded by mutex; none: no list yet
  std::chrono::seconds interval{0};   // set before a guard is made
  bool fail_load = false;             // guarded by mutex
  bool fail_version = false;          // guarded by mutex
  bool fail_store = false;            // guarded by mutex
  bool fail_remove = false;           // guarded by mutex
  bool fail_forget = false;           // guarded by mutex
  bool fail_count = false;            // guarded by mutex
  std::optional<StoreCounts> counts;  // guarded by mutex; none: does not count
  HourlyCount hourly;                 // guarded by mutex
  std::vector<AuditEvent> audit;      // guarded by mutex
  struct Forgot {
    std::vector<CountKind> kinds;
    std::optional<std::string> address;
    std::optional<std::string> account;
    friend bool operator==(const Forgot&, const Forgot&) = default;
  };
  std::vector<Forgot> forgotten;  // guarded by mutex
  int loads = 0;                  // guarded by mutex

  // Replaces the list as another process would.
  void set_blocks(std::vector<Block> list) {
    std::lock_guard lock(mutex);
    blocks = std::move(list);
    version = version.value_or(0) + 1;
  }

  StoreResult<std::vector<Block>> load_blocks() override {
    std::lock_guard lock(mutex);
    ++loads;
    if (fail_load)
      return Err{Error("bad list").with_context("parsing blocks.json")};
    return blocks;
  }
  StoreResult<> store_block(const Block& block, int64_t now) override {
    std::lock_guard lock(mutex);
    if (fail_store)
      return Err{Error("disk full").with_context("saving blocks to blocks.json")};
    std::erase_if(blocks,
                  [&](const Block& b) { return b.subject == block.subject || b.until <= now; });
    blocks.push_back(block);
    version = version.value_or(0) + 1;
    return Ok{};
  }
  StoreResult<bool> remove_block(const Subject& subject) override {
    std::lock_guard lock(mutex);
    if (fail_remove)
      return Err{Error("disk full").with_context("saving blocks to blocks.json")};
    const size_t n = std::erase_if(blocks, [&](const Block& b) { return b.subject == subject; });
    if (n > 0)
      version = version.value_or(0) + 1;
    return n > 0;
  }
  StoreResult<std::optional<uint64_t>> blocks_version() override {
    std::lock_guard lock(mutex);
    if (fail_version)
      return Err{Error("no access").with_context("reading blocks.json")};
    return version;
  }
  std::chrono::seconds reload_interval() const override { return interval; }
  void append_audit(const AuditEvent& event) override {
    std::lock_guard lock(mutex);
    audit.push_back(event);
  }
  std::vector<std::string> recent_audit(size_t limit) override {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto it = audit.rbegin(); it != audit.rend() && out.size() < limit; ++it)
      out.push_back(audit_event_line(*it));
    return out;
  }
  StoreResult<std::optional<StoreCounts>> count(CountKind,
                                                std::string_view,
                                                std::string_view,
                                                int64_t,
                                                uint64_t) override {
    std::lock_guard lock(mutex);
    if (fail_count)
      return Err{Error("gone away").with_context("counting")};
    return counts;
  }
  StoreResult<HourlyCount> count_hourly(CountKind,
                                        std::string_view,
                                        int64_t,
                                        uint64_t,
                                        uint32_t) override {
    std::lock_guard lock(mutex);
    if (fail_count)
      return Err{Error("gone away").with_context("counting")};
    return hourly;
  }
  StoreResult<> forget(std::span<const CountKind> kinds,
                       std::optional<std::string_view> address,
                       std::optional<std::string_view> account) override {
    std::lock_guard lock(mutex);
    forgotten.push_back(Forgot{{kinds.begin(), kinds.end()},
                               address ? std::optional<std::string>(*address) : std::nullopt,
                               account ? std::optional<std::string>(*account) : std::nullopt});
    if (fail_forget)
      return Err{Error("gone away").with_context("forgetting")};
    return Ok{};
  }
};

// One log record as captured.
struct LoggedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Captures every record of every thread while it lives.
class FieldLogCapture final : public log::Sink {
 public:
  FieldLogCapture() : previous_(log::replace_sink_for_testing(this)) {}
  ~FieldLogCapture() override { log::replace_sink_for_testing(previous_); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    LoggedRecord record{r.level, std::string(r.target), std::string(r.message), {}};
    for (const log::Field& f : r.fields)
      record.fields[std::string(f.name)] = f.value;
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  std::vector<LoggedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The records whose message starts with `prefix`.
  std::vector<LoggedRecord> matching(std::string_view prefix) const {
    std::vector<LoggedRecord> out;
    for (LoggedRecord& r : records()) {
      if (std::string_view(r.message).starts_with(prefix))
        out.push_back(std::move(r));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedRecord> records_;  // guarded by mutex_
  log::Sink* previous_;
};

}  // namespace kestrovan::access::testing
