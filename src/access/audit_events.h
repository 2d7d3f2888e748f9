// The vocabulary of the audit log: one constructor per kind of event of the security library, the
// general constructors that take the kind from their caller, the kinds the streamer writes, and a
// short fingerprint for texts that must not be written themselves.
//
// Every constructor starts from audit_event_base (the time and the kind); a text parameter always
// makes its member present (even empty), only optional parameters can leave one absent. Addresses
// are written in their standard text form (dotted decimal, RFC 5952 for IPv6). Kinds are constant
// texts.
//
// Secrets never reach the log: the token parameters of the ws_auth_fail kinds are written as their
// audit_fingerprint ("token=1a2b3c4d"), never as the token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "access/audit_event.h"

namespace kestrovan::access {

using IpAddress = boost::asio::ip::address;

// The kinds the streamer writes through audit_event_new.
inline constexpr std::string_view kPcPinSet = "pc_pin_set";
inline constexpr std::string_view kPcPinCleared = "pc_pin_cleared";
inline constexpr std::string_view kPcPhonesForgotten = "pc_phones_forgotten";
inline constexpr std::string_view kPcPhoneExpired = "pc_phone_expired";
inline constexpr std::string_view kPcSignedOut = "pc_signed_out";
inline constexpr std::string_view kPcPinOk = "pc_pin_ok";
inline constexpr std::string_view kPcPinFailed = "pc_pin_failed";
inline constexpr std::string_view kPcPinLockedOut = "pc_pin_locked_out";
inline constexpr std::string_view kPcPhoneOk = "pc_phone_ok";
inline constexpr std::string_view kPcPhoneRemembered = "pc_phone_remembered";
inline constexpr std::string_view kPcPhoneRefused = "pc_phone_refused";

// The first four bytes of SHA-256 (FIPS 180-4) of the text, as 8 lower-case hex digits.
std::string audit_fingerprint(std::string_view text);

// Per-kind constructors (kind in the name; member use as their parameters say).
AuditEvent audit_event_login_fail(std::string_view user, const IpAddress& ip, uint64_t failures);
AuditEvent audit_event_login_ok(std::string_view user, const IpAddress& ip);
AuditEvent audit_event_password_ok(std::string_view user,
                                   const IpAddress& ip,
                                   std::string_view next);
AuditEvent audit_event_usage_view(std::string_view user, const IpAddress& ip, std::string detail);
AuditEvent audit_event_pc_repaired(std::string_view user,
                                   const IpAddress& ip,
                                   std::string_view streamer);
AuditEvent audit_event_authz_denied(std::string_view user,
                                    const IpAddress& ip,
                                    std::string_view target);
AuditEvent audit_event_ledger_entry(std::string_view user, const IpAddress& ip, std::string detail);
AuditEvent audit_event_pc_limit_set(std::string_view user, const IpAddress& ip, std::string detail);
AuditEvent audit_event_pc_limit(std::string_view user,
                                const IpAddress& ip,
                                std::string_view reason,
                                uint32_t limit);
AuditEvent audit_event_rate_limited(const IpAddress& ip, std::string_view path);
AuditEvent audit_event_support_view(std::string_view user, const IpAddress& ip, std::string detail);
// `token` is written only as its fingerprint.
AuditEvent audit_event_ws_auth_fail(const IpAddress& ip, std::string_view token);
AuditEvent audit_event_ws_auth_fail_user(const IpAddress& ip,
                                         std::string_view token,
                                         std::string_view user,
                                         std::string_view reason,
                                         std::string_view note);
AuditEvent audit_event_owner_changed(std::string_view user,
                                     const IpAddress& ip,
                                     std::string detail);
AuditEvent audit_event_owner_created(std::string_view user,
                                     const IpAddress& ip,
                                     std::string detail);
AuditEvent audit_event_token_rejected(const IpAddress& ip, std::string_view reason);
AuditEvent audit_event_account_deleted(std::string_view user,
                                       const IpAddress& ip,
                                       std::string detail);
AuditEvent audit_event_credits_granted(std::string_view user,
                                       const IpAddress& ip,
                                       std::string detail);
AuditEvent audit_event_diagnostics_sent(std::string_view user,
                                        const IpAddress& ip,
                                        std::string_view streamer,
                                        int64_t id,
                                        int64_t bytes);
AuditEvent audit_event_pc_token_expired(std::string_view user,
                                        const IpAddress& ip,
                                        std::string_view streamer,
                                        int64_t unused_days);
AuditEvent audit_event_pc_token_rotated(std::string_view user,
                                        const std::optional<IpAddress>& ip,
                                        std::string_view streamer,
                                        std::string_view via);
AuditEvent audit_event_diagnostics_viewed(std::string_view user,
                                          const IpAddress& ip,
                                          std::string_view owner,
                                          int64_t id);
AuditEvent audit_event_diagnostics_deleted(std::string_view user, const IpAddress& ip, int64_t id);
AuditEvent audit_event_pairing_refused_old_pc(const std::optional<std::string_view>& user,
                                              const IpAddress& ip,
                                              std::string_view reason);
AuditEvent audit_event_enroll_ok(std::string_view user,
                                 const IpAddress& ip,
                                 std::string_view streamer,
                                 bool replaced);
AuditEvent audit_event_signup(std::string_view user, const IpAddress& ip, std::string detail);
// `subject` is the block list subject in its text form (address, account, or account@address).
AuditEvent audit_event_blocked(std::string_view subject,
                               std::string_view rule,
                               uint64_t seconds,
                               uint32_t strikes);
AuditEvent audit_event_unblocked(std::string_view subject);
AuditEvent audit_event_totp_ok(std::string_view user, const IpAddress& ip, std::string_view method);
AuditEvent audit_event_totp_fail(std::string_view user,
                                 const IpAddress& ip,
                                 std::string_view reason,
                                 uint64_t failures);

// General constructors; the caller names the kind.
AuditEvent audit_event_with_ip(std::string_view kind, const IpAddress& ip, std::string detail);
AuditEvent audit_event_user_ip(std::string_view kind,
                               std::string_view user,
                               const IpAddress& ip,
                               std::string detail);
AuditEvent audit_event_user_opt_ip(std::string_view kind,
                                   std::string_view user,
                                   const std::optional<IpAddress>& ip,
                                   std::string detail);
AuditEvent audit_event_ip_reason(std::string_view kind,
                                 const IpAddress& ip,
                                 const std::optional<std::string_view>& reason,
                                 std::string detail);
AuditEvent audit_event_full(std::string_view kind,
                            std::string_view user,
                            const std::optional<IpAddress>& ip,
                            const std::optional<std::string_view>& reason,
                            std::string detail);

}  // namespace kestrovan::access
