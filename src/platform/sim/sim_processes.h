// The processes family on the simulated machine: the real processes of /proc (the Linux
// counterpart) with the machine's own facts from processes.json on top:
//   {"phantoms":[{"pid":1073741824,"exe":"explorer.exe","path":"C:\\Windows\\explorer.exe",
//                 "parent":0,"session":1,"aumid":null}],
//    "overlays":[{"pid":4711,"start":133512345678901234,"aumid":"Acme.App_1.0_x64__abc!App",
//                 "token":{...}}]}
// Snapshots list the phantoms after the real processes. Image paths are Windows paths (C: is the
// machine's drive_c, the rest of the host's files are on Z:). Phantom processes answer their "path"
// (else C:\Windows\System32\<exe>) and AUMID; a real process's AUMID and, with "image", its image
// path (a Windows path) come from its overlay, which names the process by pid and, when it has
// "start", by that start time too, so a process that reuses the id does not inherit it.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/processes.h"
#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

// Starts `request` with the real processes of `real` under the identity `token` (an overlay's
// "token" form): the child is told it in KESTROVAN_SIM_IDENTITY and processes.json records it in
// an overlay, with `reported_parent` as the parent the machine reports when there is one.
Outcome<std::unique_ptr<Child>> spawn_with_identity(const std::filesystem::path& root,
                                                    Processes& real,
                                                    SpawnRequest request,
                                                    const nlohmann::json& token,
                                                    std::optional<uint32_t> reported_parent);

class SimProcesses final : public Processes {
 public:
  explicit SimProcesses(std::filesystem::path root);

  std::vector<ProcessEntry> list_processes() override;
  // The real children, then the processes started under `parent` (overlays naming it as their
  // reported parent: starts through the shell or under another process).
  std::vector<ProcessEntry> child_processes(uint32_t parent) override;
  std::vector<ParentPair> process_parent_pairs() override;
  uint64_t process_start_time(uint32_t pid) override;
  uint64_t start_time_now() override;
  std::optional<std::string> image_path(uint32_t pid) override;
  // Real processes, started by the Linux counterpart; a new_console child gets a
  // "ConsoleWindowClass" window, as the console host would open for it.
  Outcome<std::unique_ptr<Child>> spawn(const SpawnRequest& request) override;
  Outcome<std::unique_ptr<Child>> open(uint32_t pid) override;
  Outcome<std::unique_ptr<Child>> open_to_end(uint32_t pid) override;
  Outcome<std::string> app_user_model_id(uint32_t pid) override;
  uint32_t self() override;

 private:
  // The phantom with this pid in processes.json; null when there is none.
  std::optional<nlohmann::json> phantom(uint32_t pid);

  std::filesystem::path root_;
  std::filesystem::path drive_c_;
  std::unique_ptr<Processes> real_;
  CachedJsonFile file_;
};

}  // namespace kestrovan::platform::sim
