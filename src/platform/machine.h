// The machine family: facts of the PC and of the signed-in user, known folders, the environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/outcome.h"

namespace kestrovan::platform {

// The known folders the program uses, by their Windows meaning.
enum class KnownFolder {
  RoamingAppData,           // %APPDATA%
  LocalAppData,             // %LOCALAPPDATA%
  UserPrograms,             // %LOCALAPPDATA%\Programs
  Profile,                  // %USERPROFILE%
  ProgramFiles,             // %ProgramFiles%
  ProgramData,              // %ProgramData%
  Windows,                  // %SystemRoot%
  System,                   // %SystemRoot%\System32
  StartMenuPrograms,        // the user's Start menu Programs folder
  CommonStartMenuPrograms,  // every user's Start menu Programs folder
};

struct MachineUser {
  std::string name;
  std::string sid;  // "S-1-5-21-..."
  bool operator==(const MachineUser&) const = default;
};

// Process DPI awareness levels, most capable first.
enum class DpiAwareness { PerMonitorV2, PerMonitor, System };

// Windows codes of the package-identity query.
namespace win {
inline constexpr int32_t kInsufficientBuffer = 122;
inline constexpr int32_t kNoPackage = 15700;  // APPMODEL_ERROR_NO_PACKAGE
}  // namespace win

class Machine {
 public:
  virtual ~Machine() = default;

  // The folder's host path; 2 (not found) when the machine has no such folder.
  virtual Outcome<std::filesystem::path> known_folder(KnownFolder id) = 0;
  // The user's temporary folder (TMP, else TEMP, else the one below LOCALAPPDATA), created.
  virtual std::filesystem::path temp_dir() = 0;

  // An environment variable; the Windows names SystemRoot, ProgramFiles, ProgramData, APPDATA,
  // LOCALAPPDATA and USERPROFILE fall back to the known folders when unset.
  virtual std::optional<std::string> env(std::string_view name) = 0;

  // The final path of the file at `path` (a Windows path or a path of this build's files), with
  // links and relative parts resolved (GetFinalPathNameByHandle), in the Windows form that
  // processes' image paths take; none when the file cannot be opened.
  virtual std::optional<std::string> final_path(std::string_view path) = 0;
  // The file of this build that a program path names (see platform/program_files.h). Where
  // Windows paths are this build's own, the path as it is.
  virtual std::filesystem::path host_path(std::string_view path) {
    return std::filesystem::path(path);
  }
  // The Windows path of a file of this build, in the form processes' image paths take.
  virtual std::string windows_path(const std::filesystem::path& file) { return file.string(); }

  // The user's default UI language (LANGID; the low 10 bits are the primary language).
  virtual uint16_t ui_language() = 0;
  // The current package's full name. A packaged process answers the name or 122 (insufficient
  // buffer; it still counts as packaged); an ordinary one answers 15700 (no package).
  virtual Outcome<std::string> package_full_name() = 0;
  // "10.0.22631".
  virtual std::string os_version() = 0;
  virtual MachineUser user() = 0;
  virtual std::string computer_name() = 0;
  // The processor's brand bytes as CPUID leaves 0x80000002..0x80000004 give them (EAX, EBX, ECX,
  // EDX of each: 48 bytes, padding and NULs included); empty when the highest extended leaf is
  // below 0x80000004.
  virtual std::string cpu_brand() = 0;
  // Processors this process may run on.
  virtual uint32_t logical_processors() = 0;
  // Sets the process DPI awareness to `level`; false when the system refuses that level.
  virtual bool set_dpi_awareness(DpiAwareness level) = 0;
};

}  // namespace kestrovan::platform
