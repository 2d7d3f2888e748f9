// The machine family on the simulated machine: facts from machine.json, folders under drive_c/,
// the real environment and the real CPU.
#pragma once

#include <filesystem>

#include "platform/machine.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

class SimMachine final : public Machine {
 public:
  explicit SimMachine(std::filesystem::path root);

  Outcome<std::filesystem::path> known_folder(KnownFolder id) override;
  std::filesystem::path temp_dir() override;
  std::optional<std::string> env(std::string_view name) override;
  std::optional<std::string> final_path(std::string_view path) override;
  std::filesystem::path host_path(std::string_view path) override;
  std::string windows_path(const std::filesystem::path& file) override;
  uint16_t ui_language() override;
  Outcome<std::string> package_full_name() override;
  std::string os_version() override;
  MachineUser user() override;
  std::string computer_name() override;
  std::string cpu_brand() override;
  uint32_t logical_processors() override;
  bool set_dpi_awareness(DpiAwareness level) override;

 private:
  std::filesystem::path root_;
  CachedJsonFile facts_;
};

}  // namespace kestrovan::platform::sim
