#include "platform/sim/sim_service_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/ascii.h"
#include "platform/command_line.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sim/faults.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/windows_paths.h"

namespace kestrovan::platform::sim {
namespace {

using json = nlohmann::json;

constexpr char kServiceMark[] = "KESTROVAN_SIM_SERVICE";

Err<SysError> no_such_service() {
  return sys_error(win::kServiceDoesNotExist,
                   "The specified service does not exist as an installed service.");
}

// The table's key for `name` (ASCII case ignored); empty when there is none.
std::string key_of(const json& table, std::string_view name) {
  const auto it = table.find("services");
  if (it == table.end() || !it->is_object())
    return {};
  for (const auto& [key, service] : it->items())
    if (ascii_iequal(key, name) && service.is_object())
      return key;
  return {};
}

// Whether the process recorded for a service still runs (the same incarnation, not ended).
bool service_process_alive(uint32_t pid, uint64_t start) {
  if (pid == 0 || pid >= 0x40000000)
    return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text, '\0');
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size())
    return false;
  const char state = text[close + 2];
  if (state == 'Z' || state == 'X')
    return false;
  return start == 0 || processes().process_start_time(pid) == start;
}

// The status a service entry stands for, with a dead process seen as stopped.
ServiceStatus status_of(const json& service) {
  ServiceStatus status{service.value("state", win::kServiceStopped), service.value("pid", 0u),
                       service.value("exit_code", 0u), service.value("specific_code", 0u)};
  if (status.state != win::kServiceStopped &&
      !service_process_alive(status.pid, service.value("start", uint64_t{0}))) {
    status.state = win::kServiceStopped;
    status.pid = 0;
    status.exit_code = static_cast<uint32_t>(win::kProcessAborted);
    status.specific_code = 0;
  }
  if (status.state == win::kServiceStopped)
    status.pid = 0;
  return status;
}

std::filesystem::path control_socket(const std::filesystem::path& root, std::string_view key) {
  return root / "run" / "services" / (std::string(key) + ".sock");
}

bool fill_address(sockaddr_un& address, const std::filesystem::path& path) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// One control over the service's socket, answered once its handler returned.
Outcome<> send_control(const std::filesystem::path& socket_path, uint32_t control, uint32_t event) {
  sockaddr_un address;
  if (!fill_address(address, socket_path))
    return sys_error(win::kServiceCannotAcceptControl,
                     "The service cannot accept control messages at this time.");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Err<SysError>{sys_error_from_errno(errno)};
  auto refuse = [fd] {
    ::close(fd);
    return sys_error(win::kServiceCannotAcceptControl,
                     "The service cannot accept control messages at this time.");
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return refuse();
  std::array<uint8_t, 8> message{};
  for (int i = 0; i < 4; ++i) {
    message[static_cast<size_t>(i)] = static_cast<uint8_t>(control >> (8 * i));
    message[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(event >> (8 * i));
  }
  if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != 8)
    return refuse();
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 30'000) < 0 && errno == EINTR) {
  }
  uint8_t ack = 0;
  if (::recv(fd, &ack, 1, 0) != 1)
    return refuse();
  ::close(fd);
  return Ok{};
}

// The control handler's side: a thread that serves the service's socket.
class SimServiceStatusHandle final : public ServiceStatusHandle {
 public:
  SimServiceStatusHandle(std::filesystem::path root,
                         std::string key,
                         int listener,
                         ServiceControlHandler handler)
      : root_(std::move(root)), key_(std::move(key)), listener_(listener) {
    thread_ = std::thread([this, handler = std::move(handler)] { serve(handler); });
  }
  ~SimServiceStatusHandle() override {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable())
      thread_.join();
    ::close(listener_);
    std::error_code ec;
    std::filesystem::remove(control_socket(root_, key_), ec);
  }

  Outcome<> report(const ServiceReport& status) override {
    bool found = false;
    change_json_object(root_, "services.json", [&](json& table) {
      auto& services = table["services"];
      if (!services.is_object() || !services.contains(key_))
        return;
      found = true;
      auto& entry = services[key_];
      entry["state"] = status.state;
      entry["accepts"] = status.controls_accepted;
      entry["exit_code"] = status.exit_code;
      entry["specific_code"] = status.specific_code;
      entry["check_point"] = status.check_point;
      entry["wait_hint"] = status.wait_hint_ms;
      entry["service_type"] = status.service_type;
    });
    if (!found)
      return sys_error(6, "The handle is invalid.");
    return Ok{};
  }

 private:
  void serve(const ServiceControlHandler& handler) {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        return;  // shut down
      }
      std::array<uint8_t, 8> message{};
      size_t got = 0;
      while (got < message.size()) {
        const ssize_t n = ::recv(fd, message.data() + got, message.size() - got, 0);
        if (n <= 0)
          break;
        got += static_cast<size_t>(n);
      }
      if (got == message.size()) {
        uint32_t control = 0;
        uint32_t event = 0;
        for (int i = 0; i < 4; ++i) {
          control |= static_cast<uint32_t>(message[static_cast<size_t>(i)]) << (8 * i);
          event |= static_cast<uint32_t>(message[static_cast<size_t>(4 + i)]) << (8 * i);
        }
        handler(control, event);
        const uint8_t ack = 1;
        (void)::send(fd, &ack, 1, MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  std::filesystem::path root_;
  std::string key_;
  int listener_;
  std::thread thread_;
};

}  // namespace

