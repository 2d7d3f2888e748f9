#include "platform/sim/state_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "platform/services.h"
#include "platform/sim/file_watch.h"

namespace kestrovan::platform::sim {

RootLock::RootLock(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  fd_ = open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

RootLock::~RootLock() {
  if (fd_ >= 0)
    close(fd_);  // closing releases the flock
}

int64_t machine_now_ms() {
  const auto now =
      platform::installed() ? platform::clock().steady_now() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

JsonRead read_json_file_checked(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return {nlohmann::json::parse(text), ""};
  } catch (const nlohmann::json::parse_error& e) {
    // what() reads "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    std::string what = e.what();
    if (const auto cut = what.find("] "); cut != std::string::npos)
      what = what.substr(cut + 2);
    return {std::nullopt, fmt::format("{}: {} (byte {})", path.filename().string(), what, e.byte)};
  }
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  auto value = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

namespace {

// Puts `temp` in the place of `path` in one step. Over an existing file the two are exchanged and
// the old one, now under the temporary name, is removed: a plain rename over a file makes ext4
// write the new file's data out first, which costs a replaced state file milliseconds.
void replace_file(const std::filesystem::path& temp, const std::filesystem::path& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temp.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
}

}  // namespace

void write_json_file(const std::filesystem::path& path, const nlohmann::json& value) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto temp = path;
  temp += ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << value.dump(2) << '\n';
  }
  replace_file(temp, path);
  note_local_write();
}

void change_json_object(const std::filesystem::path& root,
                        const std::filesystem::path& relative,
                        const std::function<void(nlohmann::json&)>& change) {
  RootLock lock(root);
  auto value = read_json_file(root / relative).value_or(nlohmann::json::object());
  if (!value.is_object())
    value = nlohmann::json::object();
  change(value);
  write_json_file(root / relative, value);
}

void append_json_line(const std::filesystem::path& path, const nlohmann::json& value) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << value.dump() << '\n';
  }
  note_local_write();
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded())
      lines.push_back(std::move(value));
  }
  return lines;
}

nlohmann::json CachedJsonFile::get() {
  std::lock_guard lock(mutex_);
  if (stamp_ && !watched_.may_have_changed())
    return value_;
  watched_.looked();
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) {
    stamp_.reset();
    value_ = nlohmann::json::object();
    return value_;
  }
  Stamp now{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  if (stamp_ != now) {
    auto value = read_json_file(path_);
    value_ = value && value->is_object() ? std::move(*value) : nlohmann::json::object();
    stamp_ = now;
  }
  return value_;
}

}  // namespace kestrovan::platform::sim
