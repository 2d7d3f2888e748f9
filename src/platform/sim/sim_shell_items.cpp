#include "platform/sim/sim_shell_items.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/sim/default_machine.h"
#include "platform/sim/icon_pictures.h"
#include "platform/sim/png.h"
#include "platform/sim/windows_paths.h"

namespace kestrovan::platform::sim {
namespace {

constexpr uint32_t kLargeIconSize = 32;  // SM_CXICON at 100 %
constexpr int32_t kNotAReparsePoint = 4390;
constexpr uint32_t kAppExecLinkTag = 0x8000001b;

SysError missing_file() {
  return SysError{win::kFileNotFound, "The system cannot find the file specified."};
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::filesystem::path own_folder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

}  // namespace

std::vector<std::byte> app_exec_link_data(std::string_view package,
                                          std::string_view aumid,
                                          std::string_view target) {
  std::vector<std::byte> strings;
  for (std::string_view s : {package, aumid, target}) {
    auto units = utf8_to_utf16le(s);
    strings.insert(strings.end(), units.begin(), units.end());
    strings.push_back(std::byte{0});
    strings.push_back(std::byte{0});
  }
  // REPARSE_DATA_BUFFER: tag u32, data length u16, reserved u16, then the data: version u32 (3)
  // and the strings.
  std::vector<std::byte> out;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<std::byte>(v >> (8 * i)));
  };
  u32(kAppExecLinkTag);
  const uint32_t data_length = static_cast<uint32_t>(4 + strings.size());
  out.push_back(static_cast<std::byte>(data_length & 0xff));
  out.push_back(static_cast<std::byte>((data_length >> 8) & 0xff));
  out.push_back(std::byte{0});
  out.push_back(std::byte{0});
  u32(3);
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

SimShellItems::SimShellItems(std::filesystem::path root)
    : root_(root),
      store_(root / "shell" / "store.json"),
      aliases_(root / "shell" / "aliases.json") {}

std::filesystem::path SimShellItems::from_root(const std::string& path) const {
  const std::filesystem::path p(path);
  return p.is_absolute() ? p : root_ / p;
}

Outcome<Shortcut> SimShellItems::read_shortcut(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text)
    return Err{missing_file()};
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object() ||
      !json.value("target", nlohmann::json()).is_string())
    return Err{SysError{static_cast<int32_t>(0x80004005), "Unspecified error"}};
  Shortcut out;
  out.target = json.value("target", "");
  out.args = json.value("args", "");
  out.working_dir = json.value("cwd", "");
  out.icon = json.value("icon", "");
  out.icon_index = json.value("index", 0);
  return out;
}

Outcome<> SimShellItems::write_shortcut(const std::filesystem::path& path,
                                        const Shortcut& shortcut) {
  const nlohmann::json json = {{"target", shortcut.target},
                               {"args", shortcut.args},
                               {"cwd", shortcut.working_dir},
                               {"icon", shortcut.icon},
                               {"index", shortcut.icon_index}};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << json.dump(2) << '\n';
  if (!out)
    return Err{SysError{win::kAccessDenied, "Access is denied."}};
  return {};
}

std::optional<std::string> SimShellItems::display_name(const std::filesystem::path& path) {
  if (!present(path))
    return std::nullopt;
  if (ascii_iequal(path.extension().string(), ".lnk")) {
    if (auto text = read_file(path)) {
      auto json = nlohmann::json::parse(*text, nullptr, false);
      if (json.is_object() && json.value("name", nlohmann::json()).is_string())
        return json["name"].get<std::string>();
    }
  }
  return path.stem().string();
}

std::optional<RgbaImage> SimShellItems::extract_icon(const std::filesystem::path& given,
                                                     int32_t index,
                                                     uint32_t size) {
  const auto path = machine_file_of(drive_c(root_), given.string());
  if (size == 0)
    return std::nullopt;
  auto source = open_file_source(path);
  if (!source)
    return std::nullopt;
  if (auto image = PeImage::read(*source)) {
    if (!image->resources(kResourceGroupIcon).empty())
      return program_icon(*image, index, size);
  } else if (ascii_iequal(path.extension().string(), ".ico")) {
    auto bytes = read_file(path);
    if (!bytes || index != 0)
      return std::nullopt;
    return ico_file_icon(std::as_bytes(std::span(bytes->data(), bytes->size())), size);
  }
  // No icon resources: the sidecar picture, else the machine's picture of the path.
  auto sidecar = path;
  sidecar += ".icon.png";
  if (present(sidecar)) {
    auto picture = read_png(sidecar, kMaxIconSide);
    return picture ? std::optional(scaled_square(*picture, size)) : std::nullopt;
  }
  return hash_picture(path.string(), size);
}

