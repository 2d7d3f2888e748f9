#include "state/pin_files.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/files.h"
#include "platform/services.h"
#include "protocol/json_map.h"
#include "state/base64.h"
#include "state/private_file.h"

namespace kestrovan::state {
namespace json = protocol::json;
namespace fs = std::filesystem;

namespace {

constexpr char kPinTarget[] = "kestrovan_streamer::pin";
constexpr char kRememberedTarget[] = "kestrovan_streamer::remembered";

// The order n of the P-256 group (SEC 2 §2.4.2), big-endian.
constexpr std::array<uint8_t, 32> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

constexpr json::FieldSpec kPinFields[] = {
    json::field<&PinStored::v>("v"),           json::field<&PinStored::salt>("salt"),
    json::field<&PinStored::kdf>("kdf"),       json::field<&PinStored::w>("w"),
    json::field<&PinStored::set_at>("set_at"),
};
constexpr json::RecordSpec kPinRecord{"struct Stored", kPinFields};

constexpr json::FieldSpec kAttemptsFields[] = {
    json::field<&Attempts::failures>("failures"),
    json::field<&Attempts::locked_until, json::Omit::IfNone>("locked_until",
                                                             json::Presence::Optional,
                                                             true),
};
constexpr json::RecordSpec kAttemptsRecord{"struct Attempts", kAttemptsFields};

constexpr json::FieldSpec kPhoneFields[] = {
    json::field<&Phone::id>("id"),
    json::field<&Phone::key>("key"),
    json::field<&Phone::account>("account"),
    json::field<&Phone::label>("label"),
    json::field<&Phone::salt>("salt"),
    json::field<&Phone::created_at>("created_at"),
    json::field<&Phone::last_used_at>("last_used_at"),
};
constexpr json::RecordSpec kPhoneRecord{"struct Phone", kPhoneFields};

}  // namespace

bool read_value(json::Source& s, Phone& out) {
  return json::read_record(s, kPhoneRecord, &out);
}
void write_value(json::JsonWriter& w, const Phone& value) {
  json::write_record(w, kPhoneRecord, &value);
}

namespace {

constexpr json::FieldSpec kPhonesFields[] = {
    json::field<&PhonesStored::v>("v"),
    json::field<&PhonesStored::phones>("phones"),
};
constexpr json::RecordSpec kPhonesRecord{"struct Stored", kPhonesFields};

template <class T>
json::ReadResult<T> read_as(std::string_view text, const json::RecordSpec& spec) {
  T out;
  struct Ctx {
    const json::RecordSpec* spec;
    T* out;
  } ctx{&spec, &out};
  auto error = json::read_text(
      text,
      [](json::Source& s, void* c) {
        auto* x = static_cast<Ctx*>(c);
        return json::read_record(s, *x->spec, x->out);
      },
      &ctx);
  if (error)
    return Err<json::ReadError>{std::move(*error)};
  return out;
}

template <class T>
std::string encode(const T& value, const json::RecordSpec& spec, json::JsonWriter::Style style) {
  std::string out;
  out.reserve(128);
  json::JsonWriter w(out, style);
  json::write_record(w, spec, &value);
  return out;
}

bool remove_if_present(const fs::path& path) {
  auto removed = platform::files().remove(path);
  if (removed.ok())
    return true;
  if (!is_missing(removed.error()))
    throw Error(removed.error().text).with_context(fmt::format("removing {}", path.string()));
  return false;
}

// A reader's fault without the values of the file it quotes: "invalid type: string \"...\",
// expected u32 at line 1 column 9" becomes "invalid type: string, expected u32 at line 1 column
// 9". The fault's kind, the expected type and the position are the reader's own words.
std::string fault_without_values(std::string_view message) {
  std::string_view position;
  if (size_t at = message.rfind(" at line "); at != std::string_view::npos) {
    position = message.substr(at);
    message = message.substr(0, at);
  }
  std::string head(message);
  for (std::string_view kind : {"invalid type: ", "invalid value: "}) {
    if (!message.starts_with(kind))
      continue;
    const size_t expected = message.rfind(", expected ");
    std::string_view found =
        message.substr(kind.size(), expected == std::string_view::npos ? std::string_view::npos
                                                                       : expected - kind.size());
    found = found.substr(0, std::min(found.find(" `"), found.find(" \"")));
    head = std::string(kind) + std::string(found);
    if (expected != std::string_view::npos)
      head += message.substr(expected);
  }
  if (message.starts_with("unknown variant `")) {
    const size_t expected = message.find("`, expected ");
    head = "unknown variant";
    if (expected != std::string_view::npos)
      head += message.substr(expected + 1);
  }
  return head + std::string(position);
}

}  // namespace

fs::path pin_json_path(const fs::path& direct) {
  return direct / "pin.json";
}
fs::path pin_attempts_path(const fs::path& direct) {
  return direct / "pin_attempts.json";
}
fs::path pin_phones_path(const fs::path& direct) {
  return direct / "pin_phones.json";
}

std::string encode_pin_stored(const PinStored& s) {
  return encode(s, kPinRecord, json::JsonWriter::Style::Pretty);
}
std::string encode_attempts(const Attempts& a) {
  return encode(a, kAttemptsRecord, json::JsonWriter::Style::Compact);
}
std::string encode_phones(const PhonesStored& p) {
  return encode(p, kPhonesRecord, json::JsonWriter::Style::Pretty);
}
json::ReadResult<PinStored> de_pin_stored(std::string_view t) {
  return read_as<PinStored>(t, kPinRecord);
}
json::ReadResult<Attempts> de_attempts(std::string_view t) {
  return read_as<Attempts>(t, kAttemptsRecord);
}
json::ReadResult<PhonesStored> de_phones(std::string_view t) {
  return read_as<PhonesStored>(t, kPhonesRecord);
}

void write_pin_store(const fs::path& direct, const PinStored& stored) {
  write_private_file_atomically(pin_json_path(direct), encode_pin_stored(stored));
}

std::optional<PinRecord> read_pin_store(const fs::path& direct) {
  const fs::path path = pin_json_path(direct);
  auto bytes = platform::files().read(path);
  if (!bytes.ok()) {
    if (is_missing(bytes.error()))
      return std::nullopt;
    throw Error(bytes.error().text).with_context(fmt::format("reading {}", path.string()));
  }
  auto stored = de_pin_stored(bytes.value());
  if (!stored.ok())
    throw Error(fault_without_values(stored.error().message))
        .with_context(fmt::format("reading {}", path.string()));
  PinRecord record;
  record.stored = std::move(stored).value();
  const PinStored& s = record.stored;
  if (s.v != 1 || s.kdf != kPinKdf)
    throw Error::format("{} is of another version ({} {})", path.string(), s.v, s.kdf);
  auto salt = base64_decode(s.salt);
  if (!salt)
    throw Error("malformed bytes").with_context("the PIN's salt");
  if (salt->size() < 8)
    throw Error("the PIN's salt is too short");
  record.salt = std::move(*salt);
  auto w = base64_decode(s.w);
  if (!w)
    throw Error("malformed bytes").with_context("the PIN's w");
  if (w->size() != 32 ||
      !std::lexicographical_compare(w->begin(), w->end(), kP256Order.begin(), kP256Order.end())) {
    throw Error("not a valid w").with_context("the PIN's w");
  }
  std::copy(w->begin(), w->end(), record.w.begin());
  return record;
}

bool remove_pin_store(const fs::path& direct) {
  return remove_if_present(pin_json_path(direct));
}

bool write_attempts(const fs::path& direct, const Attempts& attempts) {
  try {
    write_private_file_atomically(pin_attempts_path(direct), encode_attempts(attempts));
    return true;
  } catch (const Error& e) {
    KLOG_WARN(kPinTarget,
              fmt::format("could not keep the count of wrong PINs on disk; kept in memory: {}",
                          e.joined()));
    return false;
  }
}

std::variant<Attempts, Error> read_attempts(const fs::path& direct) {
  const fs::path path = pin_attempts_path(direct);
  auto bytes = platform::files().read(path);
  if (!bytes.ok()) {
    if (is_missing(bytes.error()))
      return Attempts{};
    return Error(bytes.error().text).with_context(fmt::format("reading {}", path.string()));
  }
  auto attempts = de_attempts(bytes.value());
  if (!attempts.ok())
    return Error::format("{} is not a count: {}", path.string(), attempts.error().message);
  return std::move(attempts).value();
}

void remove_attempts(const fs::path& direct) {
  remove_if_present(pin_attempts_path(direct));
}

void write_phones(const fs::path& direct, const std::vector<Phone>& phones) {
  if (phones.empty()) {
    remove_if_present(pin_phones_path(direct));
    return;
  }
  write_private_file_atomically(pin_phones_path(direct), encode_phones(PhonesStored{1, phones}));
}

std::vector<Phone> read_phones(const fs::path& direct) {
  const fs::path path = pin_phones_path(direct);
  auto bytes = platform::files().read(path);
  if (!bytes.ok()) {
    if (!is_missing(bytes.error())) {
      KLOG_WARN(kRememberedTarget, fmt::format("{} cannot be read, so no phone is remembered: {}",
                                               path.string(), bytes.error().text));
    }
    return {};
  }
  auto stored = de_phones(bytes.value());
  if (!stored.ok()) {
    KLOG_WARN(kRememberedTarget, fmt::format("{} is spoiled, so no phone is remembered: {}",
                                             path.string(), stored.error().message));
    return {};
  }
  if (stored.value().v != 1) {
    KLOG_WARN(kRememberedTarget,
              fmt::format("{} is of another version ({})", path.string(), stored.value().v));
    return {};
  }
  return std::move(stored).value().phones;
}

}  // namespace kestrovan::state
