// The shell-items family: what the Windows shell knows about files and apps. Shortcuts (.lnk
// files), display names, program icons (SHDefExtractIconW, SHGetFileInfoW), pictures of the Apps
// folder's items (the shell item image factory), the Apps folder's list of Store apps, the
// program search (SearchPathW) and the reparse data of app execution aliases.
//
// Thread-safe; blocking (file reads). Failures answer SysError with Windows codes (2 not found).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/outcome.h"
#include "platform/rgba_image.h"

namespace kestrovan::platform {

// What a shortcut holds, texts as the shell gives them (not expanded).
struct Shortcut {
  std::string target;
  std::string args;  // one command-line text
  std::string working_dir;
  std::string icon;  // the icon location; empty for the target's own icon
  int32_t icon_index = 0;
  bool operator==(const Shortcut&) const = default;
};

// One item of the shell's Apps folder.
struct AppsItem {
  // PKEY_AppUserModel_ID, or the parent-relative parsing name when the item has none (desktop
  // programs are listed by path or by a known-folder id).
  std::string aumid;
  // SIGDN_NORMALDISPLAY; none when it cannot be read.
  std::optional<std::string> name;
  // PKEY_AppUserModel_PackageInstallPath of a Store app.
  std::optional<std::filesystem::path> package_path;
  bool operator==(const AppsItem&) const = default;
};

class ShellItems {
 public:
  virtual ~ShellItems() = default;

  virtual Outcome<Shortcut> read_shortcut(const std::filesystem::path& path) = 0;
  virtual Outcome<> write_shortcut(const std::filesystem::path& path, const Shortcut& shortcut) = 0;
  // The name the shell shows for a file (SHGetFileInfoW with SHGFI_DISPLAYNAME); none when the
  // shell gives none.
  virtual std::optional<std::string> display_name(const std::filesystem::path& path) = 0;

  // The icon of a program or icon file at `size` × `size` (SHDefExtractIconW): `index` ≥ 0 is
  // the index-th icon group, a negative index the group with that resource id. None when the file
  // has no such icon or its icon does not read.
  virtual std::optional<RgbaImage> extract_icon(const std::filesystem::path& path,
                                                int32_t index,
                                                uint32_t size) = 0;
  // The icon the shell shows for a file (SHGetFileInfoW with SHGFI_ICON, the large icon size).
  virtual std::optional<RgbaImage> file_icon(const std::filesystem::path& path) = 0;
  // The picture of the Apps folder's item "shell:AppsFolder\<aumid>" at `size` × `size` (icon
  // only); none when there is no such item.
  virtual std::optional<RgbaImage> apps_folder_image(std::string_view aumid, uint32_t size) = 0;
  // The shell item image factory's picture of the item with this parsing name (a file's path, or
  // "shell:AppsFolder\<aumid>") at `size` x `size`, icon only (SIIGBF_ICONONLY); none when the
  // item cannot be made or gives no picture. Runs on a thread that may enter a COM apartment.
  virtual std::optional<RgbaImage> item_image(std::string_view parsing_name, uint32_t size) = 0;
  // The items of the Apps folder; an error when the folder cannot be had.
  virtual Outcome<std::vector<AppsItem>> apps_folder() = 0;

  // SearchPathW with the default search path: `name`, with `default_extension` when it has no
  // extension, in the program's folder, the current folder, the system folders and the PATH.
  virtual std::optional<std::filesystem::path> search_path(std::string_view name,
                                                           std::string_view default_extension) = 0;
  // The entry's reparse data (FSCTL_GET_REPARSE_POINT, tag first); 4390 when it is no reparse
  // point.
  virtual Outcome<std::vector<std::byte>> reparse_data(const std::filesystem::path& path) = 0;
};

}  // namespace kestrovan::platform
