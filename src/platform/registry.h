// The registry family: keys of HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER with their values. Key
// and value names are case-insensitive and case-preserving; paths use "\" between key names. The
// empty value name is the key's default value.
//
// Values carry their Windows type and their bytes in the Windows form: strings (REG_SZ,
// REG_EXPAND_SZ) are UTF-16LE with a terminating NUL, REG_MULTI_SZ a list of such strings ended by
// one more NUL, REG_DWORD and REG_QWORD little-endian. reg_string and reg_text convert.
//
// Thread-safe. Failures answer SysError with Windows codes: 2 for a missing key or value, 5 for a
// write the caller's identity may not make (below HKLM without administrator rights).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/outcome.h"

namespace kestrovan::platform {

enum class RegHive : uint8_t { LocalMachine, CurrentUser };
enum class RegAccess : uint8_t { Read, ReadWrite };

// The Windows value types (REG_*), by their numbers.
enum class RegType : uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
  Qword = 11,        // REG_QWORD
};

struct RegValue {
  RegType type = RegType::None;
  std::vector<std::byte> bytes;
  bool operator==(const RegValue&) const = default;
};

// A string value: UTF-16LE and its NUL.
RegValue reg_string(std::string_view text, RegType type = RegType::String);
RegValue reg_dword(uint32_t value);
// The text of a REG_SZ or REG_EXPAND_SZ value, up to its first NUL; none for another type or for
// UTF-16 that is not well-formed.
std::optional<std::string> reg_text(const RegValue& value);

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual Outcome<RegValue> value(std::string_view name) = 0;
  virtual Outcome<> set(std::string_view name, const RegValue& value) = 0;
  virtual Outcome<> remove(std::string_view name) = 0;
  // Names of the direct subkeys and of the values, in the order the key keeps them.
  virtual Outcome<std::vector<std::string>> subkeys() = 0;
  virtual Outcome<std::vector<std::string>> values() = 0;
  // Opens or creates a subkey (and the keys between) for reading and writing.
  virtual Outcome<std::unique_ptr<RegistryKey>> create(std::string_view path) = 0;
  // Removes a subkey with everything below it; 2 when it does not exist.
  virtual Outcome<> remove_tree(std::string_view path) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key ("" is the hive's root); 2 when it does not exist. Writes through a
  // key opened for reading fail with 5.
  virtual Outcome<std::unique_ptr<RegistryKey>> open(RegHive hive,
                                                     std::string_view path,
                                                     RegAccess access) = 0;
};

}  // namespace kestrovan::platform
