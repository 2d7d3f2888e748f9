// SecurityGuard: the one object through which a server applies the access policy to its requests.
// It owns a copy of the configuration, shares a SecurityStore, and keeps the block list, the
// strikes and the failure and rate counters in memory; its log events go to the target
// kestrovan_access::security.
//
// Threads: any number of threads may call any operation at once; the guard does its own locking.
// Its locks, in the order they may be taken:
//   "security reload" (last_reload_check) alone, then
//   "security reload" (reload_gate) before "security state" and before "blocks version";
//   "audit listeners" only while the listeners run.
// "security state" is never held while another lock is taken, the store is called, an event is
// logged or an audit event is emitted. A thread that leaves a lock by an exception spoils it; the
// next thread that takes it ends the process with the lock's name.
//
// Time: callers pass now as Unix seconds; the guard reads no wall clock. Only the spacing of
// reload checks reads the platform's monotonic clock. The login delay is returned to the caller,
// never slept here.
//
// Failure: no store error fails an operation. Each is logged; lasting conditions (an unreadable
// block list, a store that cannot count) are reported once until they clear.
//
// Memory: the tables keyed by what clients choose (accounts, addresses, rate keys) are swept of
// entries with no time left in their window once they grow past kClientTableSweep entries, and
// again whenever they reach twice what the previous sweep left; each sweep costs one pass, so the
// cost per call stays constant while a table that holds only live entries may still grow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "access/audit_event.h"
#include "access/block_records.h"
#include "access/guard_locks.h"
#include "access/security_config.h"
#include "access/security_store.h"
#include "base/error.h"
#include "platform/clock.h"

namespace kestrovan::access {

inline constexpr std::string_view kSecurityTarget = "kestrovan_access::security";

// The size past which the client-keyed tables are first swept.
inline constexpr size_t kClientTableSweep = 4096;
// hour_times is swept in every call that finds it larger than this.
inline constexpr size_t kHourTableSweep = 1024;
// rate_buckets is swept, at most once a minute, when it is larger than this.
inline constexpr size_t kBucketTableSweep = 4096;

// Called with every audit event the guard emits, on the emitting thread.
using AuditListener = std::function<void(const AuditEvent&)>;

struct AccessRefusal {
  std::string rule;  // the refusing block's rule, or "rate"
  int64_t retry_after_secs = 0;
  friend bool operator==(const AccessRefusal&, const AccessRefusal&) = default;
};

struct LoginVerdict {
  uint64_t failures = 0;  // of this account from this address in the window, this one included
  std::chrono::milliseconds delay{0};
  friend bool operator==(const LoginVerdict&, const LoginVerdict&) = default;
};

struct HourlyVerdict {
  bool allowed = true;
  int64_t retry_after_secs = 0;  // refused: at least 1
  friend bool operator==(const HourlyVerdict&, const HourlyVerdict&) = default;
};

struct RateBucket {
  double tokens = 0;  // requests that may still pass
  int64_t last = 0;   // the latest time the bucket was refilled to
};

// The number of entries of each in-memory table, for tests and diagnostics.
struct GuardTableSizes {
  size_t blocks = 0;
  size_t strikes = 0;
  size_t login_failures = 0;
  size_t address_failures = 0;
  size_t spray_windows = 0;
  size_t bad_tokens = 0;
  size_t authz_denials = 0;
  size_t rate_buckets = 0;
  size_t minute_times = 0;
  size_t hour_times = 0;
};

class SecurityGuard {
 public:
  // A guard over the file store of `data_dir` ("blocks.json" there; the audit log on the
  // configured audit_path as it stands, not joined to the folder).
  static std::shared_ptr<SecurityGuard> open(SecurityConfig config,
                                             const std::filesystem::path& data_dir);
  // A guard over `store`, its block list loaded from it.
  static std::shared_ptr<SecurityGuard> create(SecurityConfig config,
                                               std::shared_ptr<SecurityStore> store);

