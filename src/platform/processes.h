// The processes family: one fresh snapshot of the process list per call, each process named by
// its id together with its start time (ids are reused; start times tell incarnations apart).
// Nothing here fails toward its caller: a failure gives an empty list or 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovan::platform {

struct ProcessEntry {
  std::string name;         // the program file's name
  uint64_t start_time = 0;  // FILETIME units (100 ns since 1601-01-01 UTC); 0 when unknown
  uint32_t pid = 0;
  uint32_t parent = 0;  // as the snapshot gives it; that process may have ended
  bool operator==(const ProcessEntry&) const = default;
};

// (pid, parent)
using ParentPair = std::pair<uint32_t, uint32_t>;

class Processes {
 public:
  virtual ~Processes() = default;
  // Every process of one snapshot, in snapshot order, with its start time.
  virtual std::vector<ProcessEntry> list_processes() = 0;
  // The processes whose parent is `parent`; start times are read only for these.
  virtual std::vector<ProcessEntry> child_processes(uint32_t parent) = 0;
  // Every process's (pid, parent), reading no names or start times.
  virtual std::vector<ParentPair> process_parent_pairs() = 0;
  // 0 for pid 0 (without asking the system) and whenever it cannot be read.
  virtual uint64_t process_start_time(uint32_t pid) = 0;
  // The full path of the process's program file; none when it cannot be read.
  virtual std::optional<std::string> image_path(uint32_t pid) = 0;
};

// The Linux counterpart on /proc.
std::unique_ptr<Processes> make_linux_processes();

}  // namespace kestrovan::platform
