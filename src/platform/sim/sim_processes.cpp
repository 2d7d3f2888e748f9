#include "platform/sim/sim_processes.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/services.h"
#include "platform/sim/default_machine.h"
#include "platform/sim/desktop_ops.h"
#include "platform/sim/desktop_state.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/sim_exit_codes.h"
#include "platform/sim/sim_tokens.h"
#include "platform/sim/windows_paths.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

Err<SysError> no_such_process() {
  return sys_error(win::kInvalidParameter, "The parameter is incorrect.");
}

Err<SysError> no_package() {
  return sys_error(win::kAppModelNoApplication, "The process has no package identity.");
}

}  // namespace

SimProcesses::SimProcesses(std::filesystem::path root)
    : root_(root),
      drive_c_(drive_c(root)),
      real_(make_linux_processes()),
      file_(root / "processes.json") {}

std::vector<ProcessEntry> SimProcesses::list_processes() {
  auto entries = real_->list_processes();
  // Phantoms (LockApp.exe, consent.exe, a test's) come after the real processes.
  const auto facts = file_.get();
  if (const auto it = facts.find("phantoms"); it != facts.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object() || !p.value("exe", json()).is_string())
        continue;
      entries.push_back({.name = p["exe"].get<std::string>(),
                         .start_time = 0,
                         .pid = p.value("pid", 0u),
                         .parent = p.value("parent", 0u)});
    }
  }
  return entries;
}

std::vector<ProcessEntry> SimProcesses::child_processes(uint32_t parent) {
  auto children = real_->child_processes(parent);
  const auto facts = file_.get();
  const auto it = facts.find("overlays");
  if (it == facts.end() || !it->is_array())
    return children;
  std::vector<std::pair<uint32_t, uint64_t>> reported;
  for (const auto& overlay : *it) {
    if (overlay.is_object() && overlay.value("parent", json()).is_number_unsigned() &&
        overlay.value("parent", 0u) == parent) {
      reported.emplace_back(overlay.value("pid", 0u), overlay.value("start", uint64_t{0}));
    }
  }
  if (reported.empty())
    return children;
  for (auto entry : real_->list_processes()) {
    const bool under = std::any_of(reported.begin(), reported.end(), [&](const auto& r) {
      return r.first == entry.pid && (r.second == 0 || r.second == entry.start_time);
    });
    const bool listed = std::any_of(children.begin(), children.end(),
                                    [&](const ProcessEntry& c) { return c.pid == entry.pid; });
    if (under && !listed) {
      entry.parent = parent;
      children.push_back(std::move(entry));
    }
  }
  return children;
}

std::vector<ParentPair> SimProcesses::process_parent_pairs() {
  return real_->process_parent_pairs();
}

uint64_t SimProcesses::process_start_time(uint32_t pid) {
  return real_->process_start_time(pid);
}

uint64_t SimProcesses::start_time_now() {
  return real_->start_time_now();
}

std::optional<json> SimProcesses::phantom(uint32_t pid) {
  if (pid < kFirstPhantomPid)
    return std::nullopt;
  const auto facts = file_.get();
  const auto it = facts.find("phantoms");
  if (it == facts.end() || !it->is_array())
    return std::nullopt;
  for (const auto& p : *it) {
    if (p.is_object() && p.value("pid", 0u) == pid)
      return p;
  }
  return std::nullopt;
}

std::optional<std::string> SimProcesses::image_path(uint32_t pid) {
  if (pid >= kFirstPhantomPid) {
    const auto p = phantom(pid);
    if (!p)
      return std::nullopt;
    if (auto it = p->find("path"); it != p->end() && it->is_string())
      return it->get<std::string>();
    if (auto it = p->find("exe"); it != p->end() && it->is_string())
      return "C:\\Windows\\System32\\" + it->get<std::string>();
    return std::nullopt;
  }
  auto host = real_->image_path(pid);
  if (!host)
    return std::nullopt;
  // An overlay may give a real process the image of another program file (a test that plays
  // the installed program); it names the process by pid and start time.
  const auto facts = file_.get();
  if (auto it = facts.find("overlays"); it != facts.end() && it->is_array()) {
    const uint64_t start = real_->process_start_time(pid);
    for (const auto& overlay : *it) {
      if (!overlay.is_object() || overlay.value("pid", 0u) != pid ||
          overlay.value("start", uint64_t{0}) != start)
        continue;
      if (auto image = overlay.find("image"); image != overlay.end() && image->is_string())
        return image->get<std::string>();
    }
  }
  return windows_path_of(drive_c_, *host);
}

Outcome<std::string> SimProcesses::app_user_model_id(uint32_t pid) {
  if (pid >= kFirstPhantomPid) {
    const auto p = phantom(pid);
    if (!p)
      return no_such_process();
    if (auto it = p->find("aumid"); it != p->end() && it->is_string())
      return it->get<std::string>();
    return no_package();
  }
  const uint64_t start = pid == 0 ? 0 : real_->process_start_time(pid);
  if (start == 0)
    return no_such_process();
  const auto facts = file_.get();
  if (auto it = facts.find("overlays"); it != facts.end() && it->is_array()) {
    for (const auto& overlay : *it) {
      if (!overlay.is_object() || overlay.value("pid", 0u) != pid)
        continue;
      if (overlay.contains("start") && overlay.value("start", uint64_t{0}) != start)
        continue;  // another incarnation of the id
      if (auto a = overlay.find("aumid"); a != overlay.end() && a->is_string())
        return a->get<std::string>();
    }
  }
  return no_package();
}

