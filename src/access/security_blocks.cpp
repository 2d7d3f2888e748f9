// The block operations of SecurityGuard: keeping, lifting, listing and reloading blocks.

#include <algorithm>

#include "access/security_guard.h"
#include "access/security_guard_tables.h"
#include "base/log.h"
#include "platform/services.h"

namespace kestrovan::access {

namespace {

// The factor stops doubling after this many strikes (2^16).
constexpr uint32_t kMaxDoublings = 16;

// base × factor, held at the largest unsigned 64-bit value.
uint64_t saturating_mul(uint64_t base, uint64_t factor) {
  uint64_t product;
  if (__builtin_mul_overflow(base, factor, &product))
    return std::numeric_limits<uint64_t>::max();
  return product;
}

}  // namespace

void SecurityGuard::keep_block(Subject subject,
                               std::string_view rule,
                               uint64_t base_secs,
                               int64_t now) const {
  if (base_secs == 0)
    return;
  const std::string text = subject_text(subject);
  uint64_t duration = 0;
  uint32_t strikes = 0;
  {
    auto gate = reload_gate_.lock();
    Block block;
    {
      auto tables = state_->lock();
      uint32_t& entry = tables->strike_table[subject];
      const uint32_t previous = entry;
      strikes = previous == std::numeric_limits<uint32_t>::max() ? previous : previous + 1;
      entry = strikes;
      const uint64_t factor =
          config_.escalate_blocks ? uint64_t{1} << std::min(previous, kMaxDoublings) : 1;
      duration =
          std::min(std::max(config_.max_block_secs, base_secs), saturating_mul(base_secs, factor));
      // A wrapped end would lie in the past and the block would never hold: the end saturates.
      block = Block{subject, saturating_add_secs(now, duration), std::string(rule), strikes};
      tables->block_table.insert_or_assign(std::move(subject), block);
    }
    if (auto stored = store_->store_block(block, now); !stored.ok()) {
      KLOG_WARN(kSecurityTarget,
                fmt::format("could not keep the block: {}", stored.error().joined()),
                {"subject", text});
    }
  }
  KLOG_WARN(kSecurityTarget, "blocked", {"subject", text}, {"rule", rule}, {"seconds", duration},
            {"strikes", strikes});
  emit_audit(audit_event_blocked(text, rule, duration, strikes));
}

bool SecurityGuard::lift_block(const Subject& subject) const {
  auto gate = reload_gate_.lock();
  bool removed_here = false;
  {
    auto tables = state_->lock();
    forget_counts(*tables, subject);
    removed_here = tables->block_table.erase(subject) > 0;
  }
  const std::string text = subject_text(subject);
  StoreResult<> forgotten = Ok{};
  if (const auto* s = std::get_if<SubjectIp>(&subject)) {
    static constexpr CountKind kKinds[] = {CountKind::LoginAccount, CountKind::LoginIp,
                                           CountKind::BadToken, CountKind::AuthzDenial,
                                           CountKind::PerHour};
    forgotten = store_->forget(kKinds, address_text(s->ip), std::nullopt);
  } else if (const auto* s = std::get_if<SubjectAccountFrom>(&subject)) {
    static constexpr CountKind kKinds[] = {CountKind::LoginAccount};
    forgotten = store_->forget(kKinds, address_text(s->ip), s->account);
  } else {
    static constexpr CountKind kKinds[] = {CountKind::LoginAccount};
    forgotten = store_->forget(kKinds, std::nullopt, std::get<SubjectAccount>(subject).account);
  }
  if (!forgotten.ok()) {
    KLOG_WARN(kSecurityTarget,
              fmt::format("could not forget the stored counts: {}", forgotten.error().joined()),
              {"subject", text});
  }
  bool removed_there = false;
  if (auto removed = store_->remove_block(subject); removed.ok()) {
    removed_there = removed.value();
  } else {
    KLOG_WARN(kSecurityTarget,
              fmt::format("could not lift the stored block: {}", removed.error().joined()),
              {"subject", text});
  }
  return removed_here || removed_there;
}

bool SecurityGuard::unblock_by(const Subject& subject, std::optional<std::string_view> by) const {
  const Subject c = canonical_subject(subject);
  bool lifted = lift_block(c);
  if (!(c == subject))
    lifted = lift_block(subject) || lifted;
  if (lifted) {
    AuditEvent event = audit_event_unblocked(subject_text(c));
    if (by)
      event.user = std::string(*by);
    emit_audit(std::move(event));
  }
  return lifted;
}

void SecurityGuard::report_block_list_unreadable(const Error& error) const {
  if (!block_list_unreadable_reported_.exchange(true)) {
    KLOG_WARN(kSecurityTarget,
              fmt::format("cannot read the block list: {}; going on with the one in memory",
                          error.joined()));
  }
}

void SecurityGuard::security_reload(int64_t now) const {
  const std::chrono::seconds interval = store_->reload_interval();
  if (interval != std::chrono::seconds(0)) {
    auto last = last_reload_check_.lock();
    const platform::SteadyTime t = platform::clock().steady_now();
    if (*last && t - **last < interval)
      return;
    *last = t;
  }
  auto gate = reload_gate_.try_lock();
  if (!gate)
    return;  // a reload, or a block being kept or lifted, is under way: the list serves as it is

  auto version = store_->blocks_version();
  if (!version.ok()) {
    report_block_list_unreadable(version.error());
    return;
  }
  if (!version.value())
    return;
  if (*loaded_version_.lock() == version.value())
    return;

  auto list = store_->load_blocks();
  if (!list.ok()) {
    report_block_list_unreadable(list.error());
    return;  // the recorded version stays, so the next check tries again
  }
  if (block_list_unreadable_reported_.exchange(false))
    KLOG_INFO(kSecurityTarget, "the block list can be read again");

  {
    auto tables = state_->lock();
    std::unordered_map<Subject, Block> fresh;
    for (Block& block : list.value()) {
      uint32_t& strikes = tables->strike_table[block.subject];
      strikes = std::max(strikes, block.strikes);
      Subject subject = block.subject;
      fresh.insert_or_assign(std::move(subject), std::move(block));
    }
    std::swap(fresh, tables->block_table);
    for (const auto& [subject, block] : fresh) {
      if (now < block.until && !tables->block_table.contains(subject))
        forget_counts(*tables, subject);
    }
  }
  *loaded_version_.lock() = version.value();
  KLOG_DEBUG(kSecurityTarget, "reloaded the block list");
}

std::vector<Block> SecurityGuard::list_blocks(int64_t now) const {
  security_reload(now);
  std::vector<Block> blocks;
  {
    auto tables = state_->lock();
    std::erase_if(tables->block_table,
                  [&](const auto& entry) { return now >= entry.second.until; });
    blocks.reserve(tables->block_table.size());
    for (const auto& [subject, block] : tables->block_table)
      blocks.push_back(block);
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const Block& a, const Block& b) { return a.until < b.until; });
  return blocks;
}

}  // namespace kestrovan::access
