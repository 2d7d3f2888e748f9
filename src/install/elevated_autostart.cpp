#include "install/elevated_autostart.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/utf8.h"
#include "install/install_paths.h"
#include "install/logon_task.h"
#include "install/state_files.h"
#include "install/state_move.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "state/config_paths.h"
#include "state/state_folder_access.h"

namespace kestrovan::install {
namespace {

constexpr char kElevatedTarget[] = "kestrovan_streamer::autostart";

bool has_dot_component(const std::string& normal) {
  size_t start = 0;
  while (start <= normal.size()) {
    const size_t end = std::min(normal.find('\\', start), normal.size());
    const std::string_view part = std::string_view(normal).substr(start, end - start);
    if (part == "." || part == "..")
      return true;
    start = end + 1;
  }
  return false;
}

// The program file and every folder between it and the Program Files folder it lies under may be
// changed by administrators only: its path alone does not keep others from replacing it.
Result<void, Error> check_program_trusted(const std::filesystem::path& program,
                                          std::span<const std::string> program_files) {
  const std::string program_text = program.string();
  const std::string* root = nullptr;
  for (const auto& folder : program_files) {
    if (path_within(program_text, folder)) {
      root = &folder;
      break;
    }
  }
  if (!root)
    return {};
  const std::string root_key = normalized_path_text(*root);
  try {
    for (std::filesystem::path p = program;
         path_within(p.string(), *root) && normalized_path_text(p.string()) != root_key;
         p = p.parent_path()) {
      state::check_admin_only(p);
      if (p == p.parent_path())
        break;
    }
  } catch (const Error& e) {
    return Err{Error(e).with_context(
        fmt::format("--elevated runs {} with the highest privileges at every logon, so only an "
                    "administrator may change it and the folders it lies in",
                    program_text))};
  }
  return {};
}

// What moving the state in left to do or to undo.
struct MoveIn {
  MoveOutcome outcome;
  std::vector<std::filesystem::path> written;    // copies in the administrators' folder
  std::vector<std::filesystem::path> to_delete;  // the user's sources, once the task is there
};

Result<MoveIn, Error> move_state_in(const std::filesystem::path& folder,
                                    const std::filesystem::path& pairing_file,
                                    const std::filesystem::path& settings_file) {
  MoveIn move;
  auto settings = read_file_if_exists(settings_file);
  if (!settings)
    return Err{settings.error()};
  if (*settings)
    move.outcome.settings_left = settings_file;
  auto own = read_file_if_exists(pairing_file);
  if (!own)
    return Err{own.error()};

  const auto sources = state_file_paths(pairing_file);
  const auto targets = state_file_paths(folder / "streamer.json");
  if (*own) {
    auto record = read_pairing_text(**own, pairing_file);
    if (!record)
      return Err{record.error()};
    move.outcome.moved = std::move(*record);
    std::vector<std::filesystem::path> stale;
    for (size_t row = 1; row < kStateFileCount; ++row) {
      auto source = read_file_if_exists(sources[row]);
      if (!source)
        return Err{source.error()};
      if (!*source)
        stale.push_back(targets[row]);
    }
    // Stale PIN files of an earlier move go before anything is copied: no later step, nor a
    // move back after an interruption, may take them for this pairing's.
    for (const auto& target : stale) {
      if (auto deleted = delete_file_if_exists(target); !deleted)
        return Err{deleted.error()};
    }
    if (auto copied = copy_state_files(sources, targets, false); !copied)
      return Err{copied.error()};
    if (auto marked = write_elevated_marker(pairing_file, folder, write_state_file); !marked) {
      for (const auto& target : targets)
        (void)delete_file_if_exists(target);
      return Err{marked.error()};
    }
    move.written = targets;
    move.to_delete = sources;
    return move;
  }

  auto admins = read_file_if_exists(targets[0]);
  if (!admins)
    return Err{admins.error()};
  std::vector<std::filesystem::path> copied_sources;
  if (!*admins) {
    for (size_t row = 1; row < kStateFileCount; ++row) {
      auto source = read_file_if_exists(sources[row]);
      if (!source)
        return Err{source.error()};
      if (!*source)
        continue;
      if (auto written = write_state_file(targets[row], **source, kStateFileRows[row].is_private);
          !written) {
        for (const auto& target : move.written)
          (void)delete_file_if_exists(target);
        return Err{written.error()};
      }
      move.written.push_back(targets[row]);
      copied_sources.push_back(sources[row]);
    }
  }
  if (auto marked = write_elevated_marker(pairing_file, folder, write_state_file); !marked) {
    for (const auto& target : move.written)
      (void)delete_file_if_exists(target);
    return Err{marked.error()};
  }
  move.to_delete = copied_sources;
  move.outcome.kept = admins->has_value();
  return move;
}

// Takes back a move whose sources are all still in place: the copies and the marker go.
void undo_move_in(const MoveIn& move,
                  const std::filesystem::path& folder,
                  const std::filesystem::path& pairing_file) {
  if (move.outcome.moved) {
    if (auto removed = remove_elevated_marker(pairing_file); !removed) {
      KLOG_ERROR(kElevatedTarget, fmt::format("putting the pairing back in {}: {}",
                                              pairing_file.string(), removed.error().joined()));
      return;
    }
    (void)remove_dir_if_exists(folder);
    return;
  }
  for (const auto& target : move.written)
    (void)delete_file_if_exists(target);
  (void)remove_elevated_marker(pairing_file);
}

Result<void, Error> register_task_for(const std::filesystem::path& folder,
                                      const AutostartOptions& options) {
  try {
    state::verify_state_folder_access(folder);
  } catch (const Error& e) {
    return Err{e};
  }
  AutostartOptions task_options;
  task_options.program = options.program;
  task_options.extra_args = options.extra_args;
  task_options.extra_args.push_back("--protected-state");
  task_options.log_file = folder / "streamer.log";
  auto command = headless_console_command(task_options);
  if (!command)
    return Err{command.error()};
  std::string sid;
  try {
    sid = current_user_sid_text(platform::processes().self());
  } catch (const Error& e) {
    return Err{e};
  }
  return register_logon_task("Kestrovan " + sid, logon_task_xml(sid, *command),
                             logon_task_sddl(sid));
}

}  // namespace

ProgramLocation program_location_kind(std::string_view program,
                                      std::span<const std::string> program_files,
                                      std::span<const std::string> user_folders) {
  for (const auto& folder : user_folders) {
    if (path_within(program, folder))
      return ProgramLocation::UserFolder;
  }
  if (has_dot_component(normalized_path_text(program)))
    return ProgramLocation::Elsewhere;
  for (const auto& folder : program_files) {
    if (path_within(program, folder))
      return ProgramLocation::ProgramFiles;
  }
  return ProgramLocation::Elsewhere;
}

std::vector<std::string> known_folder_paths(std::span<const platform::KnownFolder> ids) {
  std::vector<std::string> out;
  for (const auto id : ids) {
    if (auto path = platform::machine().known_folder(id))
      out.push_back(path->string());
  }
  return out;
}

Result<void, Error> write_elevated_marker(const std::filesystem::path& pairing_file,
                                          const std::filesystem::path& folder,
                                          const StateFileWriter& writer) {
  return writer(elevated_marker_path(pairing_file), elevated_marker_text(folder), false);
}

std::vector<std::string> state_move_lines(const MoveOutcome& outcome,
                                          const std::filesystem::path& folder) {
  std::vector<std::string> lines;
  if (outcome.moved) {
    lines.push_back(fmt::format("Moved this PC's pairing ({} on {}) to {}.", outcome.moved->name,
                                outcome.moved->server, folder.string()));
  } else if (outcome.kept) {
    lines.push_back(fmt::format("Kept the pairing already in {}.", folder.string()));
  }
  if (outcome.settings_left) {
    lines.push_back(fmt::format(
        "{} is not read when Kestrovan runs with administrator rights; if it is wanted, an "
        "administrator checks it and copies it to {}.",
        outcome.settings_left->string(), (folder / "streamer.toml").string()));
  }
  return lines;
}

std::vector<std::string> move_state_back_from_elevated(const AutostartOptions& options) {
  std::filesystem::path folder;
  try {
    folder = state::protected_state_dir();
  } catch (const Error&) {
    return {};
  }
  const std::filesystem::path pairing_file =
      options.pairing_file.value_or(state::streamer_json_path());
  if (!path_exists(folder)) {
    (void)remove_elevated_marker(pairing_file);
    return {};
  }
  auto back = move_pairing_back(folder, pairing_file);
  if (!back) {
    const std::string causes = back.error().joined();
    KLOG_WARN(kElevatedTarget,
              fmt::format("the pairing in {} stays there: {}", folder.string(), causes));
    return {fmt::format("The pairing in {} could not be moved back ({}); the folder stays.",
                        folder.string(), causes)};
  }
  const std::filesystem::path user_folder =
      pairing_file.has_parent_path() ? pairing_file.parent_path() : pairing_file;
  std::vector<std::string> lines =
      state_move_lines(MoveOutcome{back->moved, back->kept_existing, std::nullopt}, user_folder);
  if (back->pins_left) {
    // PIN files the profile already had were kept there; the administrators' ones stay with
    // their folder rather than being lost with it.
    KLOG_INFO(kElevatedTarget,
              "the administrators' folder stays: it keeps PIN files the profile has its own of",
              {"dir", folder.string()});
    return lines;
  }
  if (auto removed = remove_dir_if_exists(folder); removed) {
    lines.push_back(fmt::format("Removed {}.", folder.string()));
  } else {
    KLOG_INFO(kElevatedTarget, removed.error().joined());
    lines.push_back(fmt::format("{} stays: removing it takes an administrator.", folder.string()));
  }
  return lines;
}

Result<std::string, Error> install_elevated_autostart(const AutostartOptions& options) {
  auto program = autostart_program(options);
  if (!program)
    return Err{program.error()};

  using platform::KnownFolder;
  const KnownFolder user_ids[] = {KnownFolder::LocalAppData, KnownFolder::RoamingAppData,
                                  KnownFolder::Profile};
  std::vector<std::string> user_folders = known_folder_paths(user_ids);
  if (const auto temp = platform::machine().temp_dir().string(); is_valid_utf8(temp))
    user_folders.push_back(temp);
  const KnownFolder program_ids[] = {KnownFolder::ProgramFiles};
  const std::vector<std::string> program_files = known_folder_paths(program_ids);

  const std::string program_text = program->string();
  switch (program_location_kind(program_text, program_files, user_folders)) {
    case ProgramLocation::UserFolder:
      return Err{Error::format(
          "--elevated would run {} with the highest privileges at every logon, from a folder "
          "this user can change: any program running as this user could replace it and be "
          "started as administrator without asking. Put the program under Program Files (as an "
          "administrator) and run install-autostart --elevated from there",
          program_text)};
    case ProgramLocation::Elsewhere:
      return Err{Error::format(
          "--elevated runs the program with the highest privileges at every logon, so it must "
          "be where only an administrator can change it; {} is not under Program Files "
          "(elsewhere, a folder on C:\\ for one, every user may usually add and change files). "
          "Put the program under Program Files (as an administrator) and run install-autostart "
          "--elevated from there",
          program_text)};
    case ProgramLocation::ProgramFiles:
      break;
  }
  if (auto trusted = check_program_trusted(*program, program_files); !trusted)
    return Err{trusted.error()};

  std::filesystem::path folder;
  try {
    folder = state::protected_state_dir();
  } catch (const Error& e) {
    return Err{e};
  }
  try {
    state::secure_state_folder(folder);
  } catch (const Error& e) {
    return Err{Error(e).with_context(fmt::format(
        "--elevated keeps the streamer's settings in {}, which only administrators may change; "
        "it could not be made so. If another program made that folder, remove it as an "
        "administrator (rmdir /s /q \"{}\") and run this again",
        folder.string(), folder.parent_path().string()))};
  }

  const std::filesystem::path pairing_file =
      options.pairing_file.value_or(state::streamer_json_path());
  const std::filesystem::path settings_file =
      options.settings_file.value_or(pairing_file.parent_path() / "streamer.toml");
  auto move = move_state_in(folder, pairing_file, settings_file);
  if (!move)
    return Err{move.error()};

  // The task is registered while the user's files are all still in place, so that a failure
  // up to here is undone completely.
  if (auto registered = register_task_for(folder, options); !registered) {
    undo_move_in(*move, folder, pairing_file);
    return Err{registered.error()};
  }
  for (const auto& path : move->to_delete) {
    if (auto deleted = delete_file_if_exists(path); !deleted)
      return Err{deleted.error()};
  }
  if (auto older = delete_older_logon_tasks(); !older)
    return Err{older.error()};
  if (auto values = remove_all_run_values(); !values)
    return Err{values.error()};

  std::vector<std::string> lines{fmt::format(
      "The streamer starts at logon with the highest privileges you have (scheduled task "
      "\"{}\"). Its settings and log are in {}, which only administrators may change.",
      logon_task_name(), folder.string())};
  const auto moved = state_move_lines(move->outcome, folder);
  lines.insert(lines.end(), moved.begin(), moved.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace kestrovan::install
