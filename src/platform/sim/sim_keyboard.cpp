#include "platform/sim/sim_keyboard.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace kestrovan::platform::sim {
namespace {

struct KeyRow {
  uint16_t vk;
  uint16_t scan;  // set 1; 0xE0 in the high byte for an extended key
  char16_t plain;
  char16_t shifted;
};

// The US English keyboard. Letters give their lower case without Shift.
constexpr KeyRow kUsKeys[] = {
    {0x08, 0x0E, u'\b', u'\b'}, {0x09, 0x0F, u'\t', u'\t'}, {0x0D, 0x1C, u'\r', u'\r'},
    {0x10, 0x2A, 0, 0},         {0x11, 0x1D, 0, 0},         {0x12, 0x38, 0, 0},
    {0x14, 0x3A, 0, 0},         {0x1B, 0x01, 0x1B, 0x1B},   {0x20, 0x39, u' ', u' '},
    {0x21, 0xE049, 0, 0},       {0x22, 0xE051, 0, 0},       {0x23, 0xE04F, 0, 0},
    {0x24, 0xE047, 0, 0},       {0x25, 0xE04B, 0, 0},       {0x26, 0xE048, 0, 0},
    {0x27, 0xE04D, 0, 0},       {0x28, 0xE050, 0, 0},       {0x2D, 0xE052, 0, 0},
    {0x2E, 0xE053, 0, 0},       {0x30, 0x0B, u'0', u')'},   {0x31, 0x02, u'1', u'!'},
    {0x32, 0x03, u'2', u'@'},   {0x33, 0x04, u'3', u'#'},   {0x34, 0x05, u'4', u'$'},
    {0x35, 0x06, u'5', u'%'},   {0x36, 0x07, u'6', u'^'},   {0x37, 0x08, u'7', u'&'},
    {0x38, 0x09, u'8', u'*'},   {0x39, 0x0A, u'9', u'('},   {0x41, 0x1E, u'a', u'A'},
    {0x42, 0x30, u'b', u'B'},   {0x43, 0x2E, u'c', u'C'},   {0x44, 0x20, u'd', u'D'},
    {0x45, 0x12, u'e', u'E'},   {0x46, 0x21, u'f', u'F'},   {0x47, 0x22, u'g', u'G'},
    {0x48, 0x23, u'h', u'H'},   {0x49, 0x17, u'i', u'I'},   {0x4A, 0x24, u'j', u'J'},
    {0x4B, 0x25, u'k', u'K'},   {0x4C, 0x26, u'l', u'L'},   {0x4D, 0x32, u'm', u'M'},
    {0x4E, 0x31, u'n', u'N'},   {0x4F, 0x18, u'o', u'O'},   {0x50, 0x19, u'p', u'P'},
    {0x51, 0x10, u'q', u'Q'},   {0x52, 0x13, u'r', u'R'},   {0x53, 0x1F, u's', u'S'},
    {0x54, 0x14, u't', u'T'},   {0x55, 0x16, u'u', u'U'},   {0x56, 0x2F, u'v', u'V'},
    {0x57, 0x11, u'w', u'W'},   {0x58, 0x2D, u'x', u'X'},   {0x59, 0x15, u'y', u'Y'},
    {0x5A, 0x2C, u'z', u'Z'},   {0x5B, 0xE05B, 0, 0},       {0x5C, 0xE05C, 0, 0},
    {0x5D, 0xE05D, 0, 0},       {0x60, 0x52, u'0', u'0'},   {0x61, 0x4F, u'1', u'1'},
    {0x62, 0x50, u'2', u'2'},   {0x63, 0x51, u'3', u'3'},   {0x64, 0x4B, u'4', u'4'},
    {0x65, 0x4C, u'5', u'5'},   {0x66, 0x4D, u'6', u'6'},   {0x67, 0x47, u'7', u'7'},
    {0x68, 0x48, u'8', u'8'},   {0x69, 0x49, u'9', u'9'},   {0x6A, 0x37, u'*', u'*'},
    {0x6B, 0x4E, u'+', u'+'},   {0x6D, 0x4A, u'-', u'-'},   {0x6E, 0x53, u'.', u'.'},
    {0x6F, 0xE035, u'/', u'/'}, {0x70, 0x3B, 0, 0},         {0x71, 0x3C, 0, 0},
    {0x72, 0x3D, 0, 0},         {0x73, 0x3E, 0, 0},         {0x74, 0x3F, 0, 0},
    {0x75, 0x40, 0, 0},         {0x76, 0x41, 0, 0},         {0x77, 0x42, 0, 0},
    {0x78, 0x43, 0, 0},         {0x79, 0x44, 0, 0},         {0x7A, 0x57, 0, 0},
    {0x7B, 0x58, 0, 0},         {0x90, 0x45, 0, 0},         {0xA0, 0x2A, 0, 0},
    {0xA1, 0x36, 0, 0},         {0xA2, 0x1D, 0, 0},         {0xA3, 0xE01D, 0, 0},
    {0xA4, 0x38, 0, 0},         {0xA5, 0xE038, 0, 0},       {0xBA, 0x27, u';', u':'},
    {0xBB, 0x0D, u'=', u'+'},   {0xBC, 0x33, u',', u'<'},   {0xBD, 0x0C, u'-', u'_'},
    {0xBE, 0x34, u'.', u'>'},   {0xBF, 0x35, u'/', u'?'},   {0xC0, 0x29, u'`', u'~'},
    {0xDB, 0x1A, u'[', u'{'},   {0xDC, 0x2B, u'\\', u'|'},  {0xDD, 0x1B, u']', u'}'},
    {0xDE, 0x28, u'\'', u'"'},
};
// The Korean keyboard adds the Hanja and Hangul keys to the US keys.
constexpr KeyRow kKoreanKeys[] = {{0x19, 0x71, 0, 0}, {0x15, 0x72, 0, 0}};

template <class F>
const KeyRow* find_key(KeyboardLayout layout, F&& match) {
  if (layout == win::kLayoutKorean) {
    for (const auto& k : kKoreanKeys) {
      if (match(k))
        return &k;
    }
  }
  if (!layout_known(layout))
    return nullptr;
  for (const auto& k : kUsKeys) {
    if (match(k))
      return &k;
  }
  return nullptr;
}

bool is_letter(uint16_t vk) {
  return vk >= 0x41 && vk <= 0x5A;
}

bool is_shift(uint16_t vk) {
  return vk == win::kVkShift || vk == 0xA0 || vk == 0xA1;
}

}  // namespace

