#include "install/state_move.h"

#include <fmt/format.h>

#include "core/texts.h"
#include "core/ui_lang.h"
#include "hub/hub_address.h"
#include "install/state_files.h"

namespace kestrovan::install {
namespace {

bool is_pin_row(size_t row) {
  return kStateFileRows[row].relative.starts_with("direct/pin");
}

// copy_state_files from row `first_row` on.
Result<void, Error> copy_state_rows(const std::vector<std::filesystem::path>& sources,
                                    const std::vector<std::filesystem::path>& targets,
                                    bool keep_target_pins,
                                    size_t first_row,
                                    bool* pins_left) {
  std::vector<std::filesystem::path> written;
  for (size_t row = first_row;
       row < kStateFileCount && row < sources.size() && row < targets.size(); ++row) {
    if (keep_target_pins && is_pin_row(row)) {
      auto target = read_file_if_exists(targets[row]);
      if (!target)
        return Err{target.error()};
      if (*target) {
        // A source the target does not already hold stays behind.
        if (pins_left) {
          auto source = read_file_if_exists(sources[row]);
          if (!source)
            return Err{source.error()};
          if (*source && **source != **target)
            *pins_left = true;
        }
        continue;
      }
    }
    auto source = read_file_if_exists(sources[row]);
    if (!source)
      return Err{source.error()};
    if (!*source)
      continue;
    auto done = write_state_file(targets[row], **source, kStateFileRows[row].is_private);
    if (!done) {
      for (const auto& path : written)
        (void)delete_file_if_exists(path);
      return done;
    }
    written.push_back(targets[row]);
  }
  return {};
}

}  // namespace

std::filesystem::path elevated_marker_path(const std::filesystem::path& pairing_file) {
  return pairing_file.parent_path() / kElevatedMarkerName;
}

std::string elevated_marker_text(const std::filesystem::path& folder) {
  return fmt::format(
      "{}\r\nThis PC's Kestrovan runs from the administrators' logon task "
      "(install-autostart --elevated); its pairing is in that folder.\r\n",
      folder.string());
}

std::vector<std::filesystem::path> state_file_paths(const std::filesystem::path& pairing_file) {
  const auto folder = pairing_file.parent_path();
  std::vector<std::filesystem::path> paths{pairing_file};
  for (size_t row = 1; row < kStateFileCount; ++row)
    paths.push_back(folder / std::filesystem::path(kStateFileRows[row].relative));
  return paths;
}

Result<state::StreamerConfig, Error> read_pairing_text(std::string_view text,
                                                       const std::filesystem::path& named) {
  auto config = state::de_streamer_config_moved(text);
  if (!config)
    return Err{Error(config.error().message).with_context("parsing " + named.string())};
  try {
    (void)hub::parse_server_url(config->server);
  } catch (const Error& e) {
    return Err{Error(e).with_context("the server in " + named.string())};
  }
  return std::move(*config);
}

Result<void, Error> copy_state_files(const std::vector<std::filesystem::path>& sources,
                                     const std::vector<std::filesystem::path>& targets,
                                     bool keep_target_pins,
                                     bool* pins_left) {
  return copy_state_rows(sources, targets, keep_target_pins, 0, pins_left);
}

Result<PairingMoveBack, Error> move_pairing_back(const std::filesystem::path& folder,
                                                 const std::filesystem::path& pairing_file) {
  const auto admins_pairing = folder / "streamer.json";
  const auto sources = state_file_paths(admins_pairing);
  const auto targets = state_file_paths(pairing_file);
  PairingMoveBack answer;
  auto admins = read_file_if_exists(admins_pairing);
  if (!admins)
    return Err{admins.error()};
  std::optional<state::StreamerConfig> record;
  if (*admins) {
    auto own = read_file_if_exists(pairing_file);
    if (!own)
      return Err{own.error()};
    if (*own) {
      answer.kept_existing = true;
    } else {
      auto decoded = read_pairing_text(**admins, admins_pairing);
      if (!decoded)
        return Err{decoded.error()};
      record = std::move(*decoded);
    }
  }
  // Without a pairing to move, the PIN files still come back on their own, where the profile
  // has none of its own; they would otherwise go with the administrators' folder.
  if (auto copied = copy_state_rows(sources, targets, true, record ? 0 : 1, &answer.pins_left);
      !copied) {
    return Err{copied.error()};
  }
  answer.moved = std::move(record);
  if (auto removed = remove_elevated_marker(pairing_file); !removed)
    return Err{removed.error()};
  return answer;
}

Result<void, Error> remove_elevated_marker(const std::filesystem::path& pairing_file) {
  return delete_file_if_exists(elevated_marker_path(pairing_file));
}

std::string elevated_elsewhere_notice(const std::filesystem::path& folder) {
  return elevated_elsewhere_notice(folder, core::ui_lang());
}

std::string elevated_elsewhere_notice(const std::filesystem::path& folder, core::UiLang lang) {
  if (lang == core::UiLang::Korean) {
    return fmt::format(
        "이 PC의 Kestrovan은 관리자의 로그온 작업으로 실행합니다: install-autostart --elevated가 "
        "연결 정보를 {}(으)로 옮겼습니다. 그래서 여기서는 켜지 않았고, 로그인할 때 켜집니다. "
        "전처럼 쓰려면 관리자가 uninstall-autostart를 실행합니다.",
        folder.string());
  }
  return fmt::format(
      "This PC's Kestrovan runs from the administrators' logon task: install-autostart "
      "--elevated moved its pairing to {}. So it was not started here; it starts when you sign "
      "in. To run it as before, an administrator runs uninstall-autostart.",
      folder.string());
}

std::string run_as_admin_refused_notice() {
  return run_as_admin_refused_notice(core::ui_lang());
}

std::string run_as_admin_refused_notice(core::UiLang lang) {
  return std::string(core::texts::refused_run_level().in(lang));
}

std::filesystem::path product_file_path(const std::filesystem::path& base, std::string_view name) {
  return base / "Kestrovan" / std::filesystem::path(name);
}

}  // namespace kestrovan::install
