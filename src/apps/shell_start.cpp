#include "apps/shell_start.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/tokens.h"
#include "state/text_rules.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::platform::windows::unelevated";
constexpr auto kWatchLimit = std::chrono::seconds(5);
constexpr auto kWatchPoll = std::chrono::milliseconds(5);
constexpr int32_t kNoShellCode = static_cast<int32_t>(0x80004005);  // E_FAIL

Error system_error_of(const platform::SysError& e) {
  return Error(fmt::format("{} (os error {})", e.text, e.code));
}

void name_this_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

bool is_known(const std::vector<KnownChild>& known, const platform::ProcessEntry& entry) {
  return std::any_of(known.begin(), known.end(), [&](const KnownChild& k) {
    return k.pid == entry.pid && (k.start_time == 0 || k.start_time == entry.start_time);
  });
}

// Equal keys, or else equal keys of both files' final paths.
bool same_program(const std::string& image, const std::filesystem::path& program) {
  if (path_compare_key(image) == path_compare_key(program.string()))
    return true;
  auto& machine = platform::machine();
  const auto a = machine.final_path(image);
  const auto b = machine.final_path(program.string());
  return a && b && path_compare_key(*a) == path_compare_key(*b);
}

}  // namespace

Result<TokenFacts, Error> token_user_sid(uint32_t pid) {
  auto facts = platform::tokens().facts(pid);
  if (!facts)
    return Err{system_error_of(facts.error())};
  return TokenFacts{.user_sid = facts->user_sid,
                    .session_id = facts->session,
                    .elevated = facts->elevation == platform::Elevation::Full};
}

Result<void, Error> shell_execute_via_explorer(const std::filesystem::path& program,
                                               std::string_view arguments,
                                               const std::optional<std::filesystem::path>& cwd) {
  auto started = platform::shell().execute_via_explorer(program, arguments, cwd);
  if (started)
    return Ok{};
  const auto& e = started.error();
  return Err{system_error_of(e).with_context(
      e.code == kNoShellCode ? "no shell windows (Explorer)" : "the shell would not start it")};
}

