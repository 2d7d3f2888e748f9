// A running program at a path of the test's choosing: its own program is `program`, and it starts
// and renames nothing. Tests whose steps look beside the program (the launcher, installed copies)
// put one in the services.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/program_update.h"

namespace kestrovan::platform::sim {

class ProgramAt final : public ProgramUpdate {
 public:
  explicit ProgramAt(std::filesystem::path program) : program_(std::move(program)) {}
  Outcome<std::filesystem::path> own_program() override { return program_; }
  Outcome<std::unique_ptr<StartedProgram>> start(const std::filesystem::path&,
                                                 const std::vector<std::string>&,
                                                 const std::string&,
                                                 const std::string&) override {
    return sys_error(50, "not in these tests");
  }
  Outcome<> rename(const std::filesystem::path&, const std::filesystem::path&) override {
    return sys_error(50, "not in these tests");
  }
  [[noreturn]] void exit_process(int code) override { std::exit(code); }

 private:
  std::filesystem::path program_;
};

}  // namespace kestrovan::platform::sim
