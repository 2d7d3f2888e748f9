// The files family: exclusive creation, write-through replacement, access lists, locks and the few
// whole-file operations the program's state files need.
//
// Access lists are described by AccessKind, the four lists the program gives its files and
// folders. On Windows they are security descriptors; on Linux the owner and mode stand for them:
//   UserOnly          0600 files, 0700 folders, owned by the user
//   AdminsUserReads   0640 / 0750, owner root, group the user's
//   AdminsUsersRead   0644 / 0755, owner root
//   AdminsOnly        0600 / 0700, owner root
// and access_of() reads them back as an owner SID with allowed entries (uid 0 is SYSTEM S-1-5-18,
// gid 0 Administrators S-1-5-32-544, the user's uid the user's SID, other uids S-1-22-1-<uid>,
// other gids S-1-22-2-<gid>, the "other" bits Users S-1-5-32-545; r is 0x1200a9, rw 0x1301bf,
// rwx 0x1f01ff).
//
// Thread-safe. Failures answer SysError with Windows codes (2 not found, 5 access denied, 80
// exists, 1460 timeout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/outcome.h"

namespace kestrovan::platform {

enum class AccessKind : uint8_t { UserOnly, AdminsUserReads, AdminsUsersRead, AdminsOnly };

struct AccessEntry {
  enum class Type : uint8_t { Allow, Deny, Other };
  Type type = Type::Allow;
  std::string sid;
  uint32_t mask = 0;
  uint8_t other_type = 0;  // the entry's type number for Type::Other
  bool operator==(const AccessEntry&) const = default;
};

struct AccessSummary {
  std::string owner_sid;
  bool has_list = true;  // false for a null list (everyone has every right)
  std::vector<AccessEntry> entries;
  bool operator==(const AccessSummary&) const = default;
};

struct FileFacts {
  bool exists = false;
  bool is_directory = false;
  bool is_link = false;  // a symbolic link or another reparse point
  uint64_t size = 0;
  // Which file this is: equal pairs name the same file (device and inode here, volume serial and
  // file index on Windows). Writers that keep a file open compare them to see a replaced path.
  uint64_t volume_id = 0;
  uint64_t file_id = 0;
};

// A file opened for writing by create_new, shared with nobody. Closed by close() or on destruction.
class File {
 public:
  virtual ~File() = default;
  virtual Outcome<> write(std::span<const std::byte> bytes) = 0;  // all of it
  virtual Outcome<> flush() = 0;                                  // to the disk
  // Changes the access list of the open file.
  virtual Outcome<> set_access(AccessKind access) = 0;
  virtual Outcome<> close() = 0;
};

// A held lock; released on destruction (and by the system when the process dies).
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class Files {
 public:
  virtual ~Files() = default;

  // Creates `path` new (80 when it exists) with `access` set before any content is written.
  virtual Outcome<std::unique_ptr<File>> create_new(const std::filesystem::path& path,
                                                    AccessKind access) = 0;
  // Moves `temp` over `target` in one step and returns once the move is on the disk.
  virtual Outcome<> replace(const std::filesystem::path& temp,
                            const std::filesystem::path& target) = 0;
  // Creates a folder and its missing parents, each new one with `access`; an existing one is fine.
  virtual Outcome<> create_dirs(const std::filesystem::path& path, AccessKind access) = 0;
  virtual Outcome<> apply_access(const std::filesystem::path& path, AccessKind access) = 0;
  virtual Outcome<AccessSummary> access_of(const std::filesystem::path& path) = 0;
  // Facts of the object itself, not following links; exists is false for a missing one.
  virtual Outcome<FileFacts> facts(const std::filesystem::path& path) = 0;
  // The names in a folder, without "." and "..".
  virtual Outcome<std::vector<std::string>> list(const std::filesystem::path& folder) = 0;
  // A lock on `<path>.lock` (the lock file is created when missing and left in place), waiting on
  // the platform clock until `deadline` (1460 when it passes).
  virtual Outcome<std::unique_ptr<FileLock>> lock(const std::filesystem::path& path,
                                                  bool exclusive,
                                                  SteadyTime deadline) = 0;

  // The whole content of a file.
  virtual Outcome<std::string> read(const std::filesystem::path& path) = 0;
  // Creates or truncates, writes everything, closes. No flush and no access list of its own.
  virtual Outcome<> write_plain(const std::filesystem::path& path,
                                std::span<const std::byte> bytes) = 0;
  // Removes a file (2 when missing) or an empty folder.
  virtual Outcome<> remove(const std::filesystem::path& path) = 0;
};

// The Linux counterpart. `user_sid` names the process's own uid in access summaries.
std::unique_ptr<Files> make_linux_files(std::string user_sid);

}  // namespace kestrovan::platform