// Windows runs a program file whatever its file mode: a program copied onto the machine's drive
// gets the execute bits its copy did not keep.
static void make_program_runnable(const std::filesystem::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) != 0)
    return;
  (void)::chmod(program.c_str(), st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH);
}

Outcome<std::unique_ptr<Child>> spawn_with_identity(const std::filesystem::path& root,
                                                    Processes& real,
                                                    SpawnRequest request,
                                                    const json& token,
                                                    std::optional<uint32_t> reported_parent) {
  request.parent.reset();
  make_program_runnable(request.application);
  request.environment.push_back({"KESTROVAN_SIM_IDENTITY", token.dump()});
  auto child = real.spawn(request);
  if (!child)
    return child;
  const uint32_t pid = (*child)->pid();
  const uint64_t start = real.process_start_time(pid);
  *child = with_noted_exit_code(root, std::move(*child), start);
  change_json_object(root, "processes.json", [&](json& facts) {
    auto& overlays = facts["overlays"];
    if (!overlays.is_array())
      overlays = json::array();
    json overlay = {{"pid", pid}, {"start", start}, {"token", token}};
    if (reported_parent)
      overlay["parent"] = *reported_parent;
    overlays.push_back(std::move(overlay));
  });
  return child;
}

Outcome<std::unique_ptr<Child>> SimProcesses::spawn(const SpawnRequest& given) {
  // The program and its working folder may be named by their Windows paths; the command line as
  // written is the child's to read (GetCommandLineW), as the tool personas do.
  SpawnRequest request = given;
  request.application = machine_file_of(drive_c_, given.application.string());
  make_program_runnable(request.application);
  if (given.cwd)
    request.cwd = machine_file_of(drive_c_, given.cwd->string());
  if (given.command_line)
    request.environment.push_back({"KESTROVAN_SIM_COMMAND_LINE", *given.command_line});
  // A start under another process takes that process's token: the child is told it (its host
  // services take it as their own identity) and the overlay records it, with the reported
  // parent, for everyone else's queries. An elevated process's children are elevated too.
  Outcome<std::unique_ptr<Child>> child = sys_error(win::kInvalidParameter, "not started");
  const auto own = request.parent ? Outcome<TokenFacts>(sys_error(0, "")) : tokens().self_facts();
  if (!request.parent && own && request.identity) {
    // A copy of this process's token moved to another session, starting on a desktop.
    const json token = {{"user_sid", own->user_sid},
                        {"session", request.identity->session},
                        {"elevation", std::string(elevation_name(own->elevation))},
                        {"admin_member", own->admin_member},
                        {"local_system", own->local_system},
                        {"desktop", request.identity->desktop}};
    child = spawn_with_identity(root_, *real_, request, token, std::nullopt);
  } else if (!request.parent && own && (own->elevation == Elevation::Full || own->local_system)) {
    const json token = {{"user_sid", own->user_sid},
                        {"session", own->session},
                        {"elevation", std::string(elevation_name(own->elevation))},
                        {"admin_member", own->admin_member},
                        {"local_system", own->local_system}};
    child = spawn_with_identity(root_, *real_, request, token, std::nullopt);
  } else if (request.parent) {
    const auto facts = tokens().facts(*request.parent);
    if (!facts)
      return Err<SysError>{facts.error()};
    const json token = {{"user_sid", facts->user_sid},
                        {"session", facts->session},
                        {"elevation", std::string(elevation_name(facts->elevation))},
                        {"admin_member", facts->admin_member}};
    child = spawn_with_identity(root_, *real_, request, token, request.parent);
  } else {
    child = real_->spawn(request);
  }
  if (child && request.new_console) {
    DesktopStore store(root_);
    const json spec = {{"pid", (*child)->pid()},
                       {"class", "ConsoleWindowClass"},
                       {"title", windows_path_of(drive_c_, request.application)},
                       {"frame", {200, 200, 1180, 710}}};
    (void)open_window(store, spec, (*child)->pid());
  }
  return child;
}

Outcome<std::unique_ptr<Child>> SimProcesses::open(uint32_t pid) {
  if (pid >= kFirstPhantomPid)
    return sys_error(win::kAccessDenied, "Access is denied.");  // no process to wait for
  return real_->open(pid);
}

Outcome<std::unique_ptr<Child>> SimProcesses::open_to_end(uint32_t pid) {
  // An ordinary process may not end one with more rights than its own.
  const auto higher = [](const TokenFacts& t) {
    return t.elevation == Elevation::Full || t.local_system;
  };
  const auto target = tokens().facts(pid);
  const auto own = tokens().self_facts();
  if (target && higher(*target) && !(own && higher(*own)))
    return sys_error(win::kAccessDenied, "Access is denied.");
  return open(pid);
}

uint32_t SimProcesses::self() {
  return real_->self();
}

}  // namespace kestrovan::platform::sim
