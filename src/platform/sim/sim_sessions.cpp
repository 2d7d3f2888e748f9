#include "platform/sim/sim_sessions.h"

#include "platform/sim/sim_service_manager.h"

#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sim/desktop_ops.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/faults.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

constexpr uint32_t kConsoleSession = 1;

// The desktop this process's threads start on: "Default", or the one its start named.
std::mutex g_start_desktop_mutex;
std::string g_start_desktop = "Default";  // guarded by g_start_desktop_mutex

std::string start_desktop() {
  std::lock_guard lock(g_start_desktop_mutex);
  return g_start_desktop;
}

thread_local std::string t_thread_desktop = start_desktop();
thread_local uint32_t t_execution_state = win::kEsContinuous;

class SimDesktopHandle final : public DesktopHandle {
 public:
  SimDesktopHandle(std::string name, bool name_fails)
      : name_(std::move(name)), name_fails_(name_fails) {}
  Outcome<std::u16string> name_units() override {
    if (name_fails_)
      return sys_error(6, "GetUserObjectInformationW: the handle is invalid");
    std::u16string units(name_.begin(), name_.end());  // desktop names are ASCII here
    if (units.size() < 64)
      units.push_back(u'\0');
    units.resize(std::min<size_t>(units.size(), 64));
    return units;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool name_fails_;
};

// The input desktop that follows from the session's facts.
std::string input_desktop_for(const json& s) {
  if (s.value("uac", false))
    return "Winlogon";
  if (s.value("locked", false) && s.value("cover", json()).is_null())
    return "Winlogon";
  if (s.value("screensaver", false))
    return "Screen-saver";
  return "Default";
}

void change_session(const std::filesystem::path& root, const std::function<void(json&)>& change) {
  change_json_object(root, "session.json", [&](json& s) {
    change(s);
    s["input_desktop"] = input_desktop_for(s);
  });
}

void add_phantom(const std::filesystem::path& root,
                 uint32_t pid,
                 const std::string& exe,
                 const std::string& path = {}) {
  change_json_object(root, "processes.json", [&](json& p) {
    auto& phantoms = p["phantoms"];
    if (!phantoms.is_array())
      phantoms = json::array();
    for (const auto& one : phantoms)
      if (one.value("pid", 0u) == pid)
        return;
    json one = {{"pid", pid}, {"exe", exe}, {"parent", 0}, {"session", kConsoleSession}};
    if (!path.empty())
      one["path"] = path;
    phantoms.push_back(std::move(one));
  });
}

void remove_phantom(const std::filesystem::path& root, uint32_t pid) {
  change_json_object(root, "processes.json", [&](json& p) {
    auto& phantoms = p["phantoms"];
    if (!phantoms.is_array())
      return;
    for (auto it = phantoms.begin(); it != phantoms.end();)
      it = it->value("pid", 0u) == pid ? phantoms.erase(it) : it + 1;
  });
}

std::optional<WindowId> cover_window(const std::filesystem::path& root) {
  const auto s = read_json_file(root / "session.json").value_or(json::object());
  const auto it = s.find("cover");
  if (it == s.end() || !it->is_string())
    return std::nullopt;
  return std::stoull(it->get<std::string>(), nullptr, 16);
}

}  // namespace

bool self_is_local_system() {
  if (!platform::installed())
    return false;
  const auto facts = platform::tokens().self_facts();
  return facts && facts->local_system;
}

void set_process_start_desktop(std::string_view station_and_desktop) {
  // "winsta0\\winlogon": the desktop's part, in the machine's spelling of its known names.
  std::string_view name = station_and_desktop.substr(station_and_desktop.find('\\') + 1);
  std::string desktop(name);
  for (const char* known : {"Default", "Winlogon", "Screen-saver"})
    if (ascii_iequal(name, known))
      desktop = known;
  std::lock_guard lock(g_start_desktop_mutex);
  g_start_desktop = desktop;
}

std::string current_thread_desktop() {
  return t_thread_desktop;
}

std::string session_input_desktop(CachedJsonFile& session) {
  const auto facts = session.get();
  const auto it = facts.find("input_desktop");
  return it != facts.end() && it->is_string() ? it->get<std::string>() : "Default";
}

SimSessions::SimSessions(std::filesystem::path root)
    : root_(std::move(root)),
      session_(root_ / "session.json"),
      processes_(root_ / "processes.json") {}

uint32_t SimSessions::console_session() {
  return session_.get().value("console_session", kConsoleSession);
}

Outcome<uint32_t> SimSessions::session_of(uint32_t pid) {
  const auto processes = processes_.get();
  if (const auto it = processes.find("phantoms"); it != processes.end() && it->is_array())
    for (const auto& p : *it)
      if (p.value("pid", 0u) == pid)
        return p.value("session", kConsoleSession);
  auto facts = platform::tokens().facts(pid);
  if (!facts)
    return sys_error(win::kInvalidParameter, "ProcessIdToSessionId: no such process");
  return facts->session;
}

Outcome<bool> SimSessions::lock_state(uint32_t session) {
  auto info = session_info_ex(session);
  if (!info)
    return Err{info.error()};
  if (info->buffer_bytes < kSessionInfoExBytes || info->level != 1 ||
      info->session_flags > kSessionStateUnlock)
    return sys_error(win::kInvalidData, "WTSQuerySessionInformationW: no lock state");
  return info->session_flags == kSessionStateLock;
}

