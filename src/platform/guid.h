// Guid: a Windows GUID as its 16 bytes lie in memory (Data1, Data2 and Data3 little-endian, then
// the 8 bytes of Data4), as registry values such as Explorer's VirtualDesktopIDs store them.
// Written "{6F7A1C2B-3D4E-4F50-8192-A3B4C5D6E7F8}", as StringFromGUID2 does.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrovan::platform {

struct Guid {
  std::array<uint8_t, 16> bytes{};

  // The braced form or the bare 36-character form, hex digits in either case.
  static std::optional<Guid> parse(std::string_view text);
  // The first 16 bytes of `bytes` (a GUID as memory holds it); none when fewer are given.
  static std::optional<Guid> from_bytes(std::span<const uint8_t> bytes);
  // The braced, upper-case form.
  std::string text() const;
  auto operator<=>(const Guid&) const = default;
};

}  // namespace kestrovan::platform