SimServiceManager::SimServiceManager(std::filesystem::path root)
    : root_(root), table_(root / "services.json") {}

SimServiceManager::~SimServiceManager() = default;

Outcome<ServiceStatus> SimServiceManager::query(std::string_view name) {
  if (auto fault = take_fault(root_, "services.query", {{"name", std::string(name)}}))
    return sys_error(fault->error.value_or(win::kAccessDenied), "QueryServiceStatusEx failed");
  const auto table = table_.get();
  const std::string key = key_of(table, name);
  if (key.empty())
    return no_such_service();
  return status_of(table["services"][key]);
}

Outcome<std::string> SimServiceManager::display_name(std::string_view name) {
  const auto table = table_.get();
  const std::string key = key_of(table, name);
  if (key.empty())
    return no_such_service();
  return table["services"][key].value("display_name", key);
}

Outcome<> SimServiceManager::create_or_update(const ServiceConfig& config, bool create) {
  int32_t refused = 0;
  change_json_object(root_, "services.json", [&](json& table) {
    auto& services = table["services"];
    if (!services.is_object())
      services = json::object();
    std::string key = key_of(table, config.name);
    if (create && !key.empty()) {
      refused = 1073;
      return;
    }
    if (!create && key.empty()) {
      refused = win::kServiceDoesNotExist;
      return;
    }
    if (create) {
      key = config.name;
      services[key] = {
          {"display_name", config.display_name}, {"state", win::kServiceStopped}, {"pid", 0}};
    }
    auto& entry = services[key];
    entry["command_line"] = config.command_line;
    entry["account"] = config.account;
    entry["service_type"] = config.service_type;
    entry["start_type"] = config.start_type;
    entry["error_control"] = config.error_control;
  });
  if (refused == 1073)
    return sys_error(1073, "The specified service already exists.");
  if (refused != 0)
    return no_such_service();
  return Ok{};
}

Outcome<> SimServiceManager::start(std::string_view name) {
  if (auto fault = take_fault(root_, "services.start", {{"name", std::string(name)}}))
    return sys_error(fault->error.value_or(win::kAccessDenied), "StartService failed");
  const auto table = read_json_file(root_ / "services.json").value_or(json::object());
  const std::string key = key_of(table, name);
  if (key.empty())
    return no_such_service();
  const json& entry = table["services"][key];
  if (status_of(entry).state != win::kServiceStopped)
    return sys_error(win::kServiceAlreadyRunning, "An instance of the service is already running.");
  const std::string command_line = entry.value("command_line", "");
  const auto args = split_command_line(command_line);
  if (args.empty())
    return sys_error(win::kFileNotFound, "The system cannot find the file specified.");
  SpawnRequest request;
  request.application = host_path_of(root_ / "drive_c", args[0]).value_or(args[0]);
  request.command_line = command_line;
  request.std_handles = StdHandles::Null;
  request.new_process_group = true;
  request.environment.push_back({kServiceMark, key});
  request.environment.push_back({"KESTROVAN_SIM_COMMAND_LINE", command_line});
  request.environment.push_back({"KESTROVAN_SIM_ROOT", root_.string()});
  auto real = make_linux_processes();
  const json token = {{"local_system", true}, {"session", 0}};
  // Marked start-pending before the process runs, so that its own connection finds its pid
  // recorded once the spawn has written it.
  auto child = spawn_with_identity(root_, *real, request, token, std::nullopt);
  if (!child)
    return Err<SysError>{child.error()};
  const uint32_t pid = (*child)->pid();
  const uint64_t start = real->process_start_time(pid);
  change_json_object(root_, "services.json", [&](json& t) {
    auto& e = t["services"][key];
    e["state"] = win::kServiceStartPending;
    e["pid"] = pid;
    e["start"] = start;
    e["accepts"] = 0;
    e["exit_code"] = 0;
    e["specific_code"] = 0;
  });
  // The process is this process's child: collected when it ends, and the service marked stopped
  // when it died without saying so.
  std::thread([root = root_, key, pid, owned = std::move(*child)]() mutable {
    while (true) {
      auto ended = owned->wait(std::chrono::hours(1));
      if (!ended || *ended)
        break;
    }
    std::error_code ec;
    if (!std::filesystem::exists(root / "services.json", ec))
      return;  // the machine is gone
    change_json_object(root, "services.json", [&](json& t) {
      auto& services = t["services"];
      if (!services.is_object() || !services.contains(key))
        return;
      auto& e = services[key];
      if (e.value("pid", 0u) != pid)
        return;
      if (e.value("state", win::kServiceStopped) != win::kServiceStopped) {
        e["exit_code"] = win::kProcessAborted;
        e["specific_code"] = 0;
      }
      e["state"] = win::kServiceStopped;
      e["pid"] = 0;
    });
  }).detach();
  return Ok{};
}

