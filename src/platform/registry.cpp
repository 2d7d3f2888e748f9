#include "platform/registry.h"

#include "base/utf8.h"

namespace kestrovan::platform {

RegValue reg_string(std::string_view text, RegType type) {
  RegValue value{type, utf8_to_utf16le(text)};
  value.bytes.push_back(std::byte{0});
  value.bytes.push_back(std::byte{0});
  return value;
}

RegValue reg_dword(uint32_t value) {
  RegValue out{RegType::Dword, {}};
  for (int i = 0; i < 4; ++i)
    out.bytes.push_back(static_cast<std::byte>(value >> (8 * i)));
  return out;
}

std::optional<std::string> reg_text(const RegValue& value) {
  if (value.type != RegType::String && value.type != RegType::ExpandString)
    return std::nullopt;
  size_t units = value.bytes.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    if (value.bytes[2 * i] == std::byte{0} && value.bytes[2 * i + 1] == std::byte{0}) {
      units = i;
      break;
    }
  }
  return utf16le_to_utf8(std::span<const std::byte>(value.bytes).first(units * 2));
}

}  // namespace kestrovan::platform
