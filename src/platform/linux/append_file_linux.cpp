#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/append_file.h"

namespace kestrovan::platform {

Outcome<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return Err{sys_error_from_errno(errno)};
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Err{sys_error_from_errno(EISDIR)};
  }
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

Outcome<size_t> AppendFile::write(std::string_view bytes) {
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return Err{sys_error_from_errno(errno)};
  return static_cast<size_t>(n);
}

std::optional<uint64_t> AppendFile::size() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0)
    return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace kestrovan::platform
