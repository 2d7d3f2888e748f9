// The request check and the counting operations of SecurityGuard: login throttling, bad tokens,
// authorization denials and the rate limits.

#include <algorithm>
#include <limits>

#include "access/security_guard.h"
#include "access/security_guard_tables.h"
#include "base/log.h"

namespace kestrovan::access {

namespace {

// The login delay doubles at most this many times.
constexpr uint64_t kMaxDelayDoublings = 8;
constexpr uint64_t kMinuteSecs = 60;
constexpr uint64_t kHourSecs = 3600;
// rate_buckets is swept at most once in this many seconds (plus one).
constexpr int64_t kBucketSweepSpacing = 59;

// An entry with no time left inside its window.
auto stale_times(int64_t now, uint64_t window) {
  return [now, window](const TimeList& times) { return !any_in_window(times, now, window); };
}

std::chrono::milliseconds login_delay(const LoginRules& login, uint64_t failures) {
  if (login.delay_base_ms == 0)
    return std::chrono::milliseconds(0);
  const uint64_t k = failures == 0 ? 0 : std::min(failures - 1, kMaxDelayDoublings);
  const uint64_t delay = std::min<uint64_t>(login.delay_max_ms, uint64_t{login.delay_base_ms} << k);
  return std::chrono::milliseconds(delay);
}

int64_t retry_after_hour(int64_t oldest, int64_t now) {
  return std::max<int64_t>(1, saturating_sub(saturating_add_secs(oldest, kHourSecs), now));
}

}  // namespace

void SecurityGuard::note_store_counted() const {
  if (store_counting_failed_.exchange(false))
    KLOG_INFO(kSecurityTarget, "counting in the database again");
}

void SecurityGuard::note_store_count_failed(const Error& error) const {
  if (!store_counting_failed_.exchange(true)) {
    KLOG_WARN(kSecurityTarget,
              fmt::format("cannot count in the database: {}; counting here alone", error.joined()));
  }
}

std::optional<StoreCounts> SecurityGuard::count_in_store(CountKind kind,
                                                         std::string_view key,
                                                         std::string_view second_key,
                                                         int64_t now,
                                                         uint64_t window_secs) const {
  auto counted = store_->count(kind, key, second_key, now, window_secs);
  if (!counted.ok()) {
    note_store_count_failed(counted.error());
    return std::nullopt;
  }
  if (counted.value())
    note_store_counted();
  return counted.value();
}

bool SecurityGuard::take_rate_token(Tables& tables, const std::string& key, int64_t now) const {
  const RateRules& rate = config_.rate;
  const double capacity = std::max(rate.burst, rate.per_second);
  auto level_at = [&](const RateBucket& bucket) {
    const int64_t d = std::max<int64_t>(0, saturating_sub(now, bucket.last));
    return std::min(capacity, bucket.tokens + rate.per_second * static_cast<double>(d));
  };
  if (tables.rate_buckets.size() > kBucketTableSweep &&
      saturating_sub(now, tables.last_bucket_sweep) > kBucketSweepSpacing) {
    std::erase_if(tables.rate_buckets,
                  [&](const auto& entry) { return level_at(entry.second) >= capacity; });
    tables.last_bucket_sweep = now;
  }
  auto [it, created] = tables.rate_buckets.try_emplace(key, RateBucket{capacity, now});
  RateBucket& bucket = it->second;
  bucket.tokens = level_at(bucket);
  bucket.last = std::max(bucket.last, now);
  if (bucket.tokens < 1.0)
    return false;
  bucket.tokens -= 1.0;
  return true;
}

std::optional<AccessRefusal> SecurityGuard::check_request(const IpAddress& ip,
                                                          std::optional<std::string_view> account,
                                                          int64_t now) const {
  if (is_exempt_ip(config_, ip))
    return std::nullopt;
  const IpAddress c = canonical_address(ip);
  security_reload(now);

  std::vector<Subject> candidates;
  candidates.push_back(SubjectIp{c});
  if (account) {
    candidates.push_back(SubjectAccount{std::string(*account)});
    candidates.push_back(SubjectAccountFrom{std::string(*account), c});
  }
  if (!(c == ip)) {
    candidates.push_back(SubjectIp{ip});
    if (account)
      candidates.push_back(SubjectAccountFrom{std::string(*account), ip});
  }

  {
    auto tables = state_->lock();
    for (const Subject& candidate : candidates) {
      auto it = tables->block_table.find(candidate);
      if (it == tables->block_table.end())
        continue;
      if (now >= it->second.until) {
        tables->block_table.erase(it);
        continue;
      }
      return AccessRefusal{it->second.rule, saturating_sub(it->second.until, now)};
    }
    if (config_.rate.per_second == 0 || take_rate_token(*tables, address_text(c), now))
      return std::nullopt;
  }
  // The bucket keeps its level; the block is kept once the tables are released.
  keep_block(SubjectIp{c}, "rate", config_.rate.block_secs, now);
  return AccessRefusal{"rate", static_cast<int64_t>(std::min<uint64_t>(
                                   config_.rate.block_secs, std::numeric_limits<int64_t>::max()))};
}

LoginVerdict SecurityGuard::check_login_throttle(std::string_view account,
                                                 const IpAddress& ip,
                                                 int64_t now) const {
  if (is_exempt_ip(config_, ip))
    return LoginVerdict{};
  const LoginRules& login = config_.login;
  const IpAddress c = canonical_address(ip);
  const std::string address = address_text(c);
  const auto by_account =
      count_in_store(CountKind::LoginAccount, address, account, now, login.window_secs);
  const auto by_address =
      count_in_store(CountKind::LoginIp, address, account, now, login.window_secs);

  uint64_t failures = 0;
  uint64_t address_failures = 0;
  uint64_t distinct_accounts = 0;
  {
    auto tables = state_->lock();
    if (by_account) {
      failures = by_account->second;
    } else {
      auto& table = tables->login_failure_times;
      table.sweep_if_full(stale_times(now, login.window_secs));
      failures = count_in_window(table.map[LoginKey{std::string(account), address}], now,
                                 login.window_secs);
    }
    if (by_address) {
      address_failures = by_address->first;
      distinct_accounts = by_address->third;
    } else {
      auto& failures_table = tables->address_failure_times;
      failures_table.sweep_if_full(stale_times(now, login.window_secs));
      address_failures = count_in_window(failures_table.map[address], now, login.window_secs);

      auto& sprays = tables->spray_windows;
      sprays.sweep_if_full(
          [&](const SprayWindow& w) { return !in_window(now, w.start, login.window_secs); });
      auto [it, created] = sprays.map.try_emplace(address);
      SprayWindow& window = it->second;
      if (created)
        window.start = now;
      if (!in_window(now, window.start, login.window_secs)) {
        window.accounts.clear();
        window.start = now;
      }
      window.accounts.emplace(account);
      distinct_accounts = window.accounts.size();
    }
  }

  if (login.account_failures != 0 && failures >= login.account_failures) {
    Subject subject = login.lock_scope == LockScope::AccountFrom
                          ? Subject(SubjectAccountFrom{std::string(account), c})
                          : Subject(SubjectAccount{std::string(account)});
    keep_block(std::move(subject), "login_account", login.account_block_secs, now);
  }
  if (login.spray_accounts != 0 && distinct_accounts >= login.spray_accounts)
    keep_block(SubjectIp{c}, "login_spray", login.ip_block_secs, now);
  if (login.ip_failures != 0 && address_failures >= login.ip_failures)
    keep_block(SubjectIp{c}, "login_ip", login.ip_block_secs, now);
  return LoginVerdict{failures, login_delay(login, failures)};
}

void SecurityGuard::clear_login_failures(std::string_view account, const IpAddress& ip) const {
  const std::string address = address_text(canonical_address(ip));
  state_->lock()->login_failure_times.map.erase(LoginKey{std::string(account), address});
  static constexpr CountKind kKinds[] = {CountKind::LoginAccount};
  if (auto forgotten = store_->forget(kKinds, address, account); !forgotten.ok()) {
    KLOG_WARN(
        kSecurityTarget,
        fmt::format("could not clear the stored login failures: {}", forgotten.error().joined()),
        {"user", account}, {"ip", address});
  }
}

void SecurityGuard::note_address_event(const IpAddress& ip,
                                       int64_t now,
                                       CountKind kind,
                                       uint32_t threshold,
                                       std::string_view rule,
                                       uint64_t block_secs) const {
  if (threshold == 0 || is_exempt_ip(config_, ip))
    return;
  const IpAddress c = canonical_address(ip);
  const std::string address = address_text(c);
  const uint64_t window = config_.login.window_secs;
  uint64_t n = 0;
  if (auto counted = count_in_store(kind, address, "", now, window)) {
    n = counted->first;
  } else {
    auto tables = state_->lock();
    auto& table =
        kind == CountKind::BadToken ? tables->bad_token_times : tables->authz_denial_times;
    table.sweep_if_full(stale_times(now, window));
    n = count_in_window(table.map[address], now, window);
  }
  if (n >= threshold)
    keep_block(SubjectIp{c}, rule, block_secs, now);
}

void SecurityGuard::note_bad_token(const IpAddress& ip, int64_t now) const {
  note_address_event(ip, now, CountKind::BadToken, config_.tokens.bad_tokens, "bad_token",
                     config_.tokens.block_secs);
}

void SecurityGuard::note_authz_denial(const IpAddress& ip, int64_t now) const {
  note_address_event(ip, now, CountKind::AuthzDenial, config_.authorization.denials, "authz",
                     config_.authorization.block_secs);
}

bool SecurityGuard::allow_per_minute(std::string_view key, int64_t now) const {
  const uint32_t limit = config_.rate.per_minute;
  if (limit == 0)
    return true;
  uint64_t n = 0;
  if (auto counted = count_in_store(CountKind::PerMinute, key, "", now, kMinuteSecs)) {
    n = counted->first;
  } else {
    auto tables = state_->lock();
    auto& table = tables->minute_times;
    table.sweep_if_full(stale_times(now, kMinuteSecs));
    n = count_in_window(table.map[std::string(key)], now, kMinuteSecs);
  }
  return n <= limit;
}

HourlyVerdict SecurityGuard::allow_per_hour(const IpAddress& ip, int64_t now) const {
  const uint32_t limit = config_.rate.per_hour;
  if (limit == 0 || is_exempt_ip(config_, ip))
    return HourlyVerdict{};
  const std::string address = address_text(canonical_address(ip));
  auto counted = store_->count_hourly(CountKind::PerHour, address, now, kHourSecs, limit);
  if (!counted.ok()) {
    note_store_count_failed(counted.error());
  } else if (counted.value().verdict == HourlyCount::Verdict::Allowed) {
    note_store_counted();
    return HourlyVerdict{};
  } else if (counted.value().verdict == HourlyCount::Verdict::Refused) {
    note_store_counted();
    return HourlyVerdict{false, retry_after_hour(counted.value().oldest, now)};
  }

  auto tables = state_->lock();
  auto& hours = tables->hour_times;
  if (hours.size() > kHourTableSweep) {
    std::erase_if(hours,
                  [&](const auto& entry) { return !any_in_window(entry.second, now, kHourSecs); });
  }
  TimeList& times = hours[address];
  std::erase_if(times, [&](int64_t t) { return !in_window(now, t, kHourSecs); });
  if (times.size() >= limit)
    return HourlyVerdict{false,
                         retry_after_hour(*std::min_element(times.begin(), times.end()), now)};
  times.push_back(now);
  return HourlyVerdict{};
}

}  // namespace kestrovan::access
