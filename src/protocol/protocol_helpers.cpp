#include "protocol/protocol_helpers.h"

#include <algorithm>
#include <array>

namespace kestrovan::protocol {

namespace {

// Virtual keys of the plain set-1 scan codes 0x00..0x76 (0 = none).
constexpr std::array<uint16_t, 0x77> kPlainKeys = [] {
  std::array<uint16_t, 0x77> t{};
  t[0x01] = 0x1B;
  for (int i = 0x02; i <= 0x0A; ++i) t[i] = static_cast<uint16_t>(0x31 + (i - 0x02));
  t[0x0B] = 0x30;
  t[0x0C] = 0xBD;
  t[0x0D] = 0xBB;
  t[0x0E] = 0x08;
  t[0x0F] = 0x09;
  const char top[] = "QWERTYUIOP";
  for (int i = 0; i < 10; ++i) t[0x10 + i] = static_cast<uint16_t>(top[i]);
  t[0x1A] = 0xDB;
  t[0x1B] = 0xDD;
  t[0x1C] = 0x0D;
  t[0x1D] = 0xA2;
  const char middle[] = "ASDFGHJKL";
  for (int i = 0; i < 9; ++i) t[0x1E + i] = static_cast<uint16_t>(middle[i]);
  t[0x27] = 0xBA;
  t[0x28] = 0xDE;
  t[0x29] = 0xC0;
  t[0x2A] = 0xA0;
  t[0x2B] = 0xDC;
  const char bottom[] = "ZXCVBNM";
  for (int i = 0; i < 7; ++i) t[0x2C + i] = static_cast<uint16_t>(bottom[i]);
  t[0x33] = 0xBC;
  t[0x34] = 0xBE;
  t[0x35] = 0xBF;
  t[0x36] = 0xA1;
  t[0x37] = 0x6A;
  t[0x38] = 0xA4;
  t[0x39] = 0x20;
  t[0x3A] = 0x14;
  for (int i = 0x3B; i <= 0x44; ++i) t[i] = static_cast<uint16_t>(0x70 + (i - 0x3B));
  t[0x45] = 0x13;
  t[0x46] = 0x91;
  t[0x47] = 0x67;
  t[0x48] = 0x68;
  t[0x49] = 0x69;
  t[0x4A] = 0x6D;
  t[0x4B] = 0x64;
  t[0x4C] = 0x65;
  t[0x4D] = 0x66;
  t[0x4E] = 0x6B;
  t[0x4F] = 0x61;
  t[0x50] = 0x62;
  t[0x51] = 0x63;
  t[0x52] = 0x60;
  t[0x53] = 0x6E;
  t[0x56] = 0xE2;
  t[0x57] = 0x7A;
  t[0x58] = 0x7B;
  for (int i = 0x64; i <= 0x6E; ++i) t[i] = static_cast<uint16_t>(0x7C + (i - 0x64));
  t[0x76] = 0x87;
  return t;
}();

struct Extended {
  uint8_t low;
  uint16_t vk;
};
constexpr Extended kExtendedKeys[] = {
    {0x10, 0xB1}, {0x19, 0xB0}, {0x1C, 0x0D}, {0x1D, 0xA3}, {0x20, 0xAD}, {0x21, 0xB7},
    {0x22, 0xB3}, {0x24, 0xB2}, {0x2E, 0xAE}, {0x30, 0xAF}, {0x32, 0xAC}, {0x35, 0x6F},
    {0x37, 0x2C}, {0x38, 0xA5}, {0x45, 0x90}, {0x47, 0x24}, {0x48, 0x26}, {0x49, 0x21},
    {0x4B, 0x25}, {0x4D, 0x27}, {0x4F, 0x23}, {0x50, 0x28}, {0x51, 0x22}, {0x52, 0x2D},
    {0x53, 0x2E}, {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x5D}, {0x5F, 0x5F}, {0x65, 0xAA},
    {0x66, 0xAB}, {0x67, 0xA8}, {0x68, 0xA9}, {0x69, 0xA7}, {0x6A, 0xA6}, {0x6B, 0xB6},
    {0x6C, 0xB4}, {0x6D, 0xB5},
};

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

}  // namespace

std::optional<uint16_t> us_keyboard_key_for_scan_code(uint16_t scan) {
  if (scan <= 0xFF) {
    if (scan < kPlainKeys.size() && kPlainKeys[scan] != 0) return kPlainKeys[scan];
    return std::nullopt;
  }
  if ((scan >> 8) != 0xE0) return std::nullopt;
  for (const auto& e : kExtendedKeys) {
    if (e.low == (scan & 0xFF)) return e.vk;
  }
  return std::nullopt;
}

double viewport_scale_factor(const Viewport& viewport) {
  return std::clamp(viewport.scale_pct / 100.0, 0.25, 4.0);
}

std::string help_page_url(std::string_view server, std::string_view lang,
                          std::string_view section) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  std::string out(server);
  out += "/help/";
  out += lang;
  out += '#';
  out += section;
  return out;
}

std::optional<PngSize> small_png_size(std::span<const uint8_t> bytes) {
  if (bytes.size() < 24 || bytes.size() > 65536) return std::nullopt;
  if (!std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin())) {
    return std::nullopt;
  }
  if (bytes[12] != 'I' || bytes[13] != 'H' || bytes[14] != 'D' || bytes[15] != 'R') {
    return std::nullopt;
  }
  PngSize size{be32(bytes, 16), be32(bytes, 20)};
  if (size.width < 1 || size.width > 256 || size.height < 1 || size.height > 256) {
    return std::nullopt;
  }
  return size;
}

std::vector<std::vector<const AppInfo*>> group_apps_by_entry(std::span<const AppInfo> apps) {
  std::vector<std::vector<const AppInfo*>> groups;
  auto key = [](const AppInfo& a) { return a.entry.value_or(a.id); };
  for (const AppInfo& app : apps) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return key(*g.front()) == key(app); });
    if (it == groups.end()) {
      groups.push_back({&app});
    } else {
      it->push_back(&app);
    }
  }
  return groups;
}

std::optional<ConnectionKind> connection_kind_from_name(std::string_view name) {
  for (auto kind : {ConnectionKind::DirectLan, ConnectionKind::DirectP2p, ConnectionKind::RelayUdp,
                    ConnectionKind::RelayTcp}) {
    if (connection_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

std::chrono::seconds server_seconds(uint64_t secs) {
  return std::chrono::seconds(static_cast<int64_t>(std::min(secs, kServerSecondsMax)));
}

bool is_pc_locked_reason(std::string_view reason) {
  return reason == "pc locked" || reason.starts_with("pc locked: ");
}

}  // namespace kestrovan::protocol
