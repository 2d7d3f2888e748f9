#include "install/command_lines.h"

#include <algorithm>
#include <array>

#include "platform/pe_image.h"

namespace kestrovan::install {
namespace {

constexpr size_t kHeadBytes = 4096;

std::optional<uint16_t> u16_in(std::span<const std::byte> bytes, uint64_t at) {
  if (at > bytes.size() || bytes.size() - at < 2)
    return std::nullopt;
  return static_cast<uint16_t>(std::to_integer<uint16_t>(bytes[at]) |
                               (std::to_integer<uint16_t>(bytes[at + 1]) << 8));
}

std::optional<uint32_t> u32_in(std::span<const std::byte> bytes, uint64_t at) {
  if (at > bytes.size() || bytes.size() - at < 4)
    return std::nullopt;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | std::to_integer<uint32_t>(bytes[at + static_cast<uint64_t>(i)]);
  return v;
}

std::optional<uint64_t> u64_in(std::span<const std::byte> bytes, uint64_t at);

// A word of the ELF file's class: 8 bytes in a 64-bit file, else 4.
std::optional<uint64_t> word_in(std::span<const std::byte> bytes, uint64_t at, bool wide) {
  if (wide)
    return u64_in(bytes, at);
  auto v = u32_in(bytes, at);
  return v ? std::optional<uint64_t>(*v) : std::nullopt;
}

std::optional<uint64_t> u64_in(std::span<const std::byte> bytes, uint64_t at) {
  auto low = u32_in(bytes, at);
  auto high = u32_in(bytes, at + 4);
  if (!low || !high)
    return std::nullopt;
  return (uint64_t{*high} << 32) | *low;
}

uint64_t align4(uint64_t n) {
  return (n + 3) & ~uint64_t{3};
}

// The subsystem note in one note segment (bytes [offset, offset + size) of `head`).
std::optional<uint16_t> subsystem_in_notes(std::span<const std::byte> head,
                                           uint64_t offset,
                                           uint64_t size) {
  if (offset > head.size() || head.size() - offset < size)
    return std::nullopt;
  const auto notes = head.subspan(offset, size);
  const std::string_view wanted(kSubsystemNoteName, sizeof(kSubsystemNoteName));  // with its NUL
  uint64_t at = 0;
  while (notes.size() - at >= 12) {
    const uint32_t name_size = *u32_in(notes, at);
    const uint32_t desc_size = *u32_in(notes, at + 4);
    const uint32_t type = *u32_in(notes, at + 8);
    const uint64_t name_at = at + 12;
    const uint64_t desc_at = name_at + align4(name_size);
    const uint64_t end = desc_at + align4(desc_size);
    if (end > notes.size())
      return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(notes.data() + name_at), name_size);
    if (name == wanted && type == kSubsystemNoteType && desc_size >= 2)
      return u16_in(notes, desc_at);
    at = end;
  }
  return std::nullopt;
}

// An ELF file's subsystem note, from the program headers and note segments within `head`.
std::optional<uint16_t> elf_subsystem_of(std::span<const std::byte> head) {
  constexpr uint32_t kNoteSegment = 4;                         // PT_NOTE
  if (head.size() < 52 || std::to_integer<int>(head[5]) != 1)  // little-endian only
    return std::nullopt;
  const bool wide = std::to_integer<int>(head[4]) == 2;  // ELFCLASS64
  const auto table = word_in(head, wide ? 0x20 : 0x1c, wide);
  const auto entry_size = u16_in(head, wide ? 0x36 : 0x2a);
  const auto count = u16_in(head, wide ? 0x38 : 0x2c);
  if (!table || !entry_size || !count || *entry_size < (wide ? 56 : 32))
    return std::nullopt;
  for (uint32_t i = 0; i < *count; ++i) {
    const uint64_t at = *table + uint64_t{i} * *entry_size;
    if (at > head.size() || head.size() - at < *entry_size)
      return std::nullopt;
    if (u32_in(head, at) != kNoteSegment)
      continue;
    const auto offset = word_in(head, at + (wide ? 8 : 4), wide);
    const auto size = word_in(head, at + (wide ? 32 : 16), wide);
    if (!offset || !size)
      continue;
    if (auto found = subsystem_in_notes(head, *offset, *size))
      return found;
  }
  return std::nullopt;
}

}  // namespace

std::string command_line_text(std::string_view program, std::span<const std::string> arguments) {
  std::string line = quote_command_line_arg(program);
  for (const auto& a : arguments)
    line += " " + quote_command_line_arg(a);
  return line;
}

std::string command_line_text(const LogonCommand& command) {
  return command_line_text(command.program, command.arguments);
}

std::optional<uint16_t> pe_subsystem_of(std::span<const std::byte> head) {
  head = head.first(std::min(head.size(), kHeadBytes));
  if (head.size() >= 4 && head[0] == std::byte{0x7f} && head[1] == std::byte{'E'} &&
      head[2] == std::byte{'L'} && head[3] == std::byte{'F'}) {
    return elf_subsystem_of(head);
  }
  if (head.size() < 64 || head[0] != std::byte{'M'} || head[1] != std::byte{'Z'})
    return std::nullopt;
  const uint64_t pe = *u32_in(head, 0x3c);
  if (pe + 4 > head.size())
    return std::nullopt;
  const std::array<std::byte, 4> signature{std::byte{'P'}, std::byte{'E'}, std::byte{0},
                                           std::byte{0}};
  if (!std::equal(signature.begin(), signature.end(), head.begin() + static_cast<ptrdiff_t>(pe)))
    return std::nullopt;
  if (pe + 0x5e > head.size())
    return std::nullopt;
  return u16_in(head, pe + 0x5c);
}

Result<std::optional<uint16_t>, Error> read_pe_subsystem(const std::filesystem::path& path) {
  const auto source = platform::open_file_source(path);
  if (!source)
    return Err{Error::format("reading {}", path.string())};
  std::array<std::byte, kHeadBytes> head{};
  const size_t size = static_cast<size_t>(std::min<uint64_t>(source->size(), kHeadBytes));
  if (!source->read(0, std::span(head).first(size)))
    return Err{Error::format("reading {}", path.string())};
  return pe_subsystem_of(std::span<const std::byte>(head).first(size));
}

}  // namespace kestrovan::install