Outcome<> SimServiceManager::control(std::string_view name, uint32_t control) {
  const auto table = table_.get();
  const std::string key = key_of(table, name);
  if (key.empty())
    return no_such_service();
  const json& entry = table["services"][key];
  const ServiceStatus status = status_of(entry);
  if (status.state == win::kServiceStopped)
    return sys_error(win::kServiceNotActive, "The service has not been started.");
  const uint32_t accepts = entry.value("accepts", 0u);
  const uint32_t needed = control == win::kServiceControlStop       ? win::kServiceAcceptStop
                          : control == win::kServiceControlShutdown ? win::kServiceAcceptShutdown
                          : control == win::kServiceControlSessionChange
                              ? win::kServiceAcceptSessionChange
                              : 0;
  if (control != win::kServiceControlInterrogate && (accepts & needed) == 0)
    return sys_error(win::kServiceCannotAcceptControl,
                     "The service cannot accept control messages at this time.");
  return send_control(control_socket(root_, key), control, 0);
}

Outcome<> SimServiceManager::remove(std::string_view name) {
  bool found = false;
  change_json_object(root_, "services.json", [&](json& table) {
    const std::string key = key_of(table, name);
    if (key.empty())
      return;
    found = true;
    table["services"].erase(key);
  });
  if (!found)
    return no_such_service();
  return Ok{};
}

Outcome<> SimServiceManager::run_service(std::string_view name,
                                         const std::function<void()>& service_main) {
  const char* mark = std::getenv(kServiceMark);
  const auto is_started_service = [&] {
    const auto table = read_json_file(root_ / "services.json").value_or(json::object());
    const std::string key = key_of(table, name);
    return !key.empty() && ascii_iequal(mark, key) &&
           table["services"][key].value("pid", 0u) == static_cast<uint32_t>(::getpid());
  };
  if (!mark)
    return sys_error(win::kFailedServiceControllerConnect,
                     "The service process could not connect to the service controller.");
  // The manager records the pid once its start returned: a marked process waits for it briefly.
  bool started = is_started_service();
  for (int i = 0; !started && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    started = is_started_service();
  }
  if (!started)
    return sys_error(win::kFailedServiceControllerConnect,
                     "The service process could not connect to the service controller.");
  service_main();
  return Ok{};
}

Outcome<std::unique_ptr<ServiceStatusHandle>> SimServiceManager::register_control_handler(
    std::string_view name,
    ServiceControlHandler handler) {
  const auto table = read_json_file(root_ / "services.json").value_or(json::object());
  const std::string key = key_of(table, name);
  if (key.empty())
    return no_such_service();
  const auto path = control_socket(root_, key);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::remove(path, ec);
  sockaddr_un address;
  if (!fill_address(address, path))
    return sys_error(123, "The socket path is too long.");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Err<SysError>{sys_error_from_errno(errno)};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return Err<SysError>{sys_error_from_errno(err)};
  }
  return std::unique_ptr<ServiceStatusHandle>(
      std::make_unique<SimServiceStatusHandle>(root_, key, fd, std::move(handler)));
}

void broadcast_session_change(const std::filesystem::path& root, uint32_t event) {
  const auto table = read_json_file(root / "services.json").value_or(json::object());
  const auto it = table.find("services");
  if (it == table.end() || !it->is_object())
    return;
  for (const auto& [key, service] : it->items()) {
    if (!service.is_object() || status_of(service).state == win::kServiceStopped ||
        (service.value("accepts", 0u) & win::kServiceAcceptSessionChange) == 0)
      continue;
    (void)send_control(control_socket(root, key), win::kServiceControlSessionChange, event);
  }
}

}  // namespace kestrovan::platform::sim