Outcome<SessionInfoEx> SimSessions::session_info_ex(uint32_t session) {
  std::optional<SimFault> shaped;
  if (auto fault = take_fault(root_, "sessions.info", {{"session", std::to_string(session)}})) {
    const auto& f = fault->fields;
    if (!f.contains("bytes") && !f.contains("level") && !f.contains("flags"))
      return sys_error(fault->error.value_or(win::kInvalidParameter),
                       "WTSQuerySessionInformationW failed");
    shaped = std::move(fault);
  }
  if (session != console_session())
    return sys_error(7022, "WTSQuerySessionInformationW: no such session");
  const bool locked = session_.get().value("locked", false);
  SessionInfoEx info{kSessionInfoExBytes, 1, locked ? kSessionStateLock : kSessionStateUnlock};
  if (shaped) {
    const auto& f = shaped->fields;
    info.buffer_bytes = f.value("bytes", info.buffer_bytes);
    info.level = f.value("level", info.level);
    info.session_flags = f.value("flags", info.session_flags);
  }
  return info;
}

Outcome<std::unique_ptr<DesktopHandle>> SimSessions::open_input_desktop(uint32_t access) {
  (void)access;
  bool name_fails = false;
  if (auto fault = take_fault(root_, "sessions.input_desktop")) {
    if (fault->fields.value("name_error", false))
      name_fails = true;
    else
      return sys_error(fault->error.value_or(win::kAccessDenied), "OpenInputDesktop failed");
  }
  const std::string name = session_input_desktop(session_);
  if (name == "Winlogon" && !self_is_local_system())
    return sys_error(win::kAccessDenied, "OpenInputDesktop: access is denied");
  return std::unique_ptr<DesktopHandle>(std::make_unique<SimDesktopHandle>(name, name_fails));
}

std::string SimSessions::thread_desktop() {
  return t_thread_desktop;
}

Outcome<void> SimSessions::set_thread_desktop(DesktopHandle& desktop) {
  t_thread_desktop = static_cast<SimDesktopHandle&>(desktop).name();
  return {};
}

uint32_t SimSessions::set_execution_state(uint32_t flags) {
  if (take_fault(root_, "sessions.execution_state"))
    return 0;
  const uint32_t previous = t_execution_state;
  if ((flags & win::kEsContinuous) == 0)
    return previous;
  t_execution_state = flags;
  const std::string pid = std::to_string(platform::processes().self());
  change_json_object(root_, "session.json", [&](json& s) {
    auto& states = s["execution_states"];
    if (!states.is_object())
      states = json::object();
    states[pid] = flags;
  });
  return previous;
}

std::optional<uint32_t> recorded_execution_state(const std::filesystem::path& root, uint32_t pid) {
  const auto s = read_json_file(root / "session.json").value_or(json::object());
  const auto states = s.find("execution_states");
  if (states == s.end() || !states->is_object())
    return std::nullopt;
  const auto it = states->find(std::to_string(pid));
  if (it == states->end() || !it->is_number_unsigned())
    return std::nullopt;
  return it->get<uint32_t>();
}

Outcome<void> lock_session(const std::filesystem::path& root, bool cover) {
  std::optional<WindowId> window;
  if (cover && !cover_window(root)) {
    add_phantom(root, kLockAppPid, "LockApp.exe", kLockAppImage);
    DesktopStore store(root);
    const auto monitors = store.monitors();
    const auto* primary = monitors->primary();
    const Rect area = primary ? primary->monitor.rect : Rect{0, 0, 1920, 1080};
    auto opened = open_window(store,
                              {{"pid", kLockAppPid},
                               {"class", "Windows.UI.Core.CoreWindow"},
                               {"title", "Windows Default Lock Screen"},
                               {"frame", {area.left, area.top, area.right, area.bottom}},
                               {"border", {0, 0, 0, 0}},
                               {"style", 0x96000000u},
                               {"topmost", true},
                               {"content", {{"kind", "solid"}, {"rgb", "1f3a5c"}}}},
                              kLockAppPid);
    if (!opened)
      return Err{opened.error()};
    if (auto front = front_window(store, *opened); !front)
      return front;
    window = *opened;
  }
  change_session(root, [&](json& s) {
    s["locked"] = true;
    if (window)
      s["cover"] = fmt::format("0x{:x}", *window);
    else if (!cover)
      s["cover"] = nullptr;
  });
  broadcast_session_change(root, win::kWtsSessionLock);
  return {};
}

namespace {

void remove_cover(const std::filesystem::path& root) {
  if (const auto window = cover_window(root)) {
    DesktopStore store(root);
    (void)close_window(store, *window);
    remove_phantom(root, kLockAppPid);
  }
}

}  // namespace

Outcome<void> lift_lock_cover(const std::filesystem::path& root) {
  const auto s = read_json_file(root / "session.json").value_or(json::object());
  if (!s.value("locked", false) || !cover_window(root))
    return {};
  remove_cover(root);
  change_session(root, [](json& state) { state["cover"] = nullptr; });
  return {};
}

Outcome<void> unlock_session(const std::filesystem::path& root) {
  remove_cover(root);
  remove_phantom(root, kConsentPid);
  change_session(root, [](json& s) {
    s["locked"] = false;
    s["cover"] = nullptr;
    s["uac"] = false;
  });
  broadcast_session_change(root, win::kWtsSessionUnlock);
  return {};
}

Outcome<void> set_uac(const std::filesystem::path& root, bool on) {
  if (on)
    add_phantom(root, kConsentPid, "consent.exe");
  else
    remove_phantom(root, kConsentPid);
  change_session(root, [&](json& s) { s["uac"] = on; });
  return {};
}

Outcome<void> set_screensaver(const std::filesystem::path& root, bool on) {
  change_session(root, [&](json& s) { s["screensaver"] = on; });
  return {};
}

}  // namespace kestrovan::platform::sim
