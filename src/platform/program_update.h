// The program-update family: what replacing the running, installed program needs of the system.
// The running program's file, starting a program file with arguments and an environment change,
// and watching the started process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/outcome.h"

namespace kestrovan::platform {

// A started program; the handle is closed when it is destroyed (the process keeps running).
class StartedProgram {
 public:
  virtual ~StartedProgram() = default;
  // True while the process runs; false once it has ended.
  virtual bool running() = 0;
  // Ends the process if it still runs and waits until it has ended.
  virtual void end_and_wait() {}
};

class ProgramUpdate {
 public:
  virtual ~ProgramUpdate() = default;
  // The path of the running program file.
  virtual Outcome<std::filesystem::path> own_program() = 0;
  // Starts `program` with `args`, detached from this process, with `env_name`=`env_value` set for
  // it alone.
  virtual Outcome<std::unique_ptr<StartedProgram>> start(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const std::string& env_name,
                                                         const std::string& env_value) = 0;
  // Renames a file over another in one step (the files family's write-through move, without the
  // fsync of the folder).
  virtual Outcome<> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Ends this process with `code` (after flushing standard output).
  [[noreturn]] virtual void exit_process(int code) = 0;
};

// The Linux counterpart.
std::unique_ptr<ProgramUpdate> make_linux_program_update();

}  // namespace kestrovan::platform
