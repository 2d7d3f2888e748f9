// AppendFile: a file opened for appending, shared with other readers and writers (the log file's
// writer). Each write is one system write call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/outcome.h"

namespace kestrovan::platform {

class AppendFile {
 public:
  // Opens `path` for appending, creating it when missing. The folder must exist.
  static Outcome<AppendFile> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // One write call; the number of bytes it wrote.
  Outcome<size_t> write(std::string_view bytes);
  // The file's current length; nullopt when it cannot be read.
  std::optional<uint64_t> size() const;

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestrovan::platform
