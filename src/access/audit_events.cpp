#include "access/audit_events.h"

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/check.h"

namespace kestrovan::access {

namespace {

std::optional<std::string> ip_text(const std::optional<IpAddress>& ip) {
  if (!ip)
    return std::nullopt;
  return ip->to_string();
}

std::optional<std::string> opt_text(const std::optional<std::string_view>& text) {
  if (!text)
    return std::nullopt;
  return std::string(*text);
}

// The record every constructor fills: the optional members as given.
AuditEvent make(std::string_view kind,
                std::optional<std::string> user,
                std::optional<std::string> ip,
                std::optional<std::string> reason,
                std::optional<std::string> detail) {
  AuditEvent e = audit_event_base(kind);
  e.user = std::move(user);
  e.ip = std::move(ip);
  e.reason = std::move(reason);
  e.detail = std::move(detail);
  return e;
}

AuditEvent user_ip(std::string_view kind,
                   std::string_view user,
                   const IpAddress& ip,
                   std::optional<std::string> detail,
                   std::optional<std::string> reason = std::nullopt) {
  return make(kind, std::string(user), ip.to_string(), std::move(reason), std::move(detail));
}

}  // namespace

std::string audit_fingerprint(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int length = 0;
  CHECK(EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

AuditEvent audit_event_login_fail(std::string_view user, const IpAddress& ip, uint64_t failures) {
  return user_ip("login_fail", user, ip, fmt::format("failures_in_window={}", failures),
                 "bad_credentials");
}
AuditEvent audit_event_login_ok(std::string_view user, const IpAddress& ip) {
  return user_ip("login_ok", user, ip, std::nullopt);
}
AuditEvent audit_event_password_ok(std::string_view user,
                                   const IpAddress& ip,
                                   std::string_view next) {
  return user_ip("password_ok", user, ip, fmt::format("next={}", next));
}
AuditEvent audit_event_usage_view(std::string_view user, const IpAddress& ip, std::string detail) {
  return user_ip("usage_view", user, ip, std::move(detail));
}
AuditEvent audit_event_pc_repaired(std::string_view user,
                                   const IpAddress& ip,
                                   std::string_view streamer) {
  return user_ip("pc_repaired", user, ip, fmt::format("streamer={}", streamer));
}
AuditEvent audit_event_authz_denied(std::string_view user,
                                    const IpAddress& ip,
                                    std::string_view target) {
  return user_ip("authz_denied", user, ip, fmt::format("target={}", target));
}
AuditEvent audit_event_ledger_entry(std::string_view user,
                                    const IpAddress& ip,
                                    std::string detail) {
  return user_ip("ledger_entry", user, ip, std::move(detail));
}
AuditEvent audit_event_pc_limit_set(std::string_view user,
                                    const IpAddress& ip,
                                    std::string detail) {
  return user_ip("pc_limit_set", user, ip, std::move(detail));
}
AuditEvent audit_event_pc_limit(std::string_view user,
                                const IpAddress& ip,
                                std::string_view reason,
                                uint32_t limit) {
  return user_ip("pc_limit", user, ip, fmt::format("limit={}", limit), std::string(reason));
}
AuditEvent audit_event_rate_limited(const IpAddress& ip, std::string_view path) {
  return make("rate_limited", std::nullopt, ip.to_string(), std::nullopt,
              fmt::format("path={}", path));
}
AuditEvent audit_event_support_view(std::string_view user,
                                    const IpAddress& ip,
                                    std::string detail) {
  return user_ip("support_view", user, ip, std::move(detail));
}
AuditEvent audit_event_ws_auth_fail(const IpAddress& ip, std::string_view token) {
  return make("ws_auth_fail", std::nullopt, ip.to_string(), std::nullopt,
              fmt::format("token={}", audit_fingerprint(token)));
}
AuditEvent audit_event_ws_auth_fail_user(const IpAddress& ip,
                                         std::string_view token,
                                         std::string_view user,
                                         std::string_view reason,
                                         std::string_view note) {
  return user_ip("ws_auth_fail", user, ip,
                 fmt::format("token={} {}", audit_fingerprint(token), note), std::string(reason));
}
AuditEvent audit_event_owner_changed(std::string_view user,
                                     const IpAddress& ip,
                                     std::string detail) {
  return user_ip("owner_changed", user, ip, std::move(detail));
}
AuditEvent audit_event_owner_created(std::string_view user,
                                     const IpAddress& ip,
                                     std::string detail) {
  return user_ip("owner_created", user, ip, std::move(detail));
}
AuditEvent audit_event_token_rejected(const IpAddress& ip, std::string_view reason) {
  return make("token_rejected", std::nullopt, ip.to_string(), std::string(reason), std::nullopt);
}
AuditEvent audit_event_account_deleted(std::string_view user,
                                       const IpAddress& ip,
                                       std::string detail) {
  return user_ip("account_deleted", user, ip, std::move(detail));
}
AuditEvent audit_event_credits_granted(std::string_view user,
                                       const IpAddress& ip,
                                       std::string detail) {
  return user_ip("credits_granted", user, ip, std::move(detail));
}
AuditEvent audit_event_diagnostics_sent(std::string_view user,
                                        const IpAddress& ip,
                                        std::string_view streamer,
                                        int64_t id,
                                        int64_t bytes) {
  return user_ip("diagnostics_sent", user, ip,
                 fmt::format("streamer={} id={} bytes={}", streamer, id, bytes));
}
AuditEvent audit_event_pc_token_expired(std::string_view user,
                                        const IpAddress& ip,
                                        std::string_view streamer,
                                        int64_t unused_days) {
  return user_ip("pc_token_expired", user, ip,
                 fmt::format("streamer={} unused_days={}", streamer, unused_days), "unused");
}
AuditEvent audit_event_pc_token_rotated(std::string_view user,
                                        const std::optional<IpAddress>& ip,
                                        std::string_view streamer,
                                        std::string_view via) {
  return make("pc_token_rotated", std::string(user), ip_text(ip), std::nullopt,
              fmt::format("streamer={} via={}", streamer, via));
}
AuditEvent audit_event_diagnostics_viewed(std::string_view user,
                                          const IpAddress& ip,
                                          std::string_view owner,
                                          int64_t id) {
  return user_ip("diagnostics_viewed", user, ip, fmt::format("owner={} id={}", owner, id));
}
AuditEvent audit_event_diagnostics_deleted(std::string_view user, const IpAddress& ip, int64_t id) {
  return user_ip("diagnostics_deleted", user, ip, fmt::format("id={}", id));
}
AuditEvent audit_event_pairing_refused_old_pc(const std::optional<std::string_view>& user,
                                              const IpAddress& ip,
                                              std::string_view reason) {
  return make("pairing_refused_old_pc", opt_text(user), ip.to_string(), std::string(reason),
              std::nullopt);
}
AuditEvent audit_event_enroll_ok(std::string_view user,
                                 const IpAddress& ip,
                                 std::string_view streamer,
                                 bool replaced) {
  return user_ip("enroll_ok", user, ip, fmt::format("streamer={} replaced={}", streamer, replaced));
}
AuditEvent audit_event_signup(std::string_view user, const IpAddress& ip, std::string detail) {
  return user_ip("signup", user, ip, std::move(detail));
}
AuditEvent audit_event_blocked(std::string_view subject,
                               std::string_view rule,
                               uint64_t seconds,
                               uint32_t strikes) {
  return make(
      "blocked", std::nullopt, std::nullopt, std::nullopt,
      fmt::format("subject={} rule={} seconds={} strikes={}", subject, rule, seconds, strikes));
}
AuditEvent audit_event_unblocked(std::string_view subject) {
  return make("unblocked", std::nullopt, std::nullopt, std::nullopt,
              fmt::format("subject={}", subject));
}
AuditEvent audit_event_totp_ok(std::string_view user,
                               const IpAddress& ip,
                               std::string_view method) {
  return user_ip("totp_ok", user, ip, fmt::format("method={}", method));
}
AuditEvent audit_event_totp_fail(std::string_view user,
                                 const IpAddress& ip,
                                 std::string_view reason,
                                 uint64_t failures) {
  return user_ip("totp_fail", user, ip, fmt::format("failures_in_window={}", failures),
                 std::string(reason));
}

AuditEvent audit_event_with_ip(std::string_view kind, const IpAddress& ip, std::string detail) {
  return make(kind, std::nullopt, ip.to_string(), std::nullopt, std::move(detail));
}
AuditEvent audit_event_user_ip(std::string_view kind,
                               std::string_view user,
                               const IpAddress& ip,
                               std::string detail) {
  return user_ip(kind, user, ip, std::move(detail));
}
AuditEvent audit_event_user_opt_ip(std::string_view kind,
                                   std::string_view user,
                                   const std::optional<IpAddress>& ip,
                                   std::string detail) {
  return make(kind, std::string(user), ip_text(ip), std::nullopt, std::move(detail));
}
AuditEvent audit_event_ip_reason(std::string_view kind,
                                 const IpAddress& ip,
                                 const std::optional<std::string_view>& reason,
                                 std::string detail) {
  return make(kind, std::nullopt, ip.to_string(), opt_text(reason), std::move(detail));
}
AuditEvent audit_event_full(std::string_view kind,
                            std::string_view user,
                            const std::optional<IpAddress>& ip,
                            const std::optional<std::string_view>& reason,
                            std::string detail) {
  return make(kind, std::string(user), ip_text(ip), opt_text(reason), std::move(detail));
}

}  // namespace kestrovan::access
