// The processes family: one fresh snapshot of the process list per call, each process named by
// its id together with its start time (ids are reused; start times tell incarnations apart), and
// starting a program as a child that can be waited for and ended. The snapshot queries never fail
// toward their caller (a failure gives an empty list or 0); starting and waiting answer Outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/outcome.h"

namespace kestrovan::platform {

// One incarnation of a process: its id with its start time (FILETIME units), written
// "0x" + lower-case hex in logs. Ids are reused; the pair is not.
struct ProcessRef {
  uint32_t pid = 0;
  uint64_t start_time = 0;
  bool operator==(const ProcessRef&) const = default;
};

struct ProcessEntry {
  std::string name;         // the program file's name
  uint64_t start_time = 0;  // FILETIME units (100 ns since 1601-01-01 UTC); 0 when unknown
  uint32_t pid = 0;
  uint32_t parent = 0;  // as the snapshot gives it; that process may have ended
  bool operator==(const ProcessEntry&) const = default;
};

// (pid, parent)
using ParentPair = std::pair<uint32_t, uint32_t>;

// What the child's standard input, output and error are connected to.
enum class StdHandles : uint8_t {
  Inherit,  // this process's own
  Null,     // nothing (the null device)
};

struct SpawnRequest {
  std::filesystem::path application;  // the program file, started as it is (no search)
  std::vector<std::string> args;      // after the program's own name
  StdHandles std_handles = StdHandles::Inherit;
  // CREATE_NO_WINDOW: a console program gets no console window. Nothing to do where programs
  // never get one.
  bool no_window = false;
};

// A started child. Destroying the handle leaves a running child running.
class Child {
 public:
  virtual ~Child() = default;
  virtual uint32_t pid() const = 0;
  // Its exit code once it has ended, none while it still runs after `timeout` (0: only ask).
  virtual Outcome<std::optional<int32_t>> wait(std::chrono::milliseconds timeout) = 0;
  // Ends it at once with `code` (TerminateProcess) and waits until it is gone; an ended child
  // is left alone.
  virtual Outcome<> terminate(int32_t code) = 0;
};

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
  // QueryFullProcessImageName: the full path of the process's program file, on the simulated
  // machine as the Windows path ("C:\Program Files\Acme\App.exe"); none when the process cannot
  // be opened.
  virtual std::optional<std::string> image_path(uint32_t pid) = 0;
  // Starts the program; 2 when the file does not exist, 5 when it may not be run.
  virtual Outcome<std::unique_ptr<Child>> spawn(const SpawnRequest& request) = 0;
  // GetApplicationUserModelId: the AppUserModelID of a process with package identity, whatever
  // its length; 15703 (APPMODEL_ERROR_NO_APPLICATION) for one without, 87 for no such process.
  virtual Outcome<std::string> app_user_model_id(uint32_t pid) = 0;
  // GetCurrentProcessId.
  virtual uint32_t self() = 0;
};

namespace win {
inline constexpr int32_t kAppModelNoApplication = 15703;
}

// The Linux counterpart on /proc; its image paths are the host's, it knows no AppUserModelIDs.
std::unique_ptr<Processes> make_linux_processes();

}  // namespace kestrovan::platform
