#include "apps/app_icons.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "apps/path_texts.h"
#include "apps/program_paths.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "media/png.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/shell_items.h"
#include "protocol/protocol_helpers.h"
#include "state/path_text_helpers.h"
#include "state/text_rules.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::apps::icons";
// Through SHDefExtractIconW at 64 px.
std::optional<RgbaImage> program_icon(const std::filesystem::path& path) {
  return platform::shell_items().extract_icon(path, 0, kIconSize);
}

}  // namespace

std::optional<RgbaImage> apps_folder_icon(std::string_view aumid, uint32_t size) {
  // The shell's image factory needs a single-threaded apartment of its own on Windows; the
  // shell-items family takes care of that, so the call is made here directly.
  auto picture = platform::shell_items().apps_folder_image(aumid, size);
  if (!picture || !picture->valid())
    return std::nullopt;
  return picture;
}

std::optional<RgbaImage> extract_app_icon(std::string_view text) {
  if (ascii_istarts_with(text, kAppsFolderPrefix) && text.size() > kAppsFolderPrefix.size())
    return apps_folder_icon(text.substr(kAppsFolderPrefix.size()), kIconSize);
  auto path = resolve_program_path(text);
  if (!path)
    return std::nullopt;
  auto& shell = platform::shell_items();
  if (ascii_iequal(file_name_of(path->string()), kCalculatorStub)) {
    if (auto calculator = apps_folder_icon(kCalculatorAumid, kIconSize))
      return calculator;
  }
  if (auto icon = program_icon(*path))
    return icon;
  // An app execution alias: the icon of the program it starts.
  if (auto data = shell.reparse_data(*path)) {
    if (auto target = state::app_exec_link_target(*data)) {
      if (auto icon = program_icon(*target))
        return icon;
    }
  }
  return shell.file_icon(*path);
}

std::optional<RgbaImage> icon_of_source(const IconSource& source) {
  auto& shell = platform::shell_items();
  if (const auto* file = std::get_if<FileIcon>(&source))
    return shell.extract_icon(state::expand_percent_vars(file->path), file->index, kListIconSize);
  if (const auto* exe = std::get_if<ExeIcon>(&source)) {
    if (auto icon = shell.extract_icon(exe->path, 0, kListIconSize))
      return icon;
    return extract_app_icon(exe->path);
  }
  return apps_folder_icon(std::get<AppsFolderIcon>(source).aumid, kListIconSize);
}

std::optional<std::vector<uint8_t>> rgba_to_png(const RgbaImage& picture) {
  auto png = media::rgba_to_png(picture);
  if (!png || !protocol::small_png_size(*png))
    return std::nullopt;
  return png;
}

std::optional<std::string> apps_folder_aumid(std::string_view command,
                                             std::span<const std::string> args) {
  if (!ascii_iequal(file_name_of(command), "explorer.exe") || args.size() != 1)
    return std::nullopt;
  const std::string_view arg = args[0];
  if (!ascii_istarts_with(arg, kAppsFolderPrefix) || arg.size() <= kAppsFolderPrefix.size())
    return std::nullopt;
  return std::string(arg.substr(kAppsFolderPrefix.size()));
}

std::optional<AppIconPng> app_icon_png(const protocol::RegisteredApp& app) {
  const auto aumid = apps_folder_aumid(app.command, app.args);
  const std::string text =
      aumid ? "shell:AppsFolder\\" + *aumid : state::expand_percent_vars(app.command);
  auto picture = extract_app_icon(text);
  auto png = picture ? rgba_to_png(*picture) : std::nullopt;
  if (!png) {
    KLOG_DEBUG(kTarget, "no icon found", {"app", app.id},
               {"exe", std::string(file_name_of(app.command))});
    return std::nullopt;
  }
  return AppIconPng{app.id, std::move(*png)};
}

bool app_icon_needs_upload(std::span<const protocol::RegisteredApp> server_apps,
                           const AppIconPng& icon) {
  for (const auto& app : server_apps) {
    if (app.id != icon.app)
      continue;
    if (!app.icon_sha256)
      return true;
    return *app.icon_sha256 != state::sha256_hex(std::as_bytes(std::span(icon.png)));
  }
  return true;
}

std::string app_icon_command(const core::cmd::AppIcon& command) {
  std::optional<RgbaImage> picture;
  if (command.aumid) {
    picture = apps_folder_icon(*command.aumid, kIconSize);
  } else if (command.command) {
    picture = extract_app_icon(state::expand_percent_vars(*command.command));
  }
  if (!picture) {
    throw Error::format("no icon found for {}",
                        command.command ? *command.command : command.aumid.value_or(""));
  }
  auto png = rgba_to_png(*picture);
  if (!png)
    throw Error("the icon does not make a PNG an icon may be");
  if (auto written = platform::files().write_plain(command.out, std::as_bytes(std::span(*png)));
      !written) {
    throw Error(written.error().text).with_context("writing " + command.out.string());
  }
  return fmt::format("{}x{}, {} bytes, sha256 {}", picture->width, picture->height, png->size(),
                     state::sha256_hex(std::as_bytes(std::span(*png))));
}

}  // namespace kestrovan::apps
