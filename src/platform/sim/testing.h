// The C++ test API of the simulated machine. A TestMachine makes a fresh machine root in $TMPDIR,
// points KESTROVAN_SIM_ROOT at it (so programs the test starts see the same machine), installs
// the host services on it for its scope, and removes the root when the test passed (a failed
// test keeps it and prints its path).
//
//   TestMachine m({.manual_clock = true});
//   m.set_ui_language(0x0412);
//   m.answer_boxes({.contains = "Uninstall", .answer = Answer::Yes});
//
// Helpers for further families live in their own files of testing/ and extend this class.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/registry.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {

struct TestMachineOptions {
  bool manual_clock = false;
};

struct BoxRule {
  std::string contains;
  Answer answer = Answer::Ok;
  std::chrono::milliseconds wait{0};
};

class TestMachine {
 public:
  explicit TestMachine(TestMachineOptions options = {});
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }
  Services& services() { return scope_->services(); }
  // The manual clock; only with `manual_clock`.
  ManualClock& clock();

  // machine.json facts.
  void set_ui_language(uint16_t langid);
  void set_package(std::optional<std::string> full_name);
  // The identity (token facts) of every process without an overlay.
  void set_default_identity(Elevation elevation, bool admin_member = true);
  void set_dpi_awareness_levels(std::vector<std::string> levels);

  // Message boxes: rules are tried in the order added; boxes shown so far, oldest first.
  void answer_boxes(BoxRule rule);
  std::vector<nlohmann::json> boxes_shown() const;

  // The registry, written straight into registry.json (no identity check).
  void set_registry_value(RegHive hive,
                          const std::string& key,
                          const std::string& name,
                          const RegValue& value);
  // signatures.json: a trusted root from a PEM file, and a file entry (sim_signatures.h).
  void trust_root(const std::filesystem::path& pem_file);
  void add_signature_entry(const nlohmann::json& entry);
  // shell/store.json's Store apps and shell/aliases.json's app execution aliases
  // (sim_shell_items.h).
  void add_store_app(const nlohmann::json& app);
  void add_alias(const nlohmann::json& alias);
  // A folder on the system drive (relative to drive_c/), created.
  std::filesystem::path drive_folder(const std::filesystem::path& relative);

  // Generic access to the root's JSON files, for helpers of other families.
  nlohmann::json read_json(const std::filesystem::path& relative) const;
  void write_json(const std::filesystem::path& relative, const nlohmann::json& value);
  // Read-modify-write of machine.json under the root lock.
  void update_machine(const std::function<void(nlohmann::json&)>& change);

 private:
  std::filesystem::path root_;
  std::optional<std::string> previous_root_env_;
  ManualClock* manual_clock_ = nullptr;
  std::unique_ptr<ScopedServices> scope_;
};

}  // namespace kestrovan::platform::sim
