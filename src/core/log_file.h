// RotatingLogFile: the writer behind a log file. Appends formatted records to FILE and, once FILE
// holds the size limit or more, renames FILE.2 to FILE.3, FILE.1 to FILE.2 and FILE to FILE.1
// before the next record (the old FILE.3 is dropped). The record that crosses the limit is
// written whole, so a file may end one record past it.
//
// A failure never reaches the caller: the record is lost, one line "cannot write the log file
// FILE: <system error>" goes to the reporter (standard error) per run of failures, and every later
// record tries again from the start, so writing resumes by itself once the cause goes away.
//
// Not thread-safe; the logging set-up calls it under one lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/append_file.h"

namespace kestrovan::core {

class RotatingLogFile {
 public:
  static constexpr uint64_t kSizeLimit = 10'485'760;  // 10 MiB
  static constexpr uint32_t kKeep = 3;                // FILE.1 (newest) to FILE.3

  using Reporter = std::function<void(std::string_view line)>;
  // Writes the line to standard error.
  static void report_to_stderr(std::string_view line);

  explicit RotatingLogFile(std::filesystem::path path,
                           Reporter report = &report_to_stderr,
                           uint64_t size_limit = kSizeLimit);

  // Appends one formatted record; an empty write does nothing.
  void write(std::string_view bytes);

  const std::filesystem::path& path() const { return path_; }
  // FILE.n, the whole file name with "." and the number appended.
  std::filesystem::path older(uint32_t n) const;

 private:
  void rotate();
  void fail(std::string_view reason);

  std::filesystem::path path_;
  Reporter report_;
  uint64_t size_limit_;
  uint64_t written_ = 0;
  std::optional<platform::AppendFile> file_;
  bool failed_ = false;
};

}  // namespace kestrovan::core
