#include "platform/sim/sim_registry.h"

#include <algorithm>

#include "base/ascii.h"
#include "platform/services.h"
#include "platform/sim/desktop_store.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {
namespace {

constexpr char kFile[] = "registry.json";

// Explorer keeps the virtual desktops' order and the one on screen under this key. The machine
// mirrors its desktops there: a value the registry file does not hold is read from
// desktop/windows.json (so a test may still store a value of its own, good or malformed).
constexpr std::string_view kVirtualDesktopsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VirtualDesktops";

std::optional<RegValue> mirrored_desktop_value(const std::filesystem::path& root,
                                               RegHive hive,
                                               std::string_view key,
                                               std::string_view name) {
  if (hive != RegHive::CurrentUser || !ascii_iequal(key, kVirtualDesktopsKey))
    return std::nullopt;
  const bool order = ascii_iequal(name, "VirtualDesktopIDs");
  if (!order && !ascii_iequal(name, "CurrentVirtualDesktop"))
    return std::nullopt;
  DesktopStore store(root);
  const auto state = store.state();
  RegValue value{RegType::Binary, {}};
  auto append = [&](const Guid& id) {
    for (uint8_t b : id.bytes)
      value.bytes.push_back(static_cast<std::byte>(b));
  };
  if (order) {
    for (const Guid& id : state->virtual_desktops)
      append(id);
  } else {
    append(state->current_desktop);
  }
  return value;
}

const char* hive_name(RegHive hive) {
  return hive == RegHive::LocalMachine ? "HKLM" : "HKCU";
}

// Whether `path` names `key` or a key below it.
bool at_or_below(std::string_view path, std::string_view key) {
  if (key.empty())
    return true;
  if (path.size() < key.size() || !ascii_iequal(path.substr(0, key.size()), key))
    return false;
  return path.size() == key.size() || path[key.size()] == '\\';
}

std::string clean_path(std::string_view path) {
  while (!path.empty() && path.front() == '\\')
    path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\')
    path.remove_suffix(1);
  return std::string(path);
}

std::string joined(std::string_view key, std::string_view sub) {
  const std::string rest = clean_path(sub);
  if (key.empty())
    return rest;
  if (rest.empty())
    return std::string(key);
  return std::string(key) + "\\" + rest;
}

const char* type_name(RegType type) {
  switch (type) {
    case RegType::None:
      return "REG_NONE";
    case RegType::String:
      return "REG_SZ";
    case RegType::ExpandString:
      return "REG_EXPAND_SZ";
    case RegType::Binary:
      return "REG_BINARY";
    case RegType::Dword:
      return "REG_DWORD";
    case RegType::MultiString:
      return "REG_MULTI_SZ";
    case RegType::Qword:
      return "REG_QWORD";
  }
  return "REG_BINARY";
}

std::optional<RegType> type_from_name(std::string_view name) {
  for (RegType t : {RegType::None, RegType::String, RegType::ExpandString, RegType::Binary,
                    RegType::Dword, RegType::MultiString, RegType::Qword}) {
    if (name == type_name(t))
      return t;
  }
  return std::nullopt;
}

std::optional<std::vector<std::byte>> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0)
    return std::nullopt;
  std::vector<std::byte> out;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<std::byte>(hi * 16 + lo));
  }
  return out;
}

uint64_t little_endian(const std::vector<std::byte>& bytes, size_t n) {
  uint64_t v = 0;
  for (size_t i = std::min(n, bytes.size()); i-- > 0;)
    v = (v << 8) | static_cast<uint8_t>(bytes[i]);
  return v;
}

// The member of `object` whose name equals `name` ignoring ASCII case.
nlohmann::json::iterator find_member(nlohmann::json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (ascii_iequal(it.key(), name))
      return it;
  }
  return object.end();
}

bool key_exists(const nlohmann::json& hive, std::string_view path) {
  if (path.empty())
    return true;
  for (auto it = hive.begin(); it != hive.end(); ++it) {
    if (at_or_below(it.key(), path))
      return true;
  }
  return false;
}

bool may_write(RegHive hive) {
  if (hive == RegHive::CurrentUser)
    return true;
  if (!platform::installed())
    return false;
  auto facts = platform::tokens().self_facts();
  return facts && (facts->elevation == Elevation::Full || facts->local_system);
}

SysError not_found() {
  return SysError{win::kFileNotFound, "The system cannot find the file specified."};
}
SysError denied() {
  return SysError{win::kAccessDenied, "Access is denied."};
}

class SimKey final : public RegistryKey {
 public:
  SimKey(std::filesystem::path root,
         std::shared_ptr<CachedJsonFile> file,
         RegHive hive,
         std::string path,
         bool writable)
      : root_(std::move(root)),
        file_(std::move(file)),
        hive_(hive),
        path_(std::move(path)),
        writable_(writable) {}