std::string path_compare_key(std::string_view path) {
  std::string text = state::utf8_lossy(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  return state::lower_case(text);
}

std::optional<StartedProcess> find_started_process(uint32_t shell_pid,
                                                   const std::filesystem::path& program,
                                                   std::string_view file_name,
                                                   uint64_t start_bound,
                                                   std::vector<KnownChild>& known,
                                                   const std::atomic<bool>& stop) {
  auto& processes = platform::processes();
  auto& clock = platform::clock();
  const auto own = token_user_sid(processes.self());
  const auto deadline = clock.steady_now() + kWatchLimit;
  for (;;) {
    for (const auto& entry : processes.child_processes(shell_pid)) {
      if (entry.parent != shell_pid || entry.pid == shell_pid || entry.start_time == 0 ||
          entry.start_time < start_bound || !ascii_iequal(entry.name, file_name) ||
          is_known(known, entry)) {
        continue;
      }
      known.push_back({entry.start_time, entry.pid});
      auto opened = processes.open(entry.pid);
      if (!opened)
        continue;
      if (processes.process_start_time(entry.pid) != entry.start_time)
        continue;  // the id was reused
      const auto image = processes.image_path(entry.pid);
      if (!image)
        continue;
      const auto facts = token_user_sid(entry.pid);
      if (own && facts && facts->session_id == own->session_id && same_program(*image, program))
        return StartedProcess{std::move(*opened), entry.pid};
    }
    if (stop.load() || clock.steady_now() >= deadline)
      return std::nullopt;
    clock.sleep_for(kWatchPoll);
  }
}

ShellStart start_unelevated_watched(const ShellProcess& shell,
                                    const std::filesystem::path& program,
                                    std::string_view arguments,
                                    const std::optional<std::filesystem::path>& cwd) {
  const std::string file_name = program.filename().string();
  if (file_name.empty())
    return Error("the program has no file name");
  if (auto facts = platform::files().facts(program);
      !facts || !facts->exists || facts->is_directory) {
    return Error::format("{} is not a file", program.string());
  }
  auto& processes = platform::processes();
  std::vector<KnownChild> known;
  for (const auto& child : processes.child_processes(shell.pid))
    known.push_back({child.start_time, child.pid});
  // The system time now, on the scale of the processes' start times.
  const uint64_t start_bound = processes.start_time_now();

  std::atomic<bool> stop{false};
  std::optional<StartedProcess> found;
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      name_this_thread("shell-start-watch");
      try {
        found = find_started_process(shell.pid, program, file_name, start_bound, known, stop);
      } catch (...) {
        found.reset();  // a watcher that failed found nothing
      }
    });
  } catch (const std::system_error& e) {
    return Error(e.what()).with_context("starting the watcher");
  }

  std::optional<Result<void, Error>> called;
  bool panicked = false;
  std::thread call;
  try {
    call = std::thread([&] {
      name_this_thread("shell-start");
      try {
        called.emplace(shell_execute_via_explorer(program, arguments, cwd));
      } catch (...) {
        panicked = true;
      }
    });
  } catch (const std::system_error& e) {
    watcher.join();  // it ends at its time limit
    return Error(e.what()).with_context("starting the shell call");
  }
  call.join();

  if (panicked || !called || !*called) {
    stop = true;
    watcher.join();
    found.reset();  // closes what it found
    if (panicked || !called)
      return Error("the shell call panicked");
    return std::move(*called).take_error();
  }
  watcher.join();
  if (found)
    return std::move(*found);
  KLOG_INFO(kTarget,
            "the shell started it, and its process ended before it was found: taken as a launcher "
            "that handed over",
            {"program", program.string()});
  return HandedOver{};
}

Result<StartedProcess, Error> spawn_under_shell(const ShellProcess& shell,
                                                const std::filesystem::path& application,
                                                std::string_view command_line,
                                                const std::optional<std::filesystem::path>& cwd,
                                                uint32_t flags) {
  platform::SpawnRequest request;
  request.application = application;
  request.command_line = std::string(command_line);
  request.cwd = cwd;
  request.parent = shell.pid;
  request.no_window = (flags & creation::kNoWindow) != 0;
  request.new_console = (flags & creation::kNewConsole) != 0;
  request.detached = (flags & creation::kDetachedProcess) != 0;
  request.breakaway = (flags & creation::kBreakawayFromJob) != 0;
  request.new_process_group = (flags & creation::kNewProcessGroup) != 0;
  auto child = platform::processes().spawn(request);
  if (!child)
    return Err{system_error_of(child.error())};
  const uint32_t pid = (*child)->pid();
  return StartedProcess{std::move(*child), pid};
}

Result<void, Error> open_web_console_unelevated(std::string_view address) {
  auto shell = shell_process_token();
  if (!shell)
    return Err{std::move(shell).take_error()};
  auto root = platform::machine().env("SystemRoot");
  const std::filesystem::path explorer =
      std::filesystem::path(root && !root->empty() ? *root : "C:\\Windows") / "explorer.exe";
  std::string escaped;
  for (char c : address) {
    if (c == '"')
      escaped += "%22";
    else
      escaped += c;
  }
  const std::string line = fmt::format("\"{}\" \"{}\"", explorer.string(), escaped);
  auto started = spawn_under_shell(*shell, explorer, line, std::nullopt, 0);
  if (!started) {
    return Err{std::move(started).take_error().with_context(
        fmt::format("starting Explorer under the shell (pid {})", shell->pid))};
  }
  KLOG_INFO(kTarget,
            "opened the web console with the user's ordinary rights (Explorer under the shell)",
            {"shell", shell->pid});
  return Ok{};
}

}  // namespace kestrovan::apps
