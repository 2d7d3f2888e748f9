#include "apps/apps_manager.h"

#include <gtest/gtest.h>

#include "apps/app_matcher.h"
#include "protocol/managed_config.h"

namespace kestrovan::apps {
namespace {

using protocol::AppInfo;
using state::AppSpec;
using namespace std::chrono_literals;

AppSpec spec(std::string name,
             std::string command,
             std::optional<std::string> match_exe = std::nullopt,
             std::optional<std::string> match_title = std::nullopt) {
  AppSpec s;
  s.name = std::move(name);
  s.command = std::move(command);
  s.match_exe = std::move(match_exe);
  s.match_title = std::move(match_title);
  return s;
}

AppInfo window(uint64_t id, std::string title, std::string exe) {
  AppInfo w;
  w.id = id;
  w.title = std::move(title);
  w.exe = std::move(exe);
  return w;
}

// A manager over fake system operations: programs named in `console` are console programs,
// "ps.exe" counts as PowerShell given something to run, windows in `consoles` are console hosts.
struct Fixture {
  std::set<std::string> console;
  std::set<WindowId> consoles;
  std::chrono::steady_clock::time_point now{};
  int subsystem_reads = 0;

  AppsManagerOps ops() {
    AppsManagerOps o;
    o.program_path = [](std::string_view command) { return std::optional<std::string>(command); };
    o.pe_subsystem = [this](std::string_view path) -> std::optional<uint16_t> {
      ++subsystem_reads;
      if (path == "missing.exe")
        return std::nullopt;
      return console.count(std::string(path)) ? 3 : 2;
    };
    o.recognise_powershell = [](std::string_view path, std::span<const std::string>) {
      return path == "ps.exe";
    };
    o.is_live_console_window = [this](WindowId w) { return consoles.count(w) > 0; };
    o.now = [this] { return now; };
    return o;
  }
  std::unique_ptr<AppsManager> make(std::vector<AppSpec> list) {
    state::AppsSettings settings;
    settings.list = std::move(list);
    return std::make_unique<AppsManager>(std::move(settings), ops());
  }
};

TEST(AppIds, FoldCaseAndSetBit62) {
  EXPECT_EQ(app_id("Paint"), 0x546d3ba739412853ULL);
  EXPECT_EQ(app_id("PAINT"), 0x546d3ba739412853ULL);
  EXPECT_EQ(app_id(""), 0x4bf29ce484222325ULL);
  // Full Unicode lower-casing, not ASCII only.
  EXPECT_EQ(app_id("ÉDITEUR"), app_id("éditeur"));
  EXPECT_TRUE(is_app_id(app_id("x")));
  EXPECT_FALSE(is_app_id(0x1234));
}

TEST(AppKey, CutsQuotesSpacesAndCase) {
  EXPECT_EQ(app_key(R"(C:\Program Files\Foo\Foo.EXE)"), "foo.exe");
  EXPECT_EQ(app_key(" \"C:/x/Bar.exe\" "), "bar.exe");
  EXPECT_EQ(app_key("C:\\dir\\"), "");
}

TEST(AppMatcher, TitleExeAndStoreRules) {
  struct Case {
    AppSpec app;
    AppInfo win;
    bool matches;
  };
  const Case cases[] = {
      {spec("a", R"(C:\x\notepad.exe)"), window(1, "t", "NOTEPAD.EXE"), true},
      {spec("a", R"(C:\x\notepad.exe)"), window(1, "t", "other.exe"), false},
      {spec("a", "x.exe", std::nullopt, "Report"), window(1, "My REPORT.doc", "any.exe"), true},
      {spec("a", "x.exe", "word.exe", "Report"), window(1, "my report", "other.exe"), false},
      {spec("a", "x.exe", "word.exe", "Report"), window(1, "nothing", "word.exe"), false},
      {spec("a", "calc.exe"), window(1, "Calculator", "CalculatorApp.exe"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_spec_matches_window(c.app, c.win), c.matches) << c.win.title << c.win.exe;

  AppSpec store = spec("store", R"(C:\Windows\explorer.exe)");
  store.args = {"shell:AppsFolder\\Microsoft.App_8wekyb3d8bbwe!App"};
  EXPECT_FALSE(app_spec_matches_window(store, window(1, "t", "explorer.exe")));
}

TEST(AppMatcher, TitledAppWinsOverEarlierUntitled) {
  const std::vector<AppSpec> apps = {spec("plain", "word.exe"),
                                     spec("titled", "word.exe", "word.exe", "report")};
  EXPECT_EQ(best_app_for_window(apps, window(1, "Report 1", "word.exe")), 1u);
  EXPECT_EQ(best_app_for_window(apps, window(1, "Letter", "word.exe")), 0u);
  EXPECT_EQ(best_app_for_window(apps, window(1, "Letter", "excel.exe")), std::nullopt);
  EXPECT_TRUE(titled_app_takes_window(apps, apps[0], window(1, "Report", "word.exe")));
  EXPECT_FALSE(titled_app_takes_window(apps, apps[1], window(1, "Report", "word.exe")));
}

protocol::RegisteredApp registered(int64_t id, std::string name, std::string command) {
  protocol::RegisteredApp app;
  app.id = id;
  app.name = std::move(name);
  app.command = std::move(command);
  return app;
}

TEST(AppsManager, ManagedConfigChangeTable) {
  protocol::ManagedConfig hidden;  // open_windows false: only the registered apps are offered
  hidden.apps = {registered(7, "Paint", "mspaint.exe")};
  protocol::ManagedConfig other_clipboard = hidden;
  other_clipboard.policy.clipboard = false;
  protocol::ManagedConfig other_grace = hidden;
  other_grace.policy.close_grace_secs = 9;
  protocol::ManagedConfig windows_no_apps;
  windows_no_apps.open_windows = true;
  protocol::ManagedConfig windows_and_apps = hidden;
  windows_and_apps.open_windows = true;

  struct Step {
    const protocol::ManagedConfig* config;
    bool changed;
  };
  const std::vector<Step> steps = {
      {&windows_no_apps, false},  // nothing was hidden before
      {&hidden, true},            // first registered list
      {&hidden, false},           // the same again
      {&other_clipboard, true},   // only the clipboard policy differs
      {&other_clipboard, false},  //
      {&other_grace, true},       // the grace (and the clipboard back)
      {&windows_no_apps, true},   // unlabelled windows were hidden before
      {&windows_no_apps, false},  //
      {&windows_and_apps, true},  // apps listed with the windows: true every time
      {&windows_and_apps, true},  //
  };
  Fixture f;
  auto manager = f.make({spec("Local", "local.exe")});
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(manager->apply_apps_settings(*steps[i].config), steps[i].changed) << "step " << i;
}

TEST(AppsManager, ManagedSettingsReplaceAndRestore) {
  Fixture f;
  state::AppsSettings local;
  local.launch_timeout_secs = 33;
  local.list = {spec("Local", "local.exe")};
  AppsManager manager(local, f.ops());
  protocol::ManagedConfig config;
  config.apps = {registered(-5, "Paint", "mspaint.exe")};
  config.apps[0].launch_timeout_secs = 12;
  config.policy.close_grace_secs = 8;
  config.policy.close_on_disconnect = protocol::CloseRule::Always;
  config.policy.clipboard = false;
  ASSERT_TRUE(manager.apply_apps_settings(config));

  const auto now = manager.apps_settings_snapshot();
  ASSERT_EQ(now.list.size(), 1u);
  EXPECT_EQ(now.list[0].name, "Paint");
  EXPECT_EQ(now.list[0].registered_id, static_cast<uint64_t>(-5));
  EXPECT_EQ(now.launch_timeout_secs, 33u);
  EXPECT_EQ(now.close_on_disconnect, state::CloseOnDisconnect::Always);
  EXPECT_EQ(manager.wait_duration_secs(), 8u);
  EXPECT_EQ(manager.app_launch_timeout(now.list[0].launch_timeout_secs), 12u);
  EXPECT_EQ(manager.app_launch_timeout(std::nullopt), 33u);
  EXPECT_FALSE(manager.effective_clipboard({true, 10}).enabled);
  EXPECT_EQ(manager.effective_clipboard({true, 10}).max_bytes, 10u);
  EXPECT_TRUE(manager.listed_apps_only());

  protocol::ManagedConfig windows;
  windows.open_windows = true;
  EXPECT_TRUE(manager.apply_apps_settings(windows));
  EXPECT_TRUE(manager.effective_clipboard({true, 10}).enabled);
  EXPECT_FALSE(manager.listed_apps_only());
  // The registered list stays: only the flags go back.
  EXPECT_EQ(manager.apps_settings_snapshot().list[0].name, "Paint");
}

// What stays startable after a `managed` message, read from its text as the hub sends it. An
// empty `apps` is a list like any other: the server registers no app, and unless it lists the
// open windows nothing is offered; the settings file's apps come back only with open_windows.
// `apps` has no default: a message without it is refused before it reaches the manager.
TEST(AppsManager, ManagedAppListsFromTheHubsText) {
  struct Case {
    const char* config;
    std::vector<std::string> names;  // none when the text is refused
    bool listed_only = false;
  };
  const std::vector<Case> cases = {
      {R"({"apps":[],"policy":{}})", {}, true},
      {R"({"apps":[],"policy":{},"open_windows":false,"session_stats":true})", {}, true},
      {R"({"apps":[],"policy":{},"open_windows":true})", {"Local"}, false},
      {R"({"apps":[{"id":3,"name":"Paint","command":"mspaint.exe"}],"policy":{}})",
       {"Paint"},
       true},
      {R"({"apps":[{"id":3,"name":"Paint","command":"mspaint.exe"}],"policy":{},)"
       R"("open_windows":true})",
       {"Paint"},
       false},
      {R"({"policy":{},"session_stats":true})", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Fixture f;
    auto manager = f.make({spec("Local", "local.exe")});
    const auto config = protocol::de_managed_config(c.config);
    if (std::string(c.config).find("\"apps\"") == std::string::npos) {
      ASSERT_FALSE(config.ok());
      EXPECT_NE(config.error().message.find("missing field `apps`"), std::string::npos)
          << config.error().message;
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.error().message;
    manager->apply_apps_settings(config.value());
    std::vector<std::string> names;
    for (const auto& app : manager->apps_settings_snapshot().list)
      names.push_back(app.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(manager->listed_apps_only(), c.listed_only);
  }
}

TEST(AppsManager, AppListLabelsWindowsAndAddsAppsNotRunning) {
  Fixture f;
  auto manager = f.make({spec("Editor", R"(C:\e\edit.exe)"), spec("Paint", "mspaint.exe")});
  const std::vector<AppInfo> windows = {window(0x10, "notes.txt", "edit.exe"),
                                        window(0x20, "Browser", "browser.exe")};
  const auto list = manager->apps_for_open_windows(windows);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 0x10u);
  EXPECT_EQ(list[0].title, "Editor");
  EXPECT_EQ(list[0].window_title, "notes.txt");
  EXPECT_EQ(list[0].entry, app_id("editor"));
  EXPECT_EQ(list[1], windows[1]);
  EXPECT_EQ(list[2].id, app_id("paint"));
  EXPECT_EQ(list[2].exe, "mspaint.exe");
  EXPECT_FALSE(list[2].entry);
  EXPECT_EQ(manager->last_offer(), (std::set<uint64_t>{0x10, 0x20, app_id("paint")}));

  protocol::ManagedConfig hidden;
  hidden.apps = {registered(1, "Editor", "edit.exe")};
  manager->apply_apps_settings(hidden);
  const auto only = manager->apps_for_open_windows(windows);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].registered, 1);
}

TEST(AppsManager, ConsoleProgramsAndTheirWindows) {
  Fixture f;
  f.console = {"tool.exe", "ps.exe"};
  f.consoles = {0x2};
  auto manager = f.make({spec("Tool", "tool.exe"), spec("Script", "ps.exe")});
  // A console program's console window is never labelled as it.
  const auto tool = manager->apps_for_open_windows(std::vector{window(0x1, "tool", "tool.exe")});
  EXPECT_EQ(tool[0].title, "tool");
  // A PowerShell script app: not its console window, but a normal window of its process.
  EXPECT_FALSE(manager->app_for_window(window(0x2, "console", "ps.exe")));
  EXPECT_EQ(manager->app_for_window(window(0x3, "form", "ps.exe"))->name, "Script");
  // The name the launch recorded for a window accepts it without the console test.
  manager->set_window_app_name(0x7, "Tool");
  EXPECT_EQ(manager->app_for_window(window(0x7, "tool", "tool.exe"))->name, "Tool");
  manager->move_window_app_name(0x7, 0x8);
  EXPECT_FALSE(manager->app_for_window(window(0x7, "tool", "tool.exe")));
  EXPECT_EQ(manager->app_for_window(window(0x8, "x", "other.exe"))->name, "Tool");

  // Results are cached per command; an unreadable program is not.
  const int reads = f.subsystem_reads;
  manager->is_console_program_cached(spec("Tool", "tool.exe"));
  EXPECT_EQ(f.subsystem_reads, reads);
  EXPECT_FALSE(manager->is_console_program_cached(spec("M", "missing.exe")));
  EXPECT_FALSE(manager->is_console_program_cached(spec("M", "missing.exe")));
  EXPECT_EQ(f.subsystem_reads, reads + 2);
}

TEST(AppsManager, ListedWindowsResolveFor600Seconds) {
  Fixture f;
  auto manager = f.make({spec("Editor", "edit.exe")});
  const std::vector<AppInfo> windows = {window(0x10, "notes", "edit.exe")};
  manager->apps_for_open_windows(windows);
  const uint64_t editor = app_id("Editor");
  EXPECT_EQ(manager->resolve_requested_app(0x10, {}), editor);
  EXPECT_EQ(manager->resolve_requested_app(0x10, windows), 0x10u);  // offered as is
  EXPECT_EQ(manager->resolve_requested_app(editor, {}), editor);
  EXPECT_EQ(manager->resolve_requested_app(0x99, {}), std::nullopt);

  // A later listing without the window prunes its record only once it is older than 599 s.
  f.now += 599s;
  manager->apps_for_open_windows({});
  EXPECT_EQ(manager->listed_window_app(0x10), editor);
  f.now += 1s;
  manager->apps_for_open_windows({});
  EXPECT_EQ(manager->listed_window_app(0x10), std::nullopt);

  // Not once the app is no longer configured.
  manager->apps_for_open_windows(windows);
  protocol::ManagedConfig config;
  config.apps = {registered(1, "Other", "other.exe")};
  manager->apply_apps_settings(config);
  EXPECT_EQ(manager->listed_window_app(0x10), std::nullopt);
}

TEST(AppsManager, Registrations) {
  Fixture f;
  auto manager = f.make({});
  protocol::Uuid a{}, b{};
  b.bytes[0] = 1;
  manager->register_session(a, 5);
  manager->register_session(b, 6);
  manager->register_session(a, 7);
  EXPECT_EQ(manager->map_values(), (std::vector<uint64_t>{7, 6}));
  manager->drop_registration(a);
  EXPECT_EQ(manager->map_values(), (std::vector<uint64_t>{6}));
  EXPECT_EQ(manager->next_session_number(), 1u);
}

}  // namespace
}  // namespace kestrovan::apps
