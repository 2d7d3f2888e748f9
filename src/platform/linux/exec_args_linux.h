// The argument and environment arrays that posix_spawn and exec take, for the Linux counterparts
// that start programs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrovan::platform::linux_impl {

// The program's path, then `args`.
inline std::vector<std::string> program_argv(const std::filesystem::path& program,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> out{program.string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// A null-terminated array of C strings over `texts`, which must outlive it.
inline std::vector<char*> c_string_array(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The exit code a job's terminate(code) gave its members: kept by pid until a handle of that
// child reads it once its wait sees it killed (jobs_linux.cpp).
void record_job_exit_code(pid_t pid, int32_t code);
std::optional<int32_t> take_job_exit_code(pid_t pid);

}  // namespace kestrovan::platform::linux_impl