bool layout_known(KeyboardLayout layout) {
  return layout == win::kLayoutUs || layout == win::kLayoutKorean;
}

uint32_t keyboard_map_key(uint32_t code, KeyMapping how, KeyboardLayout layout) {
  if (how == KeyMapping::VkToVsc) {
    const KeyRow* k = find_key(layout, [&](const KeyRow& r) { return r.vk == code; });
    return k ? (k->scan & 0xFF) : 0;
  }
  // Scan codes of the generic modifiers give the left or right key.
  const KeyRow* k = find_key(layout, [&](const KeyRow& r) {
    return r.scan == code && r.vk != win::kVkShift && r.vk != 0x11 && r.vk != 0x12;
  });
  return k ? k->vk : 0;
}

uint16_t keyboard_vk_for_char(char16_t c, KeyboardLayout layout) {
  if (c == 0)
    return 0xFFFF;
  if (const KeyRow* k = find_key(layout, [&](const KeyRow& r) { return r.plain == c; }))
    return k->vk;
  if (const KeyRow* k = find_key(layout, [&](const KeyRow& r) { return r.shifted == c; }))
    return static_cast<uint16_t>(0x100 | k->vk);
  return 0xFFFF;
}

std::u16string keyboard_to_unicode(uint16_t vk, bool shift, bool caps_lock, KeyboardLayout layout) {
  const KeyRow* k = find_key(layout, [&](const KeyRow& r) { return r.vk == vk; });
  if (!k || k->plain == 0)
    return {};
  const bool upper = is_letter(vk) ? shift != caps_lock : shift;
  return std::u16string(1, upper ? k->shifted : k->plain);
}

std::filesystem::path keyboard_path(const std::filesystem::path& root) {
  return root / "keyboard.json";
}

nlohmann::json keyboard_window(const nlohmann::json& keyboard, uint64_t window) {
  const auto key = fmt::format("0x{:x}", window);
  if (keyboard.is_object() && keyboard.contains("windows") && keyboard["windows"].is_object() &&
      keyboard["windows"].contains(key) && keyboard["windows"][key].is_object())
    return keyboard["windows"][key];
  return nlohmann::json::object();
}

KeyboardLayout keyboard_window_layout(const nlohmann::json& keyboard, uint64_t window) {
  const auto entry = keyboard_window(keyboard, window);
  if (entry.contains("layout") && entry["layout"].is_string()) {
    try {
      return std::stoull(entry["layout"].get<std::string>(), nullptr, 16);
    } catch (const std::exception&) {
    }
  }
  return win::kLayoutUs;
}

KeyEffect apply_key(nlohmann::json& keyboard, const KeyInput& key, KeyboardLayout layout) {
  if (!keyboard.is_object())
    keyboard = nlohmann::json::object();
  const bool up = (key.flags & win::kKeyEventKeyUp) != 0;
  KeyEffect effect;
  if (key.flags & win::kKeyEventUnicode) {
    if (up)
      return effect;
    // The halves of a pair come one record each and are delivered together.
    const auto unit = static_cast<char16_t>(key.scan);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      keyboard["pending_high"] = static_cast<uint32_t>(unit);
      return effect;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF && keyboard.contains("pending_high"))
      effect.delivered.push_back(keyboard["pending_high"].get<char16_t>());
    keyboard.erase("pending_high");
    effect.delivered.push_back(unit);
    return effect;
  }
  uint16_t vk = key.vk;
  if (key.flags & win::kKeyEventScanCode) {
    const uint16_t scan = static_cast<uint16_t>(
        (key.scan & 0xFF) | ((key.flags & win::kKeyEventExtendedKey) ? 0xE000 : 0));
    vk = static_cast<uint16_t>(keyboard_map_key(scan, KeyMapping::VscToVkEx, layout));
  }
  effect.vk = vk;
  if (vk == 0)
    return effect;
  std::vector<uint16_t> down;
  if (keyboard.contains("down") && keyboard["down"].is_array()) {
    for (const auto& v : keyboard["down"]) {
      if (v.is_number_unsigned())
        down.push_back(v.get<uint16_t>());
    }
  }
  std::erase(down, vk);
  if (up) {
    keyboard["down"] = down;
    return effect;
  }
  const bool shift = std::any_of(down.begin(), down.end(), is_shift);
  down.push_back(vk);
  keyboard["down"] = down;
  bool caps = keyboard.value("caps_lock", false);
  if (vk == win::kVkCapital) {
    caps = !caps;
    keyboard["caps_lock"] = caps;
  }
  if (vk == win::kVkReturn)
    effect.delivered.push_back(u'\n');
  else
    effect.delivered = keyboard_to_unicode(vk, shift, caps, layout);
  return effect;
}

}  // namespace kestrovan::platform::sim