  SecurityGuard(const SecurityGuard&) = delete;
  SecurityGuard& operator=(const SecurityGuard&) = delete;

  const SecurityConfig& config() const { return config_; }

  // --- audit ---------------------------------------------------------------------------------
  // The listeners in the order they were added, then the store.
  void emit_audit(AuditEvent event) const;
  void add_audit_listener(AuditListener listener) const;
  std::vector<std::string> recent_audit(size_t limit) const;
  bool is_listed(const IpAddress& ip) const;

  // --- blocks --------------------------------------------------------------------------------
  // Blocks `subject` (canonical) for base_secs, doubled for every earlier strike when
  // escalate_blocks is set, up to max(max_block_secs, base_secs). base_secs 0 does nothing.
  void keep_block(Subject subject, std::string_view rule, uint64_t base_secs, int64_t now) const;
  // Lifts the blocks of the subject in its canonical and its given form; true when one was lifted.
  bool unblock(const Subject& subject) const { return unblock_by(subject, std::nullopt); }
  bool unblock_by(const Subject& subject, std::optional<std::string_view> by) const;
  // The blocks in force at now, earliest end first.
  std::vector<Block> list_blocks(int64_t now) const;
  // Reloads the block list when the store's version changed.
  void security_reload(int64_t now) const;

  // --- requests and counting ------------------------------------------------------------------
  std::optional<AccessRefusal> check_request(const IpAddress& ip,
                                             std::optional<std::string_view> account,
                                             int64_t now) const;
  // Reports one failed login; blocks as the login rules say and answers the delay to apply.
  LoginVerdict check_login_throttle(std::string_view account,
                                    const IpAddress& ip,
                                    int64_t now) const;
  void clear_login_failures(std::string_view account, const IpAddress& ip) const;
  void note_bad_token(const IpAddress& ip, int64_t now) const;
  void note_authz_denial(const IpAddress& ip, int64_t now) const;
  // Refused attempts count too; the key is used as given and no address is exempt.
  bool allow_per_minute(std::string_view key, int64_t now) const;
  // Refused requests are not counted.
  HourlyVerdict allow_per_hour(const IpAddress& ip, int64_t now) const;

  GuardTableSizes table_sizes() const;

 private:
  struct Tables;
  struct Empty {};

  SecurityGuard(SecurityConfig config, std::shared_ptr<SecurityStore> store);

  bool lift_block(const Subject& subject) const;
  void report_block_list_unreadable(const Error& error) const;
  static void forget_counts(Tables& tables, const Subject& subject);
  std::optional<StoreCounts> count_in_store(CountKind kind,
                                            std::string_view key,
                                            std::string_view second_key,
                                            int64_t now,
                                            uint64_t window_secs) const;
  void note_store_counted() const;
  void note_store_count_failed(const Error& error) const;
  // The rate bucket of `key` at now; true when a request may pass (one token taken).
  bool take_rate_token(Tables& tables, const std::string& key, int64_t now) const;
  void note_address_event(const IpAddress& ip,
                          int64_t now,
                          CountKind kind,
                          uint32_t threshold,
                          std::string_view rule,
                          uint64_t block_secs) const;

  const SecurityConfig config_;
  const std::shared_ptr<SecurityStore> store_;
  const std::unique_ptr<NamedMutex<Tables>> state_;
  mutable NamedMutex<std::optional<uint64_t>> loaded_version_{"blocks version"};
  mutable NamedMutex<std::optional<platform::SteadyTime>> last_reload_check_{"security reload"};
  mutable NamedSharedMutex<std::vector<AuditListener>> audit_listeners_{"audit listeners"};
  mutable NamedMutex<Empty> reload_gate_{"security reload"};
  mutable std::atomic<bool> block_list_unreadable_reported_{false};
  mutable std::atomic<bool> store_counting_failed_{false};
};

}  // namespace kestrovan::access
