#include "platform/sim/sim_ui_commands.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "platform/sim/sim_ui.h"

namespace kestrovan::platform::sim {
namespace {

std::optional<uint64_t> command_parse_number(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base)
      return std::nullopt;
    v = v * base + static_cast<uint64_t>(d);
  }
  return v;
}

// The first word and the rest after one blank.
std::pair<std::string_view, std::string_view> command_split_word(std::string_view s) {
  const size_t blank = s.find(' ');
  if (blank == std::string_view::npos)
    return {s, {}};
  return {s.substr(0, blank), s.substr(blank + 1)};
}

std::optional<WindowId> command_newest_window(SimUi& ui) {
  auto all = ui.top_level_windows();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (ui.is_visible(*it))
      return *it;
  return std::nullopt;
}

sockaddr_un command_socket_address(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

void command_wipe_line(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i)
    p[i] = 0;
  s.clear();
}

}  // namespace

std::string run_ui_command(SimUi& ui, std::string_view line) {
  auto [verb, rest] = command_split_word(line);
  if (verb == "show") {
    ui.write_snapshot();
    return "ok";
  }
  if (verb == "picture") {
    auto [window, file] = command_split_word(rest);
    auto w = command_parse_number(window);
    if (!w || file.empty())
      return "error picture WINDOW FILE.png";
    auto written = ui.write_picture(*w, std::filesystem::path(std::string(file)));
    return written ? "ok" : "error " + written.error().text;
  }
  if (verb == "tray")
    return ui.tray_click(rest) ? "ok" : "error tray left|right|balloon (and an icon)";
  if (verb == "menu") {
    auto id = command_parse_number(rest);
    if (!id)
      return "error menu ID";
    return ui.answer_menu(static_cast<uint32_t>(*id)) ? "ok" : "error no such item in the menu";
  }
  if (verb == "broadcast") {
    auto [what, flags] = command_split_word(rest);
    if (what == "endsession") {
      auto lparam = command_parse_number(flags);
      if (!lparam)
        return "error broadcast endsession FLAGS";
      ui.broadcast(win::kWmQueryEndSession, 0, static_cast<int64_t>(*lparam));
      ui.broadcast(win::kWmEndSession, 1, static_cast<int64_t>(*lparam));
    } else if (what == "suspend") {
      ui.broadcast(win::kWmPowerBroadcast, win::kPbtApmSuspend, 0);
    } else if (what == "resume") {
      ui.broadcast(win::kWmPowerBroadcast, win::kPbtApmResumeSuspend, 0);
    } else if (what == "taskbar-created") {
      ui.set_shell_running(true);
      ui.broadcast(ui.register_message("TaskbarCreated"), 0, 0);
    } else {
      return "error broadcast endsession FLAGS|suspend|resume|taskbar-created";
    }
    return "ok";
  }
  auto target = command_newest_window(ui);
  if (!target)
    return "error no window";
  if (verb == "key") {
    uint16_t vk = rest == "ENTER"    ? win::kVkReturn
                  : rest == "ESCAPE" ? win::kVkEscape
                  : rest == "TAB"    ? win::kVkTab
                                     : 0;
    if (vk == 0)
      return "error key ENTER|ESCAPE|TAB";
    return ui.key(*target, vk) ? "ok" : "error the key went nowhere";
  }
  if (verb == "click" || verb == "type") {
    auto [id_text, text] = command_split_word(rest);
    auto id = command_parse_number(id_text);
    if (!id)
      return "error " + std::string(verb) + " ID";
    auto control = ui.control(*target, static_cast<int32_t>(*id));
    if (!control)
      return "error no control " + std::string(id_text);
    if (verb == "click")
      return ui.click(*control) ? "ok" : "error the control is disabled";
    std::string typed(text);
    return ui.type(*control, typed) ? "ok" : "error the control takes no typing";
  }
  if (verb == "invoke") {
    auto invoked = ui.invoke(*target, rest);
    return invoked ? "ok" : "error " + invoked.error().text;
  }
  return "error unknown command";
}

std::filesystem::path ui_command_socket(const std::filesystem::path& root, uint32_t pid) {
  return root / "run" / "procs" / (std::to_string(pid) + ".sock");
}

UiCommandServer::UiCommandServer(SimUi& ui, std::filesystem::path root)
    : ui_(ui), path_(ui_command_socket(root, static_cast<uint32_t>(::getpid()))) {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  std::filesystem::remove(path_, ec);
  if (::pipe(wake_) != 0)
    return;
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = command_socket_address(path_);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0) {
    if (listener_ >= 0)
      ::close(listener_);
    listener_ = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

UiCommandServer::~UiCommandServer() {
  if (wake_[1] >= 0)
    (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable())
    thread_.join();
  if (listener_ >= 0) {
    ::close(listener_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  for (int fd : wake_)
    if (fd >= 0)
      ::close(fd);
}

void UiCommandServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0)
      continue;
    if (fds[1].revents != 0)
      return;
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0)
      continue;
    std::string line;
    char c = 0;
    while (line.size() < 4096 && ::read(conn, &c, 1) == 1 && c != '\n')
      line.push_back(c);
    std::string answer = run_ui_command(ui_, line) + "\n";
    command_wipe_line(line);  // a typed PIN stays nowhere in the simulation
    (void)!::write(conn, answer.data(), answer.size());
    ::close(conn);
  }
}

std::string send_ui_command(const std::filesystem::path& root,
                            uint32_t pid,
                            std::string_view line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return {};
  const auto address = command_socket_address(ui_command_socket(root, pid));
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    std::string out(line);
    out.push_back('\n');
    if (::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
      char c = 0;
      while (::read(fd, &c, 1) == 1 && c != '\n')
        answer.push_back(c);
    }
    command_wipe_line(out);
  }
  ::close(fd);
  return answer;
}

}  // namespace kestrovan::platform::sim
