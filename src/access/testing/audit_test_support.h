// Helpers of the audit tests: a test machine with the audit folder's paths, whole-file reads and
// writes and a capture of the program's log.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::access::testing {

// A fresh test machine; the audit log lives in `dir()` under its root.
class AuditFolder : public ::testing::Test {
 protected:
  explicit AuditFolder(platform::sim::TestMachineOptions options = {}) : machine_(options) {}
  std::filesystem::path dir() const { return machine_.root() / "audit"; }
  std::filesystem::path log_path() const { return dir() / "audit.log"; }

  platform::sim::TestMachine machine_;
};

class LogCapture final : public log::Sink {
 public:
  LogCapture() : previous_(log::replace_sink_for_testing(this)) {}
  ~LogCapture() override { log::replace_sink_for_testing(previous_); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    lines.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + " " +
                    std::string(r.message));
  }
  std::vector<std::string> lines;

 private:
  log::Sink* previous_;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

}  // namespace kestrovan::access::testing
