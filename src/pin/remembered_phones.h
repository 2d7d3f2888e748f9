// The remembered phones: phones that proved the PIN and were given a credential, kept in
// pin_phones.json as the key derived from the credential's secret, with the account and the PIN
// salt under which each was remembered. At most 20; a phone unused for 90 days has expired.
//
// remember_phone, check_remembered_phone, note_phone_use and forget_all_phones hold the store's
// lock for their whole run, and within it the PIN folder's lock (pin_state.h);
// list_remembered_phones and remembered_phone_label read without either (writes replace the file
// whole). Phones are found by the base64 text of their id, the first match in file order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pin/pin_state.h"
#include "pin/remember.h"
#include "state/pin_files.h"

namespace kestrovan::pin {

inline constexpr size_t kMaxRememberedPhones = 20;
inline constexpr int64_t kPhoneExpirySecs = 7'776'000;  // 90 days unused

enum class PhoneRefusal : uint8_t { Unknown, OtherAccount, OtherPin, Expired };
// "unknown", "another account", "another PIN", "expired" (the gate's log and audit).
std::string_view phone_refusal_text(PhoneRefusal refusal);

// The phone's key, or why it is refused.
using PhoneCheck = std::variant<CredentialKey, PhoneRefusal>;

struct PhoneSummary {
  std::string label;
  std::string account;
  int64_t created_at = 0;
  int64_t last_used_at = 0;
  bool operator==(const PhoneSummary&) const = default;
};

// The list in file order; empty (logged) when the file cannot be read, is spoiled or of another
// version. Never fails.
std::vector<state::Phone> load_remembered_phones(const std::filesystem::path& folder);
// Writes the list, or removes the file when it is empty. Throws Error.
void save_remembered_phones(const RememberedPhones& store, const std::vector<state::Phone>& list);
// Whether a phone last used at `last_used_at` has expired by `now`.
bool phone_expired(int64_t last_used_at, int64_t now);
// Removes the expired phones; gives their labels in list order.
std::vector<std::string> drop_expired_phones(std::vector<state::Phone>& list, int64_t now);
// Logs and audits ("pc_phone_expired", "label={}") each expired phone.
void expire_remembered_phone(const RememberedPhones& store, const std::vector<std::string>& labels);

// A new credential for a phone that proved the PIN; the least recently used phone goes past 20.
// Throws Error when the list cannot be saved (then nothing is remembered).
Credential remember_phone(RememberedPhones& store,
                          std::string_view account,
                          std::string_view label,
                          std::string_view salt_text,
                          int64_t now);
// Checks in this order: id, expiry (every expired phone is then removed), account, PIN salt, key.
PhoneCheck check_remembered_phone(RememberedPhones& store,
                                  std::span<const uint8_t> id,
                                  std::string_view account,
                                  std::string_view salt_text,
                                  int64_t now);
// Moves the phone's last use to now; false when no phone has the id. A failed save is logged.
bool note_phone_use(RememberedPhones& store, std::span<const uint8_t> id, int64_t now);
std::optional<std::string> remembered_phone_label(const RememberedPhones& store,
                                                  std::span<const uint8_t> id);
// The unexpired phones, most recently used first (file order among equal times).
std::vector<PhoneSummary> list_remembered_phones(const RememberedPhones& store, int64_t now);
// Removes pin_phones.json; gives how many unexpired phones it held. Throws Error "removing {}".
size_t forget_all_phones(RememberedPhones& store, int64_t now);
// forget_all_phones now, logged and audited ("pc_phones_forgotten", "count={} by={}") when it
// forgot any. Reasons: "pin set", "pin cleared", "cli", "tray".
size_t forget_remembered_phones(PinState& state, std::string_view reason);

// A missing file is no error; another failure throws "removing {}".
void remove_file_with_context(const std::filesystem::path& path);

}  // namespace kestrovan::pin
