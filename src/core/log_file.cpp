#include "core/log_file.h"

#include <cstdio>
#include <string>

namespace kestrovan::core {

void RotatingLogFile::report_to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

RotatingLogFile::RotatingLogFile(std::filesystem::path path, Reporter report, uint64_t size_limit)
    : path_(std::move(path)), report_(std::move(report)), size_limit_(size_limit) {}

std::filesystem::path RotatingLogFile::older(uint32_t n) const {
  auto name = path_;
  name += "." + std::to_string(n);
  return name;
}

void RotatingLogFile::rotate() {
  file_.reset();
  // FILE.2 -> FILE.3, FILE.1 -> FILE.2, FILE -> FILE.1; each replaces its target, and a failure
  // (most often a missing source) is passed over.
  for (uint32_t n = kKeep; n >= 1; --n) {
    std::error_code ec;
    std::filesystem::rename(n == 1 ? path_ : older(n - 1), older(n), ec);
  }
  // The file just moved away is no longer the current one: should the next open fail, the
  // following records must not shift the older files again.
  written_ = 0;
}

void RotatingLogFile::write(std::string_view bytes) {
  if (bytes.empty())
    return;
  if (written_ >= size_limit_)
    rotate();
  if (!file_) {
    if (path_.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path_.parent_path(), ec);
      if (ec)
        return fail(ec.message());
    }
    auto opened = platform::AppendFile::open(path_);
    if (!opened)
      return fail(opened.error().text);
    file_ = std::move(*opened);
    written_ = file_->size().value_or(0);
  }
  auto n = file_->write(bytes);
  if (!n)
    return fail(n.error().text);
  written_ += *n;
  failed_ = false;
}

void RotatingLogFile::fail(std::string_view reason) {
  file_.reset();
  if (failed_)
    return;
  failed_ = true;
  report_("cannot write the log file " + path_.string() + ": " + std::string(reason) + "\n");
}

}  // namespace kestrovan::core
