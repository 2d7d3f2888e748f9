// Reading Windows program files (PE/COFF, the format of .exe and .dll files) from outside bytes:
// the headers the program looks at (machine, subsystem, checksum and certificate-table entries),
// the section table, the resource tree (version blocks, icon groups and icons, manifests) and the
// certificate table. The format is the same on every system, so this reader is portable; the
// platform's implementations use it (signatures, icons) and so does code above the layer (version
// resources, manifests).
//
// Every offset and size read from the file is checked against the file before it is used: a
// truncated or lying file gives none (or fewer resources), never a read past the end. Reads go
// through a ByteSource, so a large program is never loaded whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrovan::platform {

// Random access to the bytes of one file (or of memory). Thread-compatible.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Fills `out` with the bytes at `offset`; false when they are not all there.
  virtual bool read(uint64_t offset, std::span<std::byte> out) const = 0;
};

// Bytes in memory, not owned: they must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, std::span<std::byte> out) const override;

 private:
  std::span<const std::byte> bytes_;
};

// A file opened for reading; none when it cannot be opened (or is not a regular file). A Windows
// path names the file platform/program_files.h gives for it.
std::unique_ptr<ByteSource> open_file_source(const std::filesystem::path& path);

// Resource types (RT_*).
inline constexpr uint16_t kResourceIcon = 3;
inline constexpr uint16_t kResourceGroupIcon = 14;
inline constexpr uint16_t kResourceVersion = 16;
inline constexpr uint16_t kResourceManifest = 24;

// A resource's bytes are read only up to this size (the largest icon of 256 px with alpha and
// mask is about 270 KB; version blocks and manifests are a few KB).
inline constexpr uint32_t kMaxResourceBytes = 16u << 20;

struct PeSection {
  std::string name;  // up to 8 bytes, NULs dropped
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
};

struct FileRange {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool operator==(const FileRange&) const = default;
};

// One resource of a type: its name (an integer id, else a string) and the first language the
// file lists for it.
struct PeResource {
  std::optional<uint16_t> id;
  std::string name;  // when `id` is none; UTF-8
  uint16_t language = 0;
  uint32_t rva = 0;
  uint32_t size = 0;
};

// The headers of one program file and the means to read its resources. Keeps a reference to the
// ByteSource it was read from, which must outlive it.
class PeImage {
 public:
  // None when the bytes are not an MZ/PE file, or when its headers, section table, any
  // section's raw data, the resource directory or the certificate table reach past the end of
  // the file: such a file was cut short, and Windows' loader refuses it.
  static std::optional<PeImage> read(const ByteSource& file);

  uint16_t machine() const { return machine_; }
  uint16_t subsystem() const { return subsystem_; }
  bool pe32_plus() const { return pe32_plus_; }
  // File offsets of the optional header's CheckSum field and of the certificate table's data
  // directory entry (8 bytes; none when the header has fewer than five entries). An Authenticode
  // digest leaves both out.
  uint64_t checksum_offset() const { return checksum_offset_; }
  std::optional<uint64_t> certificate_entry_offset() const { return certificate_entry_offset_; }
  // The certificate table (its directory entry holds a file offset, not an address); none when
  // the entry is empty or too small to hold a certificate.
  std::optional<FileRange> certificate_table() const { return certificate_table_; }
  const std::vector<PeSection>& sections() const { return sections_; }

  // The file offset of `size` bytes at the address `rva`, when one section holds them whole.
  std::optional<uint64_t> file_offset(uint32_t rva, uint32_t size) const;

  // The resources of `type` in the order the resource directory lists them (named ones first,
  // then by id); empty when there are none or the tree does not read.
  std::vector<PeResource> resources(uint16_t type) const;
  // The resource with that id; none when there is none.
  std::optional<PeResource> resource(uint16_t type, uint16_t id) const;
  // A resource's bytes; none when they lie outside the file or exceed kMaxResourceBytes.
  std::optional<std::vector<std::byte>> resource_bytes(const PeResource& resource) const;

 private:
  explicit PeImage(const ByteSource& file) : file_(&file) {}

  const ByteSource* file_;
  uint16_t machine_ = 0;
  uint16_t subsystem_ = 0;
  bool pe32_plus_ = false;
  uint64_t checksum_offset_ = 0;
  std::optional<uint64_t> certificate_entry_offset_;
  std::optional<FileRange> certificate_table_;
  uint32_t resource_rva_ = 0;
  uint32_t resource_size_ = 0;
  std::vector<PeSection> sections_;
};

}  // namespace kestrovan::platform
