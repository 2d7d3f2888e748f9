// Tests: a fresh folder under the system's temporary folder with the Linux files family and a
// real clock installed for the test's scope, and a capture of what is logged.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/files.h"
#include "platform/services.h"

namespace kestrovan::state {

class TestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            fmt::format("kestrovan-state-{}-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    auto s = std::make_unique<platform::Services>();
    s->clock = std::make_unique<platform::RealClock>();
    s->files = platform::make_linux_files({});
    scope_.emplace(std::move(s));
  }
  void TearDown() override {
    scope_.reset();
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path put(const std::string& name, std::string_view text) {
    auto path = root_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_;
  std::optional<platform::ScopedServices> scope_;
};

// Keeps the records logged while it lives: `lines` as "<target> <message>", `messages` alone.
class LogCapture final : public log::Sink {
 public:
  LogCapture() : previous_(log::replace_sink_for_testing(this)) {}
  ~LogCapture() override { log::replace_sink_for_testing(previous_); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    lines.push_back(std::string(r.target) + " " + std::string(r.message));
    messages.push_back(std::string(r.message));
  }
  std::vector<std::string> lines;
  std::vector<std::string> messages;

 private:
  log::Sink* previous_;
};

}  // namespace kestrovan::state
