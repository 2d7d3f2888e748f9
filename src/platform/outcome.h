// Outcome<T>: the answer of a platform operation whose failure the program branches on: a value or
// a SysError carrying the Windows error code (or HRESULT) the program's texts classify.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace kestrovan::platform {

// Windows error codes the program tells apart.
namespace win {
inline constexpr int32_t kFileNotFound = 2;
inline constexpr int32_t kPathNotFound = 3;
inline constexpr int32_t kAccessDenied = 5;
inline constexpr int32_t kInvalidData = 13;
inline constexpr int32_t kInvalidParameter = 87;
inline constexpr int32_t kSharingViolation = 32;
inline constexpr int32_t kFileExists = 80;
inline constexpr int32_t kBrokenPipe = 109;
inline constexpr int32_t kPipeBusy = 231;
inline constexpr int32_t kElevationRequired = 740;
inline constexpr int32_t kCancelled = 1223;
inline constexpr int32_t kServiceDoesNotExist = 1060;
inline constexpr int32_t kTimeout = 1460;
// HRESULTs that more than one family answers.
inline constexpr int32_t kEAccessDenied = static_cast<int32_t>(0x80070005);
inline constexpr int32_t kEInvalidArg = static_cast<int32_t>(0x80070057);
}  // namespace win

struct SysError {
  int32_t code = 0;
  std::string text;
  bool operator==(const SysError&) const = default;
};

template <class T = void>
using Outcome = Result<T, SysError>;

inline Err<SysError> sys_error(int32_t code, std::string text) {
  return Err<SysError>{SysError{code, std::move(text)}};
}

// Whether the error says the file, or a folder on its path, does not exist.
inline bool is_missing(const SysError& e) {
  return e.code == win::kFileNotFound || e.code == win::kPathNotFound;
}

// The Windows code for an errno value, and the error with the system's text for it.
int32_t windows_code_for_errno(int err);
SysError sys_error_from_errno(int err);

}  // namespace kestrovan::platform
