// The shell items on the simulated machine.
//  - Shortcuts: a .lnk file holds JSON {"target", "args", "cwd", "icon", "index"} and, standing
//    for a localised name, an optional "name" the shell shows.
//  - Display names: a shortcut's "name", else the file name without its extension.
//  - Program icons: the icon groups of a real program file (PNG and DIB entries, the entry
//    nearest the size scaled to it) or an .ico file; for a file without icon resources the
//    sidecar "<file>.icon.png", else the machine's picture of the path. A malformed icon
//    resource is no icon.
//  - The shell's file icon: the file's own icon at 32 px, else the picture of its extension.
//  - The Apps folder: shell/store.json {"apps": [{"aumid", "name", "package_path", "icon"}]}
//    (paths absolute or relative to the root; "icon" a PNG); an app's picture is its PNG, else the
//    machine's picture of its AUMID.
//  - Item pictures: "shell:AppsFolder\<aumid>" is the Apps folder's picture; a file's is its
//    program icon at the size, else the machine's picture of its extension; none for a missing
//    file.
//  - App execution aliases: shell/aliases.json {"aliases": [{"path", "package", "aumid",
//    "target"}]} gives the alias entry's reparse data.
//  - SearchPathW: the program's folder, the current folder, System32, Windows, then the PATH.
#pragma once

#include <filesystem>

#include "platform/shell_items.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

class SimShellItems final : public ShellItems {
 public:
  explicit SimShellItems(std::filesystem::path root);

  Outcome<Shortcut> read_shortcut(const std::filesystem::path& path) override;
  Outcome<> write_shortcut(const std::filesystem::path& path, const Shortcut& shortcut) override;
  std::optional<std::string> display_name(const std::filesystem::path& path) override;
  std::optional<RgbaImage> extract_icon(const std::filesystem::path& path,
                                        int32_t index,
                                        uint32_t size) override;
  std::optional<RgbaImage> file_icon(const std::filesystem::path& path) override;
  std::optional<RgbaImage> apps_folder_image(std::string_view aumid, uint32_t size) override;
  std::optional<RgbaImage> item_image(std::string_view parsing_name, uint32_t size) override;
  Outcome<std::vector<AppsItem>> apps_folder() override;
  std::optional<std::filesystem::path> search_path(std::string_view name,
                                                   std::string_view default_extension) override;
  Outcome<std::vector<std::byte>> reparse_data(const std::filesystem::path& path) override;

 private:
  std::filesystem::path from_root(const std::string& path) const;

  std::filesystem::path root_;
  CachedJsonFile store_;
  CachedJsonFile aliases_;
};

// The reparse data of an app execution alias (IO_REPARSE_TAG_APPEXECLINK, version 3).
std::vector<std::byte> app_exec_link_data(std::string_view package,
                                          std::string_view aumid,
                                          std::string_view target);

}  // namespace kestrovan::platform::sim
