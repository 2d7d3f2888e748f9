#include <cerrno>
#include <cstring>

#include "platform/outcome.h"

namespace kestrovan::platform {

int32_t windows_code_for_errno(int err) {
  switch (err) {
    case ENOENT:
      return win::kFileNotFound;
    case ENOTDIR:
      return win::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return win::kAccessDenied;
    case EBUSY:
    case ETXTBSY:
      return win::kSharingViolation;
    case EEXIST:
      return win::kFileExists;
    case EPIPE:
    case ECONNRESET:
      return win::kBrokenPipe;
    case EAGAIN:
      return win::kPipeBusy;
    case ETIMEDOUT:
      return win::kTimeout;
    case ECANCELED:
      return win::kCancelled;
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENOEXEC:
      return 193;  // ERROR_BAD_EXE_FORMAT
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

SysError sys_error_from_errno(int err) {
  return SysError{windows_code_for_errno(err), std::strerror(err)};
}

}  // namespace kestrovan::platform
