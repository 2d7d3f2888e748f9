#include "apps/version_resource.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/pe_image.h"
#include "state/text_rules.h"

namespace kestrovan::apps {
namespace {

// Every node of the version tree: wLength u16 (the node with its children), wValueLength u16
// (bytes for binary values, characters for text), wType u16 (1 text, 0 binary), szKey (UTF-16,
// NUL-terminated), padding to a multiple of 4, the value, padding, then the children.
// VS_FIXEDFILEINFO (52 bytes) is the root's value: dwSignature 0xFEEF04BD, dwStrucVersion,
// dwFileVersionMS at 8, dwFileVersionLS at 12, ...
constexpr std::u16string_view kVersionKey = u"VS_VERSION_INFO";
constexpr size_t kKeyOffset = 6;
constexpr size_t kFixedInfoOffset = 40;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr uint16_t kFixedInfoBytes = 52;

uint16_t le16(std::span<const std::byte> b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(std::span<const std::byte> b, size_t at) {
  return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}
size_t align4(size_t n) {
  return (n + 3) & ~size_t{3};
}

struct Node {
  std::string key;
  std::span<const std::byte> value;
  std::span<const std::byte> children;
};

std::optional<Node> node_at(std::span<const std::byte> bytes) {
  if (bytes.size() < kKeyOffset)
    return std::nullopt;
  const size_t length = le16(bytes, 0);
  if (length < kKeyOffset || length > bytes.size())
    return std::nullopt;
  bytes = bytes.first(length);
  const uint16_t value_length = le16(bytes, 2);
  const bool text = le16(bytes, 4) == 1;
  size_t at = kKeyOffset;
  while (at + 1 < bytes.size() && le16(bytes, at) != 0)
    at += 2;
  if (at + 1 >= bytes.size())
    return std::nullopt;
  Node node;
  auto key = utf16le_to_utf8(bytes.subspan(kKeyOffset, at - kKeyOffset));
  if (!key)
    return std::nullopt;
  node.key = std::move(*key);
  const size_t value_at = std::min(align4(at + 2), bytes.size());
  const size_t value_size =
      std::min<size_t>(text ? size_t{value_length} * 2 : value_length, bytes.size() - value_at);
  node.value = bytes.subspan(value_at, value_size);
  node.children = bytes.subspan(std::min(align4(value_at + value_size), bytes.size()));
  return node;
}

std::optional<Node> child(const Node& parent, std::string_view key) {
  std::span<const std::byte> rest = parent.children;
  while (auto node = node_at(rest)) {
    if (state::lower_case(node->key) == state::lower_case(key))
      return node;
    const size_t length = le16(rest, 0);
    if (align4(length) >= rest.size())
      break;
    rest = rest.subspan(align4(length));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::byte>> version_block_of(const std::filesystem::path& program) {
  auto file = platform::open_file_source(program);
  if (!file)
    return std::nullopt;
  auto image = platform::PeImage::read(*file);
  if (!image)
    return std::nullopt;
  auto resource = image->resource(platform::kResourceVersion, 1);
  if (!resource || resource->size == 0)
    return std::nullopt;
  return image->resource_bytes(*resource);
}

std::optional<std::string> version_of_block(std::span<const std::byte> block) {
  const size_t n = block.size();
  constexpr size_t kKeyBytes = (kVersionKey.size() + 1) * 2;
  if (n < 4 || n < kKeyOffset + kKeyBytes)
    return std::nullopt;
  for (size_t i = 0; i <= kVersionKey.size(); ++i) {
    const char16_t want = i < kVersionKey.size() ? kVersionKey[i] : u'\0';
    if (le16(block, kKeyOffset + 2 * i) != want)
      return std::nullopt;
  }
  if (le16(block, 2) < kFixedInfoBytes || n < kFixedInfoOffset + 4 ||
      le32(block, kFixedInfoOffset) != kFixedInfoSignature || n < kFixedInfoOffset + 16) {
    return std::nullopt;
  }
  const uint32_t ms = le32(block, kFixedInfoOffset + 8), ls = le32(block, kFixedInfoOffset + 12);
  return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xffff, ls >> 16, ls & 0xffff);
}

std::optional<std::string> version_string(std::span<const std::byte> block, std::string_view name) {
  auto root = node_at(block);
  if (!root)
    return std::nullopt;
  auto var = child(*root, "VarFileInfo");
  auto translation = var ? child(*var, "Translation") : std::nullopt;
  if (!translation || translation->value.size() < 4)
    return std::nullopt;
  const std::string table =
      fmt::format("{:04x}{:04x}", le16(translation->value, 0), le16(translation->value, 2));
  auto strings = child(*root, "StringFileInfo");
  auto language = strings ? child(*strings, table) : std::nullopt;
  auto entry = language ? child(*language, name) : std::nullopt;
  if (!entry)
    return std::nullopt;
  size_t units = entry->value.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    if (le16(entry->value, 2 * i) == 0) {
      units = i;
      break;
    }
  }
  auto text = utf16le_to_utf8(entry->value.first(units * 2));
  if (!text)
    return std::nullopt;
  const std::string_view trimmed = state::trim_white_space(*text);
  if (trimmed.empty())
    return std::nullopt;
  return std::string(trimmed);
}

}  // namespace kestrovan::apps
