// TestMachine's processes: copies of kestrovan-sim-app, real children, phantoms and overlays.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "base/check.h"
#include "platform/sim/default_machine.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"
#include "platform/sim/windows_paths.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

// The overlay list of processes.json, read-modified-written under the root lock.
void update_processes(const std::filesystem::path& root, const std::function<void(json&)>& change) {
  RootLock lock(root);
  auto facts = read_json_file(root / "processes.json").value_or(json::object());
  change(facts);
  write_json_file(root / "processes.json", facts);
}

}  // namespace

TestProcess::~TestProcess() {
  if (!reaped_) {
    kill();
    (void)wait(std::chrono::seconds(10));
  }
}

void TestProcess::kill() {
  if (!reaped_)
    ::kill(static_cast<pid_t>(ref_.pid), SIGKILL);
}

std::optional<int> TestProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    const pid_t got = ::waitpid(static_cast<pid_t>(ref_.pid), &status_, WNOHANG);
    if (got == static_cast<pid_t>(ref_.pid) || got < 0) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status_))
    return WEXITSTATUS(status_);
  return WIFSIGNALED(status_) ? 128 + WTERMSIG(status_) : -1;
}

SimAppCopy TestMachine::sim_app(const std::filesystem::path& under_drive_c, const json& script) {
  const auto c = drive_c(root_);
  const auto path = c / under_drive_c;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::remove(path, ec);
  std::filesystem::create_hard_link(KESTROVAN_SIM_APP, path, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(KESTROVAN_SIM_APP, path, ec);
  }
  if (ec)
    ADD_FAILURE() << "copying kestrovan-sim-app to " << path << ": " << ec.message();
  RootLock lock(root_);
  write_json_file(path.string() + ".sim.json", script);
  return {path, windows_path_of(c, path)};
}

TestProcess TestMachine::spawn(const std::vector<std::string>& argv) {
  CHECK(!argv.empty());
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The pipe closes on exec: once the read sees its end, the child runs the new program (and
  // /proc shows its program file).
  int gate[2];
  CHECK(::pipe2(gate, O_CLOEXEC) == 0);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  CHECK(child >= 0);
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::close(gate[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
      ::_exit(127);
    ::execv(args[0], args.data());
    const char failed = 1;
    (void)!::write(gate[1], &failed, 1);
    ::_exit(127);
  }
  ::close(gate[1]);
  char failed = 0;
  ssize_t n;
  do {
    n = ::read(gate[0], &failed, 1);
  } while (n < 0 && errno == EINTR);
  ::close(gate[0]);
  if (n > 0)
    ADD_FAILURE() << "could not start " << argv[0];
  const uint64_t start = services().processes->process_start_time(static_cast<uint32_t>(child));
  return TestProcess({static_cast<uint32_t>(child), start});
}

void TestMachine::add_phantom(const PhantomSpec& phantom) {
  CHECK(phantom.pid >= 0x40000000);
  json p = {{"pid", phantom.pid}, {"exe", phantom.exe}, {"parent", phantom.parent}, {"session", 1}};
  if (phantom.path)
    p["path"] = *phantom.path;
  if (phantom.aumid)
    p["aumid"] = *phantom.aumid;
  update_processes(root_, [&](json& facts) { facts["phantoms"].push_back(p); });
}

void TestMachine::set_app_user_model_id(ProcessRef process, const std::string& aumid) {
  update_processes(root_, [&](json& facts) {
    facts["overlays"].push_back(
        {{"pid", process.pid}, {"start", process.start_time}, {"aumid", aumid}});
  });
}

}  // namespace kestrovan::platform::sim