  Outcome<RegValue> value(std::string_view name) override {
    auto hive = this->hive();
    auto key = find_member(hive, path_);
    const bool stored = key != hive.end() && key->is_object();
    auto found = stored ? find_member(*key, name) : key;
    if (!stored || found == key->end()) {
      if (auto mirrored = mirrored_desktop_value(root_, hive_, path_, name))
        return std::move(*mirrored);
      return Err{not_found()};
    }
    auto value = registry_value_from_json(*found);
    if (!value)
      return Err{SysError{13, "The data is invalid."}};
    return std::move(*value);
  }

  Outcome<> set(std::string_view name, const RegValue& value) override {
    return change([&](nlohmann::json& key) -> Outcome<> {
      auto found = find_member(key, name);
      const std::string stored = found == key.end() ? std::string(name) : found.key();
      key[stored] = registry_value_json(value);
      return {};
    });
  }

  Outcome<> remove(std::string_view name) override {
    return change([&](nlohmann::json& key) -> Outcome<> {
      auto found = find_member(key, name);
      if (found == key.end())
        return Err{not_found()};
      key.erase(found);
      return {};
    });
  }

  Outcome<std::vector<std::string>> subkeys() override {
    const auto hive = this->hive();
    if (!key_exists(hive, path_))
      return Err{not_found()};
    std::vector<std::string> names;
    for (auto it = hive.begin(); it != hive.end(); ++it) {
      const std::string& stored = it.key();
      if (!at_or_below(stored, path_) || stored.size() == path_.size())
        continue;
      std::string_view rest = std::string_view(stored).substr(path_.empty() ? 0 : path_.size() + 1);
      rest = rest.substr(0, rest.find('\\'));
      if (rest.empty())
        continue;
      if (std::none_of(names.begin(), names.end(),
                       [&](const std::string& n) { return ascii_iequal(n, rest); })) {
        names.emplace_back(rest);
      }
    }
    return names;
  }

  Outcome<std::vector<std::string>> values() override {
    auto hive = this->hive();
    if (!key_exists(hive, path_))
      return Err{not_found()};
    std::vector<std::string> names;
    auto key = find_member(hive, path_);
    if (key != hive.end() && key->is_object()) {
      for (auto it = key->begin(); it != key->end(); ++it)
        names.push_back(it.key());
    }
    return names;
  }

  Outcome<std::unique_ptr<RegistryKey>> create(std::string_view path) override {
    const std::string full = joined(path_, path);
    if (!writable_ || !may_write(hive_))
      return Err{denied()};
    RootLock lock(root_);
    auto all = read_all();
    auto& hive = all[hive_name(hive_)];
    if (find_member(hive, full) == hive.end())
      hive[full] = nlohmann::json::object();
    write_json_file(root_ / kFile, all);
    return std::unique_ptr<RegistryKey>(std::make_unique<SimKey>(root_, file_, hive_, full, true));
  }

