// App icons: an app (a command line, a program path or a Store app's AUMID) as a small RGBA
// picture and as a PNG: for the registered apps' icons the hub holds, for the installed-app list
// and for the `app-icon` subcommand. Also the two text operations every app path here goes
// through: %NAME% expansion and the resolution of a bare program name. Stateless and blocking;
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cli.h"
#include "platform/rgba_image.h"
#include "protocol/managed_config.h"

namespace kestrovan::apps {

using platform::RgbaImage;

// Icon sizes: registered apps, the subcommand and every fallback; the installed-app list.
inline constexpr uint32_t kIconSize = 64;
inline constexpr uint32_t kListIconSize = 48;
// The Apps folder's parsing-name prefix, recognised ignoring ASCII case.
inline constexpr std::string_view kAppsFolderPrefix = "shell:appsfolder\\";
// The Calculator stub program and the Store app whose icon stands for it.
inline constexpr std::string_view kCalculatorStub = "calc.exe";
inline constexpr std::string_view kCalculatorAumid =
    "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App";

// Where an installed app's icon comes from.
struct FileIcon {
  std::string path;  // as written in the shortcut, not yet expanded
  int32_t index = 0;
  bool operator==(const FileIcon&) const = default;
};
struct ExeIcon {
  std::string path;
  bool operator==(const ExeIcon&) const = default;
};
struct AppsFolderIcon {
  std::string aumid;
  bool operator==(const AppsFolderIcon&) const = default;
};
using IconSource = std::variant<FileIcon, ExeIcon, AppsFolderIcon>;

// The picture of the Apps folder's item for `aumid`.
std::optional<RgbaImage> apps_folder_icon(std::string_view aumid, uint32_t size);
// The 64-px icon of a command text, or of "shell:appsfolder\" followed by an AUMID.
std::optional<RgbaImage> extract_app_icon(std::string_view text);
std::optional<RgbaImage> icon_of_source(const IconSource& source);
// An 8-bit RGBA PNG without ancillary chunks; none for an invalid picture or when the PNG is not
// a small one (at most 65,536 bytes, sides of 1 to 256).
std::optional<std::vector<uint8_t>> rgba_to_png(const RgbaImage& picture);
// The AUMID when the command starts a Store app through explorer.exe ("shell:AppsFolder\...").
std::optional<std::string> apps_folder_aumid(std::string_view command,
                                             std::span<const std::string> args);

struct AppIconPng {
  int64_t app = 0;
  std::vector<uint8_t> png;
  bool operator==(const AppIconPng&) const = default;
};
// The icon of a registered app; none (logged at debug) when it has none.
std::optional<AppIconPng> app_icon_png(const protocol::RegisteredApp& app);
// Whether the hub lacks this icon: the app is not in its list, has no icon hash, or another one
// (compared exactly with the PNG's lower-case SHA-256).
bool app_icon_needs_upload(std::span<const protocol::RegisteredApp> server_apps,
                           const AppIconPng& icon);

// The `app-icon` subcommand: writes the PNG to `out` and answers the line to print
// ("{}x{}, {} bytes, sha256 {}"). Throws Error: "no icon found for {}", "the icon does not make a
// PNG an icon may be", or the write's error with the context "writing {}".
std::string app_icon_command(const core::cmd::AppIcon& command);

}  // namespace kestrovan::apps
