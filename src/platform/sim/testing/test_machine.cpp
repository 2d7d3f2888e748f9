#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/check.h"
#include "platform/host.h"
#include "platform/sim/default_machine.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/sim_shell.h"
#include "platform/sim/sim_tokens.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform::sim {

TestMachine::TestMachine(TestMachineOptions options) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrovan-machine-XXXXXX";
  CHECK(mkdtemp(pattern.data()) != nullptr);
  root_ = pattern;
  if (const char* old = std::getenv("KESTROVAN_SIM_ROOT"))
    previous_root_env_ = old;
  setenv("KESTROVAN_SIM_ROOT", root_.c_str(), 1);
  auto services = make_host_services();
  if (options.manual_clock) {
    auto clock = std::make_unique<ManualClock>();
    manual_clock_ = clock.get();
    services->clock = std::move(clock);
  }
  scope_ = std::make_unique<ScopedServices>(std::move(services));
}

namespace {

// Ends every process started from under `root` (argv[0] there: the simulated apps, whose image
// paths map into the machine's drive). A program a test runs can leave the app it launched for a
// viewer running when the test stops it, and nothing else would end that app.
void end_processes_under(const std::filesystem::path& root) {
  const std::string prefix = root.string() + "/";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string argv0;
    if (!std::getline(in, argv0, '\0') || argv0.rfind(prefix, 0) != 0)
      continue;
    ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
}

}  // namespace

TestMachine::~TestMachine() {
  desktop_.reset();
  scope_.reset();
  end_processes_under(root_);
  if (previous_root_env_) {
    setenv("KESTROVAN_SIM_ROOT", previous_root_env_->c_str(), 1);
  } else {
    unsetenv("KESTROVAN_SIM_ROOT");
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result() && info->result()->Failed()) {
    std::fprintf(stderr, "machine root kept: %s\n", root_.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

ManualClock& TestMachine::clock() {
  CHECK(manual_clock_ != nullptr);
  return *manual_clock_;
}

void TestMachine::update_machine(const std::function<void(nlohmann::json&)>& change) {
  RootLock lock(root_);
  auto facts = read_json_file(root_ / "machine.json").value_or(default_machine_facts());
  change(facts);
  write_json_file(root_ / "machine.json", facts);
}

void TestMachine::set_ui_language(uint16_t langid) {
  update_machine([&](nlohmann::json& m) { m["ui_language"] = langid; });
}

void TestMachine::set_package(std::optional<std::string> full_name) {
  update_machine([&](nlohmann::json& m) {
    m["package"] = full_name ? nlohmann::json(*full_name) : nlohmann::json(nullptr);
  });
}

void TestMachine::set_default_identity(Elevation elevation, bool admin_member) {
  update_machine([&](nlohmann::json& m) {
    m["identity"]["elevation"] = elevation_name(elevation);
    m["identity"]["admin_member"] = admin_member;
  });
}

void TestMachine::set_dpi_awareness_levels(std::vector<std::string> levels) {
  update_machine([&](nlohmann::json& m) { m["dpi_awareness"] = levels; });
}

void TestMachine::answer_boxes(BoxRule rule) {
  RootLock lock(root_);
  const auto path = root_ / "shell" / "answers.json";
  auto rules = read_json_file(path).value_or(nlohmann::json::array());
  rules.push_back({{"contains", rule.contains},
                   {"answer", answer_name(rule.answer)},
                   {"wait", rule.wait.count()}});
  write_json_file(path, rules);
}

std::vector<nlohmann::json> TestMachine::boxes_shown() const {
  return read_json_lines(root_ / "shell" / "boxes.log");
}

nlohmann::json TestMachine::read_json(const std::filesystem::path& relative) const {
  return read_json_file(root_ / relative).value_or(nlohmann::json());
}

void TestMachine::write_json(const std::filesystem::path& relative, const nlohmann::json& value) {
  RootLock lock(root_);
  write_json_file(root_ / relative, value);
}

}  // namespace kestrovan::platform::sim
