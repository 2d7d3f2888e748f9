// SecurityStore: what the security object keeps beyond its own memory (the block list, the audit
// log, shared counters), and its file implementation.
//
// The file store keeps the block list in "blocks.json" of the host's data folder, the audit log
// where the configuration says, and counts nothing (the security object counts in memory). It is
// shared by reference counting between the security object and its users and may be called from
// any thread.
//
// Rewrites of blocks.json never happen in place: under an exclusive lock on "blocks.json.lock"
// (platform Files::lock, held across the load, the change and the write, so writers in several
// processes lose none of each other's blocks) the new document goes to a temporary sibling, is
// flushed and moved over blocks.json in one step. Readers therefore always see a whole file. Each
// rewrite gives the file a modification time later than the one it replaces, so blocks_version
// changes with every rewrite even within one tick of the file-system clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/audit_log.h"
#include "access/block_records.h"
#include "access/security_config.h"
#include "base/error.h"
#include "base/result.h"

namespace kestrovan::access {

// The counter a counting store is asked about.
enum class CountKind : uint8_t {
  LoginAccount = 0,  // per account and address
  LoginIp = 1,       // per address
  BadToken = 2,      // per address
  AuthzDenial = 3,   // per address
  PerMinute = 4,     // per caller's key
  PerHour = 5,       // per address
};

// A counting store's answer to count; which numbers mean what depends on the kind.
struct StoreCounts {
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t third = 0;
  friend bool operator==(const StoreCounts&, const StoreCounts&) = default;
};

// A counting store's answer to count_hourly.
struct HourlyCount {
  enum class Verdict : uint8_t { Allowed, Refused, NotCounted };
  Verdict verdict = Verdict::NotCounted;
  int64_t oldest = 0;  // Refused: the oldest counted time (Unix seconds)
  friend bool operator==(const HourlyCount&, const HourlyCount&) = default;
};

template <class T = void>
using StoreResult = Result<T, Error>;

class SecurityStore {
 public:
  virtual ~SecurityStore() = default;

  virtual StoreResult<std::vector<Block>> load_blocks() = 0;
  // Keeps `block` in place of the subject's earlier one, dropping blocks expired at `now`.
  virtual StoreResult<> store_block(const Block& block, int64_t now) = 0;
  // Removes every block of `subject`; true when one was there.
  virtual StoreResult<bool> remove_block(const Subject& subject) = 0;
  // A number that changes whenever the block list is rewritten; none when there is no list.
  virtual StoreResult<std::optional<uint64_t>> blocks_version() = 0;
  // The least time between two version checks by the security object; zero: every time.
  virtual std::chrono::seconds reload_interval() const = 0;
  // Never reports a failure (the audit log reports its own).
  virtual void append_audit(const AuditEvent& event) = 0;
  // Up to `limit` newest audit entries, newest first, each the JSON text of one entry.
  virtual std::vector<std::string> recent_audit(size_t limit) = 0;
  // None: this store does not count.
  virtual StoreResult<std::optional<StoreCounts>> count(CountKind kind,
                                                        std::string_view key,
                                                        std::string_view second_key,
                                                        int64_t now,
                                                        uint64_t window_secs) = 0;
  virtual StoreResult<HourlyCount> count_hourly(CountKind kind,
                                                std::string_view address,
                                                int64_t now,
                                                uint64_t window_secs,
                                                uint32_t limit) = 0;
  virtual StoreResult<> forget(std::span<const CountKind> kinds,
                               std::optional<std::string_view> address,
                               std::optional<std::string_view> account) = 0;
};

// How long a rewrite of blocks.json waits for another writer of it.
inline constexpr std::chrono::seconds kBlocksLockWait{10};

class FileSecurityStore final : public SecurityStore {
 public:
  // blocks.json in `data_folder`; the audit log on config.audit_path as it stands (not joined to
  // the folder), when one is configured. Does no file-system work.
  FileSecurityStore(const std::filesystem::path& data_folder, const SecurityConfig& config);

  const std::filesystem::path& blocks_path() const { return blocks_path_; }
  const AuditLog* audit_log() const { return audit_.get(); }

  // Fails with "reading {path}" (a missing file included) or "parsing {path}" over the cause.
  StoreResult<std::vector<Block>> load_blocks() override;
  // Fails with the load error (the file left as it is), "serializing the blocks" or "saving
  // blocks to {path}".
  StoreResult<> store_block(const Block& block, int64_t now) override;
  // As store_block; when nothing is removed the file is not touched.
  StoreResult<bool> remove_block(const Subject& subject) override;
  // The file's modification time in nanoseconds since 1970 (0 before); none when its metadata
  // cannot be read. Never an error.
  StoreResult<std::optional<uint64_t>> blocks_version() override;
  std::chrono::seconds reload_interval() const override { return std::chrono::seconds(0); }
  void append_audit(const AuditEvent& event) override;
  std::vector<std::string> recent_audit(size_t limit) override;
  StoreResult<std::optional<StoreCounts>> count(CountKind kind,
                                                std::string_view key,
                                                std::string_view second_key,
                                                int64_t now,
                                                uint64_t window_secs) override;
  StoreResult<HourlyCount> count_hourly(CountKind kind,
                                        std::string_view address,
                                        int64_t now,
                                        uint64_t window_secs,
                                        uint32_t limit) override;
  StoreResult<> forget(std::span<const CountKind> kinds,
                       std::optional<std::string_view> address,
                       std::optional<std::string_view> account) override;

 private:
  // The document's blocks, or the error in the context "parsing {path}".
  StoreResult<std::vector<Block>> parse(std::string_view text) const;
  // Under the blocks lock: the current list, empty when the file does not exist.
  StoreResult<std::vector<Block>> load_for_change();
  // Under the blocks lock: writes `blocks` to a temporary sibling and moves it over the file;
  // fails with "serializing the blocks" or "saving blocks to {path}".
  StoreResult<> save(const std::vector<Block>& blocks);

  const std::filesystem::path blocks_path_;
  const std::unique_ptr<AuditLog> audit_;  // null without an audit path
};

// The file store, shared.
std::shared_ptr<SecurityStore> open_file_store(const std::filesystem::path& data_folder,
                                               const SecurityConfig& config);

}  // namespace kestrovan::access
