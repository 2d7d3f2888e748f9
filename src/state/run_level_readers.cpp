#include "state/run_level_readers.h"

#include <fstream>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/program_files.h"
#include "platform/services.h"
#include "state/text_rules.h"

namespace kestrovan::state {
namespace {

constexpr size_t kMaxSections = 96;
constexpr size_t kMaxDirectoryEntries = 4096;
constexpr uint32_t kMaxManifestBytes = 1048576;
constexpr uint32_t kResourceTypeManifest = 24;  // RT_MANIFEST
constexpr uint32_t kManifestId = 1;             // CREATEPROCESS_MANIFEST_RESOURCE_ID
constexpr uint32_t kSubdirectoryBit = 0x80000000;

uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

struct Section {
  uint32_t virtual_address, virtual_size, raw_size, raw_pointer;
};

class PeReader {
 public:
  explicit PeReader(const ReadAt& read) : read_(read) {}

  // Exactly `n` bytes at `offset`, or none.
  std::optional<std::vector<uint8_t>> exact(uint64_t offset, size_t n) const {
    std::vector<uint8_t> out(n);
    if (read_(offset, out) != n)
      return std::nullopt;
    return out;
  }
  std::vector<uint8_t> up_to(uint64_t offset, size_t n) const {
    std::vector<uint8_t> out(n);
    out.resize(read_(offset, out));
    return out;
  }

