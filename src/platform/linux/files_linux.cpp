// Files on Linux: O_EXCL creation, rename with fsync of file and folder, flock, owner and mode for
// access lists (see files.h for the mapping).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/services.h"

namespace kestrovan::platform {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMaskRead = 0x1200a9;
constexpr uint32_t kMaskReadWrite = 0x1301bf;
constexpr uint32_t kMaskAll = 0x1f01ff;
constexpr char kSystemSid[] = "S-1-5-18";
constexpr char kAdministratorsSid[] = "S-1-5-32-544";
constexpr char kUsersSid[] = "S-1-5-32-545";
// How often a contended lock is tried again.
constexpr auto kLockRetry = std::chrono::milliseconds(2);

Err<SysError> errno_error() {
  return Err<SysError>{sys_error_from_errno(errno)};
}

struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t file_mode;
  mode_t dir_mode;
};

Ownership ownership(AccessKind access) {
  switch (access) {
    case AccessKind::UserOnly:
      return {geteuid(), getegid(), 0600, 0700};
    case AccessKind::AdminsUserReads:
      return {0, getegid(), 0640, 0750};
    case AccessKind::AdminsUsersRead:
      return {0, 0, 0644, 0755};
    case AccessKind::AdminsOnly:
      return {0, 0, 0600, 0700};
  }
  return {geteuid(), getegid(), 0600, 0700};
}

// fchown only when the owner differs, so that an unprivileged process can still give its own
// files the lists that name only itself.
int own_fd(int fd, const Ownership& o, bool directory) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return -1;
  if ((st.st_uid != o.uid || st.st_gid != o.gid) && fchown(fd, o.uid, o.gid) != 0)
    return -1;
  return fchmod(fd, directory ? o.dir_mode : o.file_mode);
}

class LinuxFile final : public File {
 public:
  explicit LinuxFile(int fd) : fd_(fd) {}
  ~LinuxFile() override {
    if (fd_ >= 0)
      ::close(fd_);
  }

  Outcome<> write(std::span<const std::byte> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return errno_error();
      }
      done += static_cast<size_t>(n);
    }
    return Ok{};
  }

  Outcome<> flush() override {
    if (::fsync(fd_) != 0)
      return errno_error();
    return Ok{};
  }

  Outcome<> set_access(AccessKind access) override {
    if (own_fd(fd_, ownership(access), false) != 0)
      return errno_error();
    return Ok{};
  }

  Outcome<> close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0)
      return errno_error();
    return Ok{};
  }

 private:
  int fd_;
};

class LinuxLock final : public FileLock {
 public:
  explicit LinuxLock(int fd) : fd_(fd) {}
  ~LinuxLock() override { ::close(fd_); }  // closing the last descriptor releases the flock

 private:
  int fd_;
};

class LinuxFiles final : public Files {
 public:
  explicit LinuxFiles(std::string user_sid) : user_sid_(std::move(user_sid)) {}

  Outcome<std::unique_ptr<File>> create_new(const fs::path& path, AccessKind access) override {
    Ownership o = ownership(access);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      return errno_error();
    if (own_fd(fd, o, false) != 0) {
      auto e = errno_error();
      ::close(fd);
      ::unlink(path.c_str());
      return e;
    }
    return std::unique_ptr<File>(std::make_unique<LinuxFile>(fd));
  }

  Outcome<> replace(const fs::path& temp, const fs::path& target) override {
    if (::rename(temp.c_str(), target.c_str()) != 0)
      return errno_error();
    fs::path folder = target.parent_path();
    if (folder.empty())
      folder = ".";
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
      return errno_error();
    int rc = ::fsync(dir);
    int err = errno;
    ::close(dir);
    if (rc != 0)
      return Err<SysError>{sys_error_from_errno(err)};
    return Ok{};
  }

