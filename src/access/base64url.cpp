#include "access/base64url.h"

#include <array>

namespace kestrovan::access {

namespace {

constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view alphabet_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::UrlSafe ? kUrlSafe : kStandard;
}

// Each character's six bits, 0xFF for characters outside the alphabet.
std::array<uint8_t, 256> decoding_table(std::string_view alphabet) {
  std::array<uint8_t, 256> table;
  table.fill(0xFF);
  for (size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

}  // namespace

std::string base64_unpadded_encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet) {
  const std::string_view chars = alphabet_of(alphabet);
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_unpadded_decode(std::string_view text,
                                                           Base64Alphabet alphabet) {
  static const std::array<uint8_t, 256> kUrlSafeTable = decoding_table(kUrlSafe);
  static const std::array<uint8_t, 256> kStandardTable = decoding_table(kStandard);
  const auto& table = alphabet == Base64Alphabet::UrlSafe ? kUrlSafeTable : kStandardTable;
  if (text.size() % 4 == 1)
    return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const uint8_t v = table[static_cast<uint8_t>(c)];
    if (v == 0xFF)
      return std::nullopt;
    bits = (bits << 6) | v;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  if (bits != 0)
    return std::nullopt;  // unused trailing bits must be zero
  return out;
}

}  // namespace kestrovan::access