  std::optional<uint64_t> map(uint32_t address) const {
    for (const Section& s : sections_) {
      uint64_t end =
          static_cast<uint64_t>(s.virtual_address) + std::max(s.virtual_size, s.raw_size);
      if (s.virtual_address <= address && address < end) {
        return static_cast<uint64_t>(address - s.virtual_address) + s.raw_pointer;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> manifest() {
    auto dos = exact(0, 64);
    if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z')
      return std::nullopt;
    uint32_t pe = u32(*dos, 60);
    auto header = exact(pe, 24);
    if (!header || (*header)[0] != 'P' || (*header)[1] != 'E' || (*header)[2] || (*header)[3])
      return std::nullopt;
    uint16_t sections = u16(*header, 6);
    uint16_t optional_size = u16(*header, 20);
    auto optional = exact(static_cast<uint64_t>(pe) + 24, optional_size);
    if (!optional || optional_size < 2)
      return std::nullopt;
    uint16_t magic = u16(*optional, 0);
    size_t entry = magic == 0x10B ? 112 : magic == 0x20B ? 128 : 0;
    if (entry == 0 || optional_size < entry + 4)
      return std::nullopt;
    if (u32(*optional, entry - 20) < 3)
      return std::nullopt;
    uint32_t resource_address = u32(*optional, entry);
    if (resource_address == 0)
      return std::nullopt;
    size_t count = std::min<size_t>(sections, kMaxSections);
    auto table = exact(static_cast<uint64_t>(pe) + 24 + optional_size, count * 40);
    if (!table)
      return std::nullopt;
    for (size_t i = 0; i < count; ++i) {
      size_t at = i * 40;
      sections_.push_back(
          {u32(*table, at + 12), u32(*table, at + 8), u32(*table, at + 16), u32(*table, at + 20)});
    }
    auto base = map(resource_address);
    if (!base)
      return std::nullopt;
    base_ = *base;

    auto types = find_entry(0, kResourceTypeManifest, true);
    if (!types)
      return std::nullopt;
    auto names = find_entry(*types, kManifestId, true);
    if (!names)
      return std::nullopt;
    auto language = first_entry(*names);
    if (!language)
      return std::nullopt;
    auto data_entry = exact(base_ + *language, 16);
    if (!data_entry)
      return std::nullopt;
    uint32_t size = u32(*data_entry, 4);
    if (size < 1 || size > kMaxManifestBytes)
      return std::nullopt;
    auto data_offset = map(u32(*data_entry, 0));
    if (!data_offset)
      return std::nullopt;
    auto data = exact(*data_offset, size);
    if (!data)
      return std::nullopt;
    return decode(*data);
  }

 private:
  struct DirEntry {
    uint32_t id;
    uint32_t target;
  };

  std::optional<std::vector<DirEntry>> directory(uint32_t offset) const {
    auto header = exact(base_ + offset, 16);
    if (!header)
      return std::nullopt;
    size_t count = std::min<size_t>(static_cast<size_t>(u16(*header, 12)) + u16(*header, 14),
                                    kMaxDirectoryEntries);
    std::vector<uint8_t> raw = up_to(base_ + offset + 16, count * 8);
    std::vector<DirEntry> out;
    for (size_t i = 0; i + 8 <= raw.size(); i += 8)
      out.push_back({u32(raw, i), u32(raw, i + 4)});
    return out;
  }

  // The offset of the subdirectory of the first entry named `id` that is one.
  std::optional<uint32_t> find_entry(uint32_t offset, uint32_t id, bool subdirectory) const {
    auto entries = directory(offset);
    if (!entries)
      return std::nullopt;
    for (const DirEntry& e : *entries) {
      if (e.id == id && ((e.target & kSubdirectoryBit) != 0) == subdirectory)
        return e.target & ~kSubdirectoryBit;
    }
    return std::nullopt;
  }

  // The data entry of the first entry, which must not be a subdirectory.
  std::optional<uint32_t> first_entry(uint32_t offset) const {
    auto entries = directory(offset);
    if (!entries || entries->empty() || (entries->front().target & kSubdirectoryBit))
      return std::nullopt;
    return entries->front().target;
  }

  static std::string decode(const std::vector<uint8_t>& data) {
    if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
      std::string out;
      for (size_t i = 2; i + 1 < data.size(); i += 2) {
        uint32_t cp = static_cast<uint32_t>(data[i] | data[i + 1] << 8);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < data.size()) {
          uint32_t low = static_cast<uint32_t>(data[i + 2] | data[i + 3] << 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        append_utf8(out, cp);
      }
      return out;
    }
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (bytes.starts_with("\xEF\xBB\xBF"))
      bytes.remove_prefix(3);
    return utf8_lossy(bytes);
  }

  const ReadAt& read_;
  std::vector<Section> sections_;
  uint64_t base_ = 0;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_prefix_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

std::string without_comments(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("<!--", pos);
    if (open == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, open - pos);
    size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos)
      break;
    pos = close + 3;
  }
  return out;
}

enum class LevelSearch { Found, NextLevel, NextElement };

}  // namespace

std::optional<RequestedExecutionLevel> manifest_text_run_level(std::string_view raw) {
  const std::string text = without_comments(raw);
  constexpr std::string_view kElement = "requestedExecutionLevel";
  size_t pos = 0;
  while ((pos = text.find(kElement, pos)) != std::string::npos) {
    size_t start = pos;
    size_t after = pos + kElement.size();
    pos = after;
    bool element_start = false;
    if (start > 0 && text[start - 1] == '<') {
      element_start = true;
    } else if (start > 0 && text[start - 1] == ':') {
      size_t p = start - 1;
      while (p > 0 && is_prefix_char(text[p - 1]))
        --p;
      element_start = p < start - 1 && p > 0 && text[p - 1] == '<';
    }
    if (!element_start || after >= text.size())
      continue;
    if (!is_space(text[after]) && text[after] != '/' && text[after] != '>')
      continue;
    size_t tag_end = text.find('>', after);
    std::string_view tag = std::string_view(text).substr(
        after, tag_end == std::string::npos ? std::string::npos : tag_end - after);
    size_t at = 0;
    std::optional<std::string> value;
    bool next_element = false;
    while (!value && !next_element && (at = tag.find("level", at)) != std::string_view::npos) {
      size_t name_at = at;
      at += 5;
      if (name_at == 0 || !is_space(tag[name_at - 1]))
        continue;
      size_t p = at;
      while (p < tag.size() && is_space(tag[p]))
        ++p;
      if (p >= tag.size() || tag[p] != '=')
        continue;
      ++p;
      while (p < tag.size() && is_space(tag[p]))
        ++p;
      if (p >= tag.size()) {
        next_element = true;
        break;
      }
      char quote = tag[p];
      if (quote != '"' && quote != '\'')
        continue;
      size_t close = tag.find(quote, p + 1);
      if (close == std::string_view::npos) {
        next_element = true;
        break;
      }
      value = std::string(tag.substr(p + 1, close - p - 1));
    }
    if (!value)
      continue;
    std::string_view v = *value;
    while (!v.empty() && is_space(v.front()))
      v.remove_prefix(1);
    while (!v.empty() && is_space(v.back()))
      v.remove_suffix(1);
    std::string level = ascii_lower(v);
    if (level == "asinvoker")
      return RequestedExecutionLevel::AsInvoker;
    if (level == "highestavailable")
      return RequestedExecutionLevel::HighestAvailable;
    if (level == "requireadministrator")
      return RequestedExecutionLevel::RequireAdministrator;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RequestedExecutionLevel> manifest_run_level(const ReadAt& read) {
  PeReader reader(read);
  auto text = reader.manifest();
  if (!text)
    return std::nullopt;
  return manifest_text_run_level(*text);
}

std::optional<RequestedExecutionLevel> manifest_run_level(const std::filesystem::path& program) {
  std::ifstream file(platform::program_file(program.string()), std::ios::binary);
  if (!file)
    return std::nullopt;
  return manifest_run_level([&](uint64_t offset, std::span<uint8_t> out) -> size_t {
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    if (!file)
      return 0;
    file.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<size_t>(file.gcount());
  });
}

CompatRunLevel compat_layers_run_level(std::string_view layers) {
  bool admin = false;
  size_t pos = 0;
  while (pos < layers.size()) {
    while (pos < layers.size() && is_space(layers[pos]))
      ++pos;
    size_t end = pos;
    while (end < layers.size() && !is_space(layers[end]))
      ++end;
    std::string word = ascii_lower(layers.substr(pos, end - pos));
    if (word == "runasinvoker")
      return CompatRunLevel::RunAsInvoker;
    if (word == "runasadmin" || word == "runashighest")
      admin = true;
    pos = end;
  }
  return admin ? CompatRunLevel::RunAsAdmin : CompatRunLevel::Unset;
}

std::optional<std::string> check_moved_to_elevated(const TextReader& reader,
                                                   const std::filesystem::path& pairing_file) {
  if (reader(pairing_file).state != TextRead::State::Missing)
    return std::nullopt;
  TextRead marker = reader(pairing_file.parent_path() / "moved-to-elevated.txt");
  if (marker.state != TextRead::State::Text)
    return std::nullopt;
  std::string text = utf8_lossy(marker.text);
  std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  return std::string(trim_white_space(first_line));
}

TextRead read_machine_text(const std::filesystem::path& path) {
  auto bytes = platform::files().read(path);
  if (bytes.ok())
    return {TextRead::State::Text, std::move(bytes).value()};
  if (platform::is_missing(bytes.error()))
    return {TextRead::State::Missing, {}};
  return {TextRead::State::Failed, {}};
}

}  // namespace kestrovan::state