  Outcome<> remove_tree(std::string_view path) override {
    const std::string full = joined(path_, path);
    if (!writable_ || !may_write(hive_))
      return Err{denied()};
    RootLock lock(root_);
    auto all = read_all();
    auto& hive = all[hive_name(hive_)];
    bool removed = false;
    for (auto it = hive.begin(); it != hive.end();) {
      if (!full.empty() && at_or_below(it.key(), full)) {
        it = hive.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    if (!removed)
      return Err{not_found()};
    write_json_file(root_ / kFile, all);
    return {};
  }

 private:
  nlohmann::json hive() {
    auto all = file_->get();
    auto it = all.find(hive_name(hive_));
    return it != all.end() && it->is_object() ? *it : nlohmann::json::object();
  }

  nlohmann::json read_all() {
    auto all = read_json_file(root_ / kFile).value_or(nlohmann::json::object());
    if (!all.is_object())
      all = nlohmann::json::object();
    if (!all[hive_name(hive_)].is_object())
      all[hive_name(hive_)] = nlohmann::json::object();
    return all;
  }

  // A read-modify-write of this key's values under the root lock.
  template <class F>
  Outcome<> change(F&& edit) {
    if (!writable_ || !may_write(hive_))
      return Err{denied()};
    RootLock lock(root_);
    auto all = read_all();
    auto& hive = all[hive_name(hive_)];
    if (!key_exists(hive, path_))
      return Err{not_found()};
    auto key = find_member(hive, path_);
    if (key == hive.end()) {
      hive[path_] = nlohmann::json::object();
      key = find_member(hive, path_);
    }
    if (!key->is_object())
      *key = nlohmann::json::object();
    if (auto done = edit(*key); !done)
      return done;
    write_json_file(root_ / kFile, all);
    return {};
  }

  std::filesystem::path root_;
  std::shared_ptr<CachedJsonFile> file_;
  RegHive hive_;
  std::string path_;
  bool writable_;
};

}  // namespace

nlohmann::json registry_value_json(const RegValue& value) {
  nlohmann::json out = {{"type", type_name(value.type)}};
  switch (value.type) {
    case RegType::String:
    case RegType::ExpandString:
      if (auto text = reg_text(value)) {
        out["data"] = *text;
        return out;
      }
      break;
    case RegType::Dword:
      if (value.bytes.size() == 4) {
        out["data"] = little_endian(value.bytes, 4);
        return out;
      }
      break;
    case RegType::Qword:
      if (value.bytes.size() == 8) {
        out["data"] = little_endian(value.bytes, 8);
        return out;
      }
      break;
    case RegType::MultiString: {
      nlohmann::json list = nlohmann::json::array();
      std::vector<std::byte> part;
      bool clean = value.bytes.size() % 2 == 0;
      for (size_t i = 0; clean && i + 1 < value.bytes.size(); i += 2) {
        if (value.bytes[i] == std::byte{0} && value.bytes[i + 1] == std::byte{0}) {
          if (part.empty())
            break;  // the closing NUL
          auto text = reg_text(RegValue{RegType::String, part});
          if (!text)
            clean = false;
          else
            list.push_back(*text);
          part.clear();
        } else {
          part.push_back(value.bytes[i]);
          part.push_back(value.bytes[i + 1]);
        }
      }
      if (clean && part.empty()) {
        out["data"] = list;
        return out;
      }
      break;
    }
    default:
      break;
  }
  out["data"] = lower_hex(
      std::span(reinterpret_cast<const uint8_t*>(value.bytes.data()), value.bytes.size()));
  out["hex"] = true;
  return out;
}

std::optional<RegValue> registry_value_from_json(const nlohmann::json& value) {
  if (!value.is_object())
    return std::nullopt;
  const auto type_it = value.find("type");
  if (type_it == value.end() || !type_it->is_string())
    return std::nullopt;
  auto type = type_from_name(type_it->get<std::string>());
  if (!type)
    return std::nullopt;
  const auto data = value.find("data");
  if (data == value.end())
    return RegValue{*type, {}};
  if (value.value("hex", false)) {
    if (!data->is_string())
      return std::nullopt;
    auto bytes = bytes_of_hex(data->get<std::string>());
    if (!bytes)
      return std::nullopt;
    return RegValue{*type, std::move(*bytes)};
  }
  switch (*type) {
    case RegType::String:
    case RegType::ExpandString:
      if (!data->is_string())
        return std::nullopt;
      return reg_string(data->get<std::string>(), *type);
    case RegType::Dword:
    case RegType::Qword: {
      if (!data->is_number_unsigned() && !data->is_number_integer())
        return std::nullopt;
      const uint64_t v = data->get<uint64_t>();
      RegValue out{*type, {}};
      for (size_t i = 0; i < (*type == RegType::Dword ? 4u : 8u); ++i)
        out.bytes.push_back(static_cast<std::byte>(v >> (8 * i)));
      return out;
    }
    case RegType::MultiString: {
      if (!data->is_array())
        return std::nullopt;
      RegValue out{RegType::MultiString, {}};
      for (const auto& item : *data) {
        if (!item.is_string())
          return std::nullopt;
        auto part = reg_string(item.get<std::string>());
        out.bytes.insert(out.bytes.end(), part.bytes.begin(), part.bytes.end());
      }
      out.bytes.push_back(std::byte{0});
      out.bytes.push_back(std::byte{0});
      return out;
    }
    default:
      if (!data->is_string())
        return std::nullopt;
      if (auto bytes = bytes_of_hex(data->get<std::string>()))
        return RegValue{*type, std::move(*bytes)};
      return std::nullopt;
  }
}

SimRegistry::SimRegistry(std::filesystem::path root)
    : root_(root), file_(std::make_shared<CachedJsonFile>(root / kFile)) {}

Outcome<std::unique_ptr<RegistryKey>> SimRegistry::open(RegHive hive,
                                                        std::string_view path,
                                                        RegAccess access) {
  const std::string clean = clean_path(path);
  auto all = file_->get();
  auto it = all.find(hive_name(hive));
  const nlohmann::json stored = it != all.end() && it->is_object() ? *it : nlohmann::json::object();
  if (!key_exists(stored, clean) &&
      !(hive == RegHive::CurrentUser && ascii_iequal(clean, kVirtualDesktopsKey)))
    return Err{not_found()};
  const bool writable = access == RegAccess::ReadWrite;
  if (writable && !may_write(hive))
    return Err{denied()};
  return std::unique_ptr<RegistryKey>(
      std::make_unique<SimKey>(root_, file_, hive, clean, writable));
}

}  // namespace kestrovan::platform::sim
