#include "pin/remembered_phones.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/check.h"
#include "base/log.h"
#include "hub/audit_append.h"
#include "pin/pin_crypto.h"
#include "platform/services.h"
#include "state/base64.h"

namespace kestrovan::pin {
namespace fs = std::filesystem;

namespace {

constexpr char kTarget[] = "kestrovan_streamer::remembered";
constexpr size_t kCredentialKeySize = 32;

using PhoneList = std::vector<state::Phone>;

PhoneList::iterator find_phone(PhoneList& list, std::span<const uint8_t> id) {
  const std::string text = state::base64_encode(id);
  return std::find_if(list.begin(), list.end(),
                      [&](const state::Phone& phone) { return phone.id == text; });
}

}  // namespace

std::string_view phone_refusal_text(PhoneRefusal refusal) {
  switch (refusal) {
    case PhoneRefusal::Unknown:
      return "unknown";
    case PhoneRefusal::OtherAccount:
      return "another account";
    case PhoneRefusal::OtherPin:
      return "another PIN";
    case PhoneRefusal::Expired:
      return "expired";
  }
  NOTREACHED();
}

PhoneList load_remembered_phones(const fs::path& folder) {
  return state::read_phones(folder);
}

void save_remembered_phones(const RememberedPhones& store, const PhoneList& list) {
  state::write_phones(store.folder, list);
}

bool phone_expired(int64_t last_used_at, int64_t now) {
  // Wide enough for any pair of stored times.
  return static_cast<__int128>(now) - last_used_at >= kPhoneExpirySecs;
}

std::vector<std::string> drop_expired_phones(PhoneList& list, int64_t now) {
  std::vector<std::string> labels;
  std::erase_if(list, [&](const state::Phone& phone) {
    if (!phone_expired(phone.last_used_at, now))
      return false;
    labels.push_back(phone.label);
    return true;
  });
  return labels;
}

void expire_remembered_phone(const RememberedPhones& store,
                             const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    KLOG_INFO(kTarget, "a remembered phone expired: unused for 90 days", {"label", label});
    hub::append_audit_event(store.folder, "pc_phone_expired", std::nullopt,
                            fmt::format("label={}", label));
  }
}

Credential remember_phone(RememberedPhones& store,
                          std::string_view account,
                          std::string_view label,
                          std::string_view salt_text,
                          int64_t now) {
  std::lock_guard guard(store.mutex);
  auto lock = lock_pin_folder(store.folder);
  PhoneList list = load_remembered_phones(store.folder);
  expire_remembered_phone(store, drop_expired_phones(list, now));

  Credential credential;
  const SecretBytes id = random_secret(kCredentialIdSize);
  std::copy(id.span().begin(), id.span().end(), credential.id.begin());
  credential.secret = random_secret(kCredentialSecretSize);
  list.push_back(state::Phone{state::base64_encode(credential.id),
                              state::base64_encode(remembered_phone_key(credential.secret).bytes),
                              std::string(account), std::string(label), std::string(salt_text), now,
                              now});

  while (list.size() > kMaxRememberedPhones) {
    // min_element keeps the first of equal times: the one earlier in the file goes.
    auto oldest = std::min_element(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.last_used_at < b.last_used_at;
    });
    KLOG_INFO(kTarget,
              fmt::format("a remembered phone forgotten: more than {}", kMaxRememberedPhones),
              {"label", oldest->label});
    list.erase(oldest);
  }
  save_remembered_phones(store, list);
  return credential;
}

PhoneCheck check_remembered_phone(RememberedPhones& store,
                                  std::span<const uint8_t> id,
                                  std::string_view account,
                                  std::string_view salt_text,
                                  int64_t now) {
  std::lock_guard guard(store.mutex);
  auto lock = lock_pin_folder_or_warn(store.folder);
  PhoneList list = load_remembered_phones(store.folder);
  auto phone = find_phone(list, id);
  if (phone == list.end())
    return PhoneRefusal::Unknown;
  if (phone_expired(phone->last_used_at, now)) {
    const std::vector<std::string> labels = drop_expired_phones(list, now);
    try {
      save_remembered_phones(store, list);
    } catch (const Error& e) {
      KLOG_WARN(kTarget, fmt::format("could not remove expired phones: {}", e.joined()));
    }
    expire_remembered_phone(store, labels);
    return PhoneRefusal::Expired;
  }
  if (phone->account != account)
    return PhoneRefusal::OtherAccount;
  if (phone->salt != salt_text)
    return PhoneRefusal::OtherPin;
  auto key = state::base64_decode(phone->key);
  if (!key || key->size() != kCredentialKeySize)
    return PhoneRefusal::Unknown;
  CredentialKey out{SecretBytes(*key)};
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

bool note_phone_use(RememberedPhones& store, std::span<const uint8_t> id, int64_t now) {
  std::lock_guard guard(store.mutex);
  auto lock = lock_pin_folder_or_warn(store.folder);
  PhoneList list = load_remembered_phones(store.folder);
  auto phone = find_phone(list, id);
  if (phone == list.end())
    return false;
  phone->last_used_at = now;
  try {
    save_remembered_phones(store, list);
  } catch (const Error& e) {
    KLOG_WARN(kTarget, fmt::format("could not note a remembered phone's use: {}", e.joined()));
  }
  return true;
}

std::optional<std::string> remembered_phone_label(const RememberedPhones& store,
                                                  std::span<const uint8_t> id) {
  PhoneList list = load_remembered_phones(store.folder);
  auto phone = find_phone(list, id);
  if (phone == list.end())
    return std::nullopt;
  return phone->label;
}

std::vector<PhoneSummary> list_remembered_phones(const RememberedPhones& store, int64_t now) {
  PhoneList list = load_remembered_phones(store.folder);
  drop_expired_phones(list, now);
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.last_used_at > b.last_used_at; });
  std::vector<PhoneSummary> out;
  out.reserve(list.size());
  for (auto& phone : list) {
    out.push_back(PhoneSummary{std::move(phone.label), std::move(phone.account), phone.created_at,
                               phone.last_used_at});
  }
  return out;
}

size_t forget_all_phones(RememberedPhones& store, int64_t now) {
  std::lock_guard guard(store.mutex);
  auto lock = lock_pin_folder(store.folder);
  PhoneList list = load_remembered_phones(store.folder);
  drop_expired_phones(list, now);
  remove_file_with_context(state::pin_phones_path(store.folder));
  return list.size();
}

size_t forget_remembered_phones(PinState& state, std::string_view reason) {
  const size_t count = forget_all_phones(state.phones, pin_now());
  if (count > 0) {
    KLOG_INFO(kTarget, fmt::format("the remembered phones were forgotten ({})", reason),
              {"count", count});
    hub::append_audit_event(state.folder, "pc_phones_forgotten", std::nullopt,
                            fmt::format("count={} by={}", count, reason));
  }
  return count;
}

void remove_file_with_context(const fs::path& path) {
  auto removed = platform::files().remove(path);
  if (removed.ok())
    return;
  if (platform::is_missing(removed.error()))
    return;
  throw Error(removed.error().text).with_context(fmt::format("removing {}", path.string()));
}

}  // namespace kestrovan::pin