  Outcome<> create_dirs(const fs::path& path, AccessKind access) override {
    Ownership o = ownership(access);
    fs::path so_far;
    for (const fs::path& part : path) {
      so_far /= part;
      if (part == so_far.root_path() || part.empty())
        continue;
      if (::mkdir(so_far.c_str(), o.dir_mode) == 0) {
        int fd = ::open(so_far.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
          return errno_error();
        int rc = own_fd(fd, o, true);
        int err = errno;
        ::close(fd);
        if (rc != 0)
          return Err<SysError>{sys_error_from_errno(err)};
        continue;
      }
      if (errno != EEXIST)
        return errno_error();
      struct stat st {};
      if (::stat(so_far.c_str(), &st) != 0)
        return errno_error();
      if (!S_ISDIR(st.st_mode))
        return Err<SysError>{sys_error_from_errno(ENOTDIR)};
    }
    return Ok{};
  }

  Outcome<> apply_access(const fs::path& path, AccessKind access) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
      return errno_error();
    struct stat st {};
    int rc = ::fstat(fd, &st) == 0 ? own_fd(fd, ownership(access), S_ISDIR(st.st_mode)) : -1;
    int err = errno;
    ::close(fd);
    if (rc != 0)
      return Err<SysError>{sys_error_from_errno(err)};
    return Ok{};
  }

  Outcome<AccessSummary> access_of(const fs::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return errno_error();
    AccessSummary out;
    out.owner_sid = uid_sid(st.st_uid);
    auto add = [&](mode_t bits, std::string sid) {
      bool r = bits & 4, w = bits & 2, x = bits & 1;
      if (!r && !w && !x)
        return;
      uint32_t mask = w ? (x ? kMaskAll : kMaskReadWrite) : kMaskRead;
      out.entries.push_back(AccessEntry{AccessEntry::Type::Allow, std::move(sid), mask, 0});
    };
    add((st.st_mode >> 6) & 7, uid_sid(st.st_uid));
    add((st.st_mode >> 3) & 7, gid_sid(st.st_gid));
    add(st.st_mode & 7, kUsersSid);
    return out;
  }

  Outcome<FileFacts> facts(const fs::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT)
        return FileFacts{};
      return errno_error();
    }
    return FileFacts{true,
                     S_ISDIR(st.st_mode),
                     S_ISLNK(st.st_mode),
                     static_cast<uint64_t>(st.st_size),
                     static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino)};
  }

  Outcome<std::vector<std::string>> list(const fs::path& folder) override {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
      return errno_error();
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..")
        names.emplace_back(name);
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0)
      return Err<SysError>{sys_error_from_errno(err)};
    return names;
  }

  Outcome<std::unique_ptr<FileLock>> lock(const fs::path& path,
                                          bool exclusive,
                                          SteadyTime deadline) override {
    fs::path lock_path = path;
    lock_path += ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A lock file that another account created may still be read, and flock needs no more.
    if (fd < 0 && errno == EACCES)
      fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return errno_error();
    while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        auto e = errno_error();
        ::close(fd);
        return e;
      }
      Clock& c = clock();
      if (c.steady_now() >= deadline) {
        ::close(fd);
        return sys_error(win::kTimeout,
                         fmt::format("{} is held by another writer", lock_path.string()));
      }
      c.sleep_until(std::min(deadline, c.steady_now() + kLockRetry));
    }
    return std::unique_ptr<FileLock>(std::make_unique<LinuxLock>(fd));
  }

  Outcome<std::string> read(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return errno_error();
    std::string out;
    char buffer[16384];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        auto e = errno_error();
        ::close(fd);
        return e;
      }
      if (n == 0)
        break;
      out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  Outcome<> write_plain(const fs::path& path, std::span<const std::byte> bytes) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
      return errno_error();
    LinuxFile file(fd);
    auto written = file.write(bytes);
    auto closed = file.close();
    if (!written.ok())
      return Err<SysError>{written.error()};
    return closed;
  }

  Outcome<> remove(const fs::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return errno_error();
    int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (rc != 0)
      return errno_error();
    return Ok{};
  }

 private:
  std::string uid_sid(uid_t uid) const {
    if (uid == 0)
      return kSystemSid;
    if (uid == geteuid())
      return user_sid_;
    return fmt::format("S-1-22-1-{}", uid);
  }

  static std::string gid_sid(gid_t gid) {
    if (gid == 0)
      return kAdministratorsSid;
    return fmt::format("S-1-22-2-{}", gid);
  }

  std::string user_sid_;
};

}  // namespace

std::unique_ptr<Files> make_linux_files(std::string user_sid) {
  if (user_sid.empty())
    user_sid = fmt::format("S-1-22-1-{}", geteuid());
  return std::make_unique<LinuxFiles>(std::move(user_sid));
}

}  // namespace kestrovan::platform
