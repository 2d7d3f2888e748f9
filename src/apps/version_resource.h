// Reading a program's version resource (VS_VERSIONINFO): the file version of its fixed part and
// the strings of its StringFileInfo tables.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::apps {

// The version resource (id 1) of a program file; none when it has none or it cannot be read.
std::optional<std::vector<std::byte>> version_block_of(const std::filesystem::path& program);

// The file version "a.b.c.d" of a block: the key must be "VS_VERSION_INFO", the value at least 52
// bytes, VS_FIXEDFILEINFO's signature 0xFEEF04BD at offset 40, and the block at least 56 bytes.
std::optional<std::string> version_of_block(std::span<const std::byte> block);

// A string of the block's first language: the first language and code page pair of
// \VarFileInfo\Translation, then \StringFileInfo\<llllcccc>\<name>, up to its first NUL and
// trimmed; none when any step fails or the text is blank.
std::optional<std::string> version_string(std::span<const std::byte> block, std::string_view name);

}  // namespace kestrovan::apps