std::optional<RgbaImage> SimShellItems::file_icon(const std::filesystem::path& given) {
  const auto path = machine_file_of(drive_c(root_), given.string());
  if (!present(path))
    return std::nullopt;
  if (auto own = extract_icon(path, 0, kLargeIconSize))
    return own;
  return hash_picture(path.extension().string(), kLargeIconSize);
}

std::optional<RgbaImage> SimShellItems::apps_folder_image(std::string_view aumid, uint32_t size) {
  const auto store = store_.get();
  const auto apps = store.find("apps");
  if (size == 0 || apps == store.end() || !apps->is_array())
    return std::nullopt;
  for (const auto& app : *apps) {
    if (!app.is_object() || !ascii_iequal(app.value("aumid", ""), aumid))
      continue;
    if (app.value("icon", nlohmann::json()).is_string()) {
      auto picture = read_png(from_root(app["icon"].get<std::string>()), kMaxIconSide);
      return picture ? std::optional(scaled_square(*picture, size)) : std::nullopt;
    }
    return hash_picture(aumid, size);
  }
  return std::nullopt;
}

std::optional<RgbaImage> SimShellItems::item_image(std::string_view parsing_name, uint32_t size) {
  constexpr std::string_view kAppsFolder = "shell:AppsFolder\\";
  if (size == 0)
    return std::nullopt;
  if (ascii_istarts_with(parsing_name, kAppsFolder))
    return apps_folder_image(parsing_name.substr(kAppsFolder.size()), size);
  const auto path = machine_file_of(drive_c(root_), std::string(parsing_name));
  if (!present(path))
    return std::nullopt;
  if (auto own = extract_icon(path, 0, size))
    return own;
  return hash_picture(path.extension().string(), size);
}

Outcome<std::vector<AppsItem>> SimShellItems::apps_folder() {
  std::vector<AppsItem> out;
  const auto store = store_.get();
  const auto apps = store.find("apps");
  if (apps == store.end() || !apps->is_array())
    return out;
  for (const auto& app : *apps) {
    if (!app.is_object() || !app.value("aumid", nlohmann::json()).is_string())
      continue;
    AppsItem item;
    item.aumid = app["aumid"].get<std::string>();
    if (app.value("name", nlohmann::json()).is_string())
      item.name = app["name"].get<std::string>();
    if (app.value("package_path", nlohmann::json()).is_string())
      item.package_path = from_root(app["package_path"].get<std::string>());
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::filesystem::path> SimShellItems::search_path(
    std::string_view name,
    std::string_view default_extension) {
  if (name.empty())
    return std::nullopt;
  std::string file(name);
  if (std::filesystem::path(file).extension().empty())
    file += default_extension;
  const auto found = [](const std::filesystem::path& p) -> std::optional<std::filesystem::path> {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec))
      return std::filesystem::absolute(p, ec);
    return std::nullopt;
  };
  // A name with a folder in it is looked for only there.
  if (file.find_first_of("\\/") != std::string::npos)
    return found(machine_file_of(drive_c(root_), file));
  std::vector<std::filesystem::path> folders = {own_folder(), std::filesystem::current_path(),
                                                drive_c(root_) / "Windows" / "System32",
                                                drive_c(root_) / "Windows"};
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      // Entries are split at ';' and at ':', but for the colon of a drive letter ("C:\Tools").
      size_t cut = rest.find_first_of(":;");
      if (cut == 1 && rest.size() > 2 && (rest[2] == '\\' || rest[2] == '/'))
        cut = rest.find_first_of(":;", 2);
      const std::string_view part = rest.substr(0, cut);
      if (!part.empty())
        folders.push_back(machine_file_of(drive_c(root_), part));
      if (cut == std::string_view::npos)
        break;
      rest.remove_prefix(cut + 1);
    }
  }
  for (const auto& folder : folders) {
    if (folder.empty())
      continue;
    if (auto hit = found(folder / file))
      return hit;
  }
  return std::nullopt;
}

Outcome<std::vector<std::byte>> SimShellItems::reparse_data(const std::filesystem::path& given) {
  const auto path = machine_file_of(drive_c(root_), given.string());
  const auto aliases = aliases_.get();
  const auto list = aliases.find("aliases");
  if (list != aliases.end() && list->is_array()) {
    for (const auto& alias : *list) {
      if (alias.is_object() && alias.value("path", nlohmann::json()).is_string() &&
          from_root(alias["path"].get<std::string>()) == path) {
        return app_exec_link_data(alias.value("package", ""), alias.value("aumid", ""),
                                  alias.value("target", ""));
      }
    }
  }
  return Err{SysError{kNotAReparsePoint, "The file or directory is not a reparse point."}};
}

}  // namespace kestrovan::platform::sim
