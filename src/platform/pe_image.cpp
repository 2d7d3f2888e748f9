#include "platform/pe_image.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/utf8.h"

namespace kestrovan::platform {
namespace {

// Layout (Microsoft PE/COFF specification):
//   0x00 "MZ" ... 0x3C e_lfanew (u32) -> "PE\0\0", then the COFF header (20 bytes):
//     Machine u16, NumberOfSections u16, TimeDateStamp u32, PointerToSymbolTable u32,
//     NumberOfSymbols u32, SizeOfOptionalHeader u16, Characteristics u16
//   optional header: Magic u16 (0x10b PE32, 0x20b PE32+) ... CheckSum at 64, Subsystem at 68,
//     NumberOfRvaAndSizes at 92 (PE32) / 108 (PE32+), data directories (8 bytes each) after it
//   section table after the optional header: 40 bytes per section
constexpr uint16_t kMagicPe32 = 0x10b;
constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr uint32_t kDirectoryResource = 2;
constexpr uint32_t kDirectoryCertificate = 4;
constexpr size_t kSectionHeaderBytes = 40;
// More sections than this is no program (the loader's own limit is 96).
constexpr uint16_t kMaxSections = 96;
// Resource directories are read in one piece of at most this size.
constexpr uint32_t kMaxResourceSection = 64u << 20;
// Directory entries looked at per listing: a lying tree (every entry a subdirectory pointing at
// the same directory) costs this much and no more.
constexpr size_t kEntryBudget = 1u << 16;

std::optional<std::vector<std::byte>> read_range(const ByteSource& file,
                                                 uint64_t offset,
                                                 uint64_t size) {
  if (offset > file.size() || size > file.size() - offset)
    return std::nullopt;
  std::vector<std::byte> out(static_cast<size_t>(size));
  if (!file.read(offset, out))
    return std::nullopt;
  return out;
}

ByteReader reader_at(std::span<const std::byte> bytes, uint64_t offset) {
  if (offset > bytes.size())
    return ByteReader(bytes.subspan(bytes.size()));
  return ByteReader(bytes.subspan(static_cast<size_t>(offset)));
}

std::optional<uint16_t> u16_at(std::span<const std::byte> bytes, uint64_t offset) {
  return reader_at(bytes, offset).u16_le();
}
std::optional<uint32_t> u32_at(std::span<const std::byte> bytes, uint64_t offset) {
  return reader_at(bytes, offset).u32_le();
}

// The resource tree, as IMAGE_RESOURCE_DIRECTORY (16 bytes: Characteristics, TimeDateStamp,
// MajorVersion, MinorVersion, NumberOfNamedEntries u16, NumberOfIdEntries u16) followed by its
// entries (8 bytes: Name u32 with the high bit for a string offset, OffsetToData u32 with the high
// bit for a subdirectory). Offsets are relative to the start of the tree. A leaf is an
// IMAGE_RESOURCE_DATA_ENTRY (OffsetToData as an address, Size, CodePage, Reserved).
struct DirectoryEntry {
  uint32_t name = 0;
  uint32_t target = 0;
  bool named() const { return (name & 0x80000000u) != 0; }
  bool subdirectory() const { return (target & 0x80000000u) != 0; }
  uint32_t name_offset() const { return name & 0x7fffffffu; }
  uint32_t target_offset() const { return target & 0x7fffffffu; }
};

std::vector<DirectoryEntry> directory_entries(std::span<const std::byte> tree, uint32_t offset) {
  std::vector<DirectoryEntry> out;
  auto named = u16_at(tree, uint64_t{offset} + 12);
  auto ids = u16_at(tree, uint64_t{offset} + 14);
  if (!named || !ids)
    return out;
  ByteReader r = reader_at(tree, uint64_t{offset} + 16);
  const size_t count = size_t{*named} + *ids;
  for (size_t i = 0; i < count; ++i) {
    auto name = r.u32_le();
    auto target = r.u32_le();
    if (!name || !target)
      break;  // the entries run past the tree: keep those that are there
    out.push_back({*name, *target});
  }
  return out;
}

std::string directory_string(std::span<const std::byte> tree, uint32_t offset) {
  ByteReader r = reader_at(tree, offset);
  auto length = r.u16_le();
  if (!length)
    return {};
  auto units = r.take(size_t{*length} * 2);
  if (!units)
    return {};
  return utf16le_to_utf8(*units).value_or("");
}

}  // namespace

bool MemorySource::read(uint64_t offset, std::span<std::byte> out) const {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
    return false;
  if (!out.empty())
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

std::optional<PeImage> PeImage::read(const ByteSource& file) {
  auto dos = read_range(file, 0, 64);
  if (!dos || (*dos)[0] != std::byte{'M'} || (*dos)[1] != std::byte{'Z'})
    return std::nullopt;
  const uint64_t pe = *u32_at(*dos, 0x3c);
  auto coff = read_range(file, pe, 24);
  if (!coff || std::memcmp(coff->data(), "PE\0\0", 4) != 0)
    return std::nullopt;
  PeImage image(file);
  image.machine_ = *u16_at(*coff, 4);
  const uint16_t section_count = *u16_at(*coff, 6);
  const uint16_t optional_size = *u16_at(*coff, 20);
  if (section_count > kMaxSections)
    return std::nullopt;
  const uint64_t optional_at = pe + 24;
  auto optional = read_range(file, optional_at, optional_size);
  if (!optional || optional_size < 72)
    return std::nullopt;
  const uint16_t magic = *u16_at(*optional, 0);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus)
    return std::nullopt;
  image.pe32_plus_ = magic == kMagicPe32Plus;
  image.checksum_offset_ = optional_at + 64;
  image.subsystem_ = *u16_at(*optional, 68);

  const uint64_t count_at = image.pe32_plus_ ? 108 : 92;
  const uint64_t directories_at = count_at + 4;
  uint32_t directory_count = u32_at(*optional, count_at).value_or(0);
  // Only the entries that fit in the optional header exist.
  const uint64_t room = optional_size > directories_at ? (optional_size - directories_at) / 8 : 0;
  directory_count = static_cast<uint32_t>(std::min<uint64_t>({directory_count, room, 16}));
  const auto directory = [&](uint32_t index) -> std::optional<FileRange> {
    if (index >= directory_count)
      return std::nullopt;
    const uint64_t at = directories_at + uint64_t{index} * 8;
    return FileRange{*u32_at(*optional, at), *u32_at(*optional, at + 4)};
  };
  if (auto resources = directory(kDirectoryResource)) {
    image.resource_rva_ = static_cast<uint32_t>(resources->offset);
    image.resource_size_ = static_cast<uint32_t>(resources->size);
  }
  if (auto certificates = directory(kDirectoryCertificate)) {
    image.certificate_entry_offset_ = optional_at + directories_at + kDirectoryCertificate * 8;
    // The certificate table is not mapped: its entry holds a file offset.
    if (certificates->offset != 0 && certificates->size != 0) {
      // A table that reaches past the end is a cut file, which the loader refuses whole.
      if (certificates->offset > file.size() ||
          certificates->size > file.size() - certificates->offset)
        return std::nullopt;
      if (certificates->size >= 8)
        image.certificate_table_ = *certificates;
    }
  }

  auto table =
      read_range(file, optional_at + optional_size, uint64_t{section_count} * kSectionHeaderBytes);
  if (!table)
    return std::nullopt;
  for (uint16_t i = 0; i < section_count; ++i) {
    const auto header =
        std::span<const std::byte>(*table).subspan(i * kSectionHeaderBytes, kSectionHeaderBytes);
    PeSection section;
    for (size_t c = 0; c < 8 && header[c] != std::byte{0}; ++c)
      section.name += static_cast<char>(header[c]);
    section.virtual_size = *u32_at(header, 8);
    section.virtual_address = *u32_at(header, 12);
    section.raw_size = *u32_at(header, 16);
    section.raw_offset = *u32_at(header, 20);
    // A section whose bytes run past the end: the file was cut, and the loader refuses it.
    if (section.raw_size != 0 && uint64_t{section.raw_offset} + section.raw_size > file.size())
      return std::nullopt;
    image.sections_.push_back(std::move(section));
  }
  if (image.resource_rva_ != 0 && image.resource_size_ != 0 &&
      !image.file_offset(image.resource_rva_, image.resource_size_)) {
    return std::nullopt;
  }
  return image;
}

std::optional<uint64_t> PeImage::file_offset(uint32_t rva, uint32_t size) const {
  for (const auto& s : sections_) {
    if (rva < s.virtual_address)
      continue;
    const uint64_t into = rva - s.virtual_address;
    // Only the bytes the file holds for the section count; the rest of a section is zeros in
    // memory and nothing a resource may point at.
    if (into + size > s.raw_size)
      continue;
    const uint64_t offset = uint64_t{s.raw_offset} + into;
    if (offset > file_->size() || size > file_->size() - offset)
      return std::nullopt;
    return offset;
  }
  return std::nullopt;
}

std::vector<PeResource> PeImage::resources(uint16_t type) const {
  std::vector<PeResource> out;
  if (resource_rva_ == 0 || resource_size_ < 16)
    return out;
  // The tree: from its start to the end of the section's bytes in the file (entries may point
  // past the directory's stated size, as long as they stay in the section).
  std::optional<std::vector<std::byte>> tree;
  for (const auto& s : sections_) {
    if (resource_rva_ < s.virtual_address || resource_rva_ - s.virtual_address >= s.raw_size)
      continue;
    const uint32_t into = resource_rva_ - s.virtual_address;
    const uint64_t offset = uint64_t{s.raw_offset} + into;
    if (offset >= file_->size())
      return out;
    const uint64_t length = std::min<uint64_t>(
        {uint64_t{s.raw_size} - into, file_->size() - offset, kMaxResourceSection});
    tree = read_range(*file_, offset, length);
    break;
  }
  if (!tree)
    return out;

  size_t budget = kEntryBudget;
  for (const auto& type_entry : directory_entries(*tree, 0)) {
    if (type_entry.named() || type_entry.name != type || !type_entry.subdirectory())
      continue;
    for (const auto& name_entry : directory_entries(*tree, type_entry.target_offset())) {
      if (budget == 0)
        break;
      --budget;
      if (!name_entry.subdirectory())
        continue;
      const auto languages = directory_entries(*tree, name_entry.target_offset());
      // The first language that leads to a data entry; a third level of directories is no
      // resource tree.
      for (const auto& language : languages) {
        if (budget == 0)
          break;
        --budget;
        if (language.subdirectory())
          continue;
        auto rva = u32_at(*tree, language.target_offset());
        auto size = u32_at(*tree, uint64_t{language.target_offset()} + 4);
        if (!rva || !size)
          continue;
        PeResource resource;
        if (name_entry.named()) {
          resource.name = directory_string(*tree, name_entry.name_offset());
        } else {
          resource.id = static_cast<uint16_t>(name_entry.name);
        }
        resource.language = static_cast<uint16_t>(language.name);
        resource.rva = *rva;
        resource.size = *size;
        out.push_back(std::move(resource));
        break;
      }
    }
    break;
  }
  return out;
}

std::optional<PeResource> PeImage::resource(uint16_t type, uint16_t id) const {
  for (auto& r : resources(type)) {
    if (r.id == id)
      return r;
  }
  return std::nullopt;
}

std::optional<std::vector<std::byte>> PeImage::resource_bytes(const PeResource& resource) const {
  if (resource.size > kMaxResourceBytes)
    return std::nullopt;
  auto offset = file_offset(resource.rva, resource.size);
  if (!offset)
    return std::nullopt;
  return read_range(*file_, *offset, resource.size);
}

}  // namespace kestrovan::platform
