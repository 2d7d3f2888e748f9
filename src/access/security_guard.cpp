#include "access/security_guard.h"

#include "access/security_guard_tables.h"
#include "base/log.h"
#include "platform/services.h"

namespace kestrovan::access {

std::shared_ptr<SecurityGuard> SecurityGuard::open(SecurityConfig config,
                                                   const std::filesystem::path& data_dir) {
  // The store makes the audit log from the configuration, on audit_path exactly as configured.
  std::shared_ptr<SecurityStore> store = open_file_store(data_dir, config);
  return create(std::move(config), std::move(store));
}

SecurityGuard::SecurityGuard(SecurityConfig config, std::shared_ptr<SecurityStore> store)
    : config_(std::move(config)),
      store_(std::move(store)),
      state_(std::make_unique<NamedMutex<Tables>>("security state")) {}

std::shared_ptr<SecurityGuard> SecurityGuard::create(SecurityConfig config,
                                                     std::shared_ptr<SecurityStore> store) {
  std::shared_ptr<SecurityGuard> guard(new SecurityGuard(std::move(config), std::move(store)));
  SecurityStore& s = *guard->store_;

  std::optional<uint64_t> version;
  if (auto v = s.blocks_version(); v.ok())
    version = v.value();

  auto loaded = s.load_blocks();
  if (loaded.ok()) {
    auto tables = guard->state_->lock();
    for (Block& block : loaded.value()) {
      tables->strike_table[block.subject] = block.strikes;
      Subject subject = block.subject;
      tables->block_table.insert_or_assign(std::move(subject), std::move(block));
    }
  } else if (version) {
    KLOG_WARN(kSecurityTarget,
              fmt::format("could not read the blocks: {}", loaded.error().joined()));
  }
  // Recorded even when the load failed, so an unchanged bad file is not read again.
  *guard->loaded_version_.lock() = version;
  *guard->last_reload_check_.lock() = platform::clock().steady_now();
  return guard;
}

void SecurityGuard::emit_audit(AuditEvent event) const {
  {
    auto listeners = audit_listeners_.read();
    for (const AuditListener& listener : *listeners)
      listener(event);
  }
  store_->append_audit(event);
}

void SecurityGuard::add_audit_listener(AuditListener listener) const {
  audit_listeners_.write()->push_back(std::move(listener));
}

std::vector<std::string> SecurityGuard::recent_audit(size_t limit) const {
  return store_->recent_audit(limit);
}

bool SecurityGuard::is_listed(const IpAddress& ip) const {
  return is_listed_ip(config_, ip);
}

void SecurityGuard::forget_counts(Tables& tables, const Subject& subject) {
  tables.strike_table.erase(subject);
  if (const auto* s = std::get_if<SubjectIp>(&subject)) {
    const std::string a = address_text(canonical_address(s->ip));
    tables.address_failure_times.map.erase(a);
    tables.spray_windows.map.erase(a);
    tables.bad_token_times.map.erase(a);
    tables.authz_denial_times.map.erase(a);
    tables.rate_buckets.erase(a);
    tables.hour_times.erase(a);
    std::erase_if(tables.login_failure_times.map,
                  [&](const auto& entry) { return entry.first.address == a; });
  } else if (const auto* s = std::get_if<SubjectAccount>(&subject)) {
    std::erase_if(tables.login_failure_times.map,
                  [&](const auto& entry) { return entry.first.account == s->account; });
  } else {
    const auto& from = std::get<SubjectAccountFrom>(subject);
    tables.login_failure_times.map.erase(
        LoginKey{from.account, address_text(canonical_address(from.ip))});
  }
}

GuardTableSizes SecurityGuard::table_sizes() const {
  auto t = state_->lock();
  return GuardTableSizes{
      .blocks = t->block_table.size(),
      .strikes = t->strike_table.size(),
      .login_failures = t->login_failure_times.map.size(),
      .address_failures = t->address_failure_times.map.size(),
      .spray_windows = t->spray_windows.map.size(),
      .bad_tokens = t->bad_token_times.map.size(),
      .authz_denials = t->authz_denial_times.map.size(),
      .rate_buckets = t->rate_buckets.size(),
      .minute_times = t->minute_times.map.size(),
      .hour_times = t->hour_times.size(),
  };
}

}  // namespace kestrovan::access
