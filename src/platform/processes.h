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
  // Standard input a pipe whose write end the Child keeps (close_input), standard output and
  // error nothing.
  PipedInput,
};

// An environment change for the child: set the variable, or remove it (no value).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct SpawnRequest {
  std::filesystem::path application;  // the program file, started as it is (no search)
  std::vector<std::string> args;      // after the program's own name
  // A Windows command line (program name first), split by the Windows rules; when set it takes
  // the place of `args` (its first item, the program's name, is not passed on).
  std::optional<std::string> command_line;
  std::optional<std::filesystem::path> cwd;  // this process's own when none
  std::vector<EnvChange> environment;
  StdHandles std_handles = StdHandles::Inherit;
  // Standard output (and error) written to these files, created or emptied, with standard input
  // closed: a child whose output the caller reads once it ended. They take the place of
  // `std_handles`; error output goes to the null device without its own file.
  std::optional<std::filesystem::path> output_file;
  std::optional<std::filesystem::path> error_file;
  // CREATE_NO_WINDOW: a console program gets no console window. Nothing to do where programs
  // never get one.
  bool no_window = false;
  // CREATE_NEW_CONSOLE: the child gets a console (window) of its own.
  bool new_console = false;
  // DETACHED_PROCESS: the child gets no console at all; nothing to do where there are none.
  bool detached = false;
  // CREATE_BREAKAWAY_FROM_JOB: the child is not in this process's job.
  bool breakaway = false;
  // CREATE_NEW_PROCESS_GROUP: the child is the root of a process group of its own (a job takes
  // such a child, with what it starts later).
  bool new_process_group = false;
  // PROC_THREAD_ATTRIBUTE_PARENT_PROCESS: started under that process, whose rights (token) the
  // child takes. Nothing to do where processes carry no such identity.
  std::optional<uint32_t> parent;
  // CREATE_SUSPENDED: the child runs nothing of its program until Child::resume().
  bool suspended = false;
  // Ends when the process (the thread) that started it ends, however that ends.
  bool die_with_parent = false;
  // CreateProcessAsUser with a copy of this process's own token moved to `session`, its threads
  // starting on `desktop` ("winsta0\winlogon"). Nothing to do where processes carry no such
  // identity.
  struct Identity {
    uint32_t session = 0;
    std::string desktop;
  };
  std::optional<Identity> identity;
};

// CreateProcess's flags as numbers, for the log and for callers that build them.
namespace win {
inline constexpr uint32_t kDetachedProcess = 0x8;
inline constexpr uint32_t kCreateNewConsole = 0x10;
inline constexpr uint32_t kCreateNewProcessGroup = 0x200;
inline constexpr uint32_t kCreateBreakawayFromJob = 0x01000000;
inline constexpr uint32_t kCreateNoWindow = 0x08000000;
inline constexpr int32_t kBadExeFormat = 193;
}  // namespace win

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
  // Closes the write end of the child's standard-input pipe (StdHandles::PipedInput), so the
  // child reads the end of its input; nothing happens for a child without one or when closed.
  virtual void close_input() {}
  // ResumeThread of a suspended child's main thread; nothing for one that runs.
  virtual Outcome<> resume() { return Ok{}; }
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
  // The current time on the scale of start times (the system time on Windows): a process that
  // starts after this call has a start time not below it. By default the clock's FILETIME.
  virtual uint64_t start_time_now();
  // QueryFullProcessImageName: the full path of the process's program file, on the simulated
  // machine as the Windows path ("C:\Program Files\Acme\App.exe"); none when the process cannot
  // be opened.
  virtual std::optional<std::string> image_path(uint32_t pid) = 0;
  // Starts the program; 2 when the file does not exist, 3 when its folder (or the working
  // folder) does not, 5 when it may not be run, 193 when it is no program.
  virtual Outcome<std::unique_ptr<Child>> spawn(const SpawnRequest& request) = 0;
  // OpenProcess for waiting, querying and ending: a handle of a running process (its exit code
  // reads 0 where the system does not tell it); 87 when there is no such process, 5 when it may
  // not be opened. Not every implementation opens processes: 5 by default.
  virtual Outcome<std::unique_ptr<Child>> open(uint32_t pid);
  // OpenProcess with the right to end it (PROCESS_TERMINATE) as well: 5 also for a process that
  // runs with more rights than this one (elevated or LocalSystem, seen from an ordinary process).
  // By default the same as open.
  virtual Outcome<std::unique_ptr<Child>> open_to_end(uint32_t pid);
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
