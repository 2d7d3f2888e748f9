#include "state/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "platform/files.h"
#include "platform/services.h"
#include "state/settings_file.h"
#include "state/toml_reader.h"

namespace kestrovan::state {
namespace {

// Maps `text`; on failure gives the rendered error with the text attached.
Result<Settings, std::string> map(std::string_view text) {
  auto tree = toml::parse(text);
  if (!tree.ok())
    return Err<std::string>{tree.error().render()};
  auto settings = de_settings_toml(tree.value());
  if (!settings.ok()) {
    toml::Error e = settings.error();
    e.text = std::string(text);
    return Err<std::string>{e.render()};
  }
  return settings.value();
}

// The last line of a rendered error: the message.
std::string message_of(const std::string& rendered) {
  return rendered.substr(rendered.rfind('\n') + 1);
}

TEST(SettingsMapping, EmptyAndCommentOnlyFilesGiveEveryDefault) {
  for (std::string_view text : {"", "# only a comment\n\n   # another\n"}) {
    auto s = map(text);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s.value(), Settings{});
  }
  Settings d;
  EXPECT_EQ(d.apps.close_on_disconnect, CloseOnDisconnect::Launched);
  EXPECT_EQ(d.apps.close_grace_secs, 5u);
  EXPECT_EQ(d.apps.reconnect_wait_secs, 120u);
  EXPECT_EQ(d.apps.launch_timeout_secs, 60u);
  EXPECT_TRUE(d.clipboard.enabled);
  EXPECT_EQ(d.clipboard.max_bytes, 1048576u);
}

TEST(SettingsMapping, ExampleTemplateReadsBackToTheDefaults) {
  auto s = map(example_settings_text());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.value(), Settings{});

  // Its commented-out example apps, once uncommented, are a valid list.
  std::string text = example_settings_text(), uncommented, line;
  std::istringstream lines(text);
  bool in_example = false;
  while (std::getline(lines, line)) {
    if (line == "# [[apps.list]]")
      in_example = true;
    if (line.empty())
      in_example = false;
    uncommented += (in_example && line.starts_with("# ") ? line.substr(2) : line) + "\n";
  }
  auto apps = map(uncommented);
  ASSERT_TRUE(apps.ok()) << apps.error();
  ASSERT_EQ(apps.value().apps.list.size(), 5u);
  EXPECT_EQ(check_settings(apps.value()), "");
  EXPECT_EQ(apps.value().apps.list[0].command, "C:\\Windows\\System32\\notepad.exe");
  EXPECT_EQ(apps.value().apps.list[3].launch_timeout_secs, std::optional<uint64_t>(600));
  EXPECT_EQ(apps.value().apps.list[4].resize, ResizeRule::Never);
  EXPECT_TRUE(text.starts_with("# Kestrovan streamer settings (streamer.toml)\n"));
}

TEST(SettingsMapping, ReadsEveryKeyInEveryForm) {
  auto s = map(R"(
apps.close_on_disconnect = { always = {} }
apps.close_grace_secs = 0
apps.reconnect_wait_secs = 0x10
[clipboard]
enabled = false
max_bytes = 18446744073709551615
[[apps.list]]
name = 'Notepad'
command = """C:\\notepad.exe"""
args = ["a", 'b']
working_dir = ""
launch_timeout_secs = 7
resize = { never = [] }
[[apps.list]]
name = "Game"
command = "game.exe"
match_exe = "game.exe"
match_title = "Game Window"
)");
  ASSERT_TRUE(s.ok()) << s.error();
  const Settings& v = s.value();
  EXPECT_EQ(v.apps.close_on_disconnect, CloseOnDisconnect::Always);
  EXPECT_EQ(v.apps.close_grace_secs, 0u);
  EXPECT_EQ(v.apps.reconnect_wait_secs, 16u);
  EXPECT_EQ(v.apps.launch_timeout_secs, 60u);
  EXPECT_FALSE(v.clipboard.enabled);
  EXPECT_EQ(v.clipboard.max_bytes, 18446744073709551615u);
  ASSERT_EQ(v.apps.list.size(), 2u);
  EXPECT_EQ(v.apps.list[0].command, "C:\\notepad.exe");
  EXPECT_EQ(v.apps.list[0].args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(v.apps.list[0].working_dir, std::optional<std::string>(""));
  EXPECT_EQ(v.apps.list[0].launch_timeout_secs, std::optional<uint64_t>(7));
  EXPECT_EQ(v.apps.list[0].resize, ResizeRule::Never);
  EXPECT_FALSE(v.apps.list[0].match_exe);
  EXPECT_EQ(v.apps.list[1].match_title, std::optional<std::string>("Game Window"));
  EXPECT_FALSE(v.apps.list[1].launch_timeout_secs);
  EXPECT_FALSE(v.apps.list[1].registered_id);
}

TEST(SettingsMapping, PositionalRecordsFillKeysInDeclarationOrder) {
  auto s = map("apps = [\"always\"]\nclipboard = [false, 10, 20]\n");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s.value().apps.close_on_disconnect, CloseOnDisconnect::Always);
  EXPECT_EQ(s.value().apps.close_grace_secs, 5u);
  EXPECT_FALSE(s.value().clipboard.enabled);
  EXPECT_EQ(s.value().clipboard.max_bytes, 10u);
  auto empty_list = map("[apps]\nlist = []\n");
  ASSERT_TRUE(empty_list.ok());
  EXPECT_TRUE(empty_list.value().apps.list.empty());
}

struct MappingCase {
  const char* text;
  const char* message;
};

TEST(SettingsMapping, RefusalsNameTheFault) {
  const MappingCase cases[] = {
      {"[apps]\nclose_grace_secs = -1", "invalid value: integer `-1`, expected u64"},
      {"[apps]\nclose_grace_secs = 18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected u64"},
      {"[apps]\nclose_grace_secs = 340282366920938463463374607431768211455",
       "invalid type: integer `340282366920938463463374607431768211455` as u128, expected u64"},
      {"[apps]\nclose_grace_secs = 340282366920938463463374607431768211456",
       "integer number overflowed"},
      {"[apps]\nclose_grace_secs = \"5\"", "invalid type: string \"5\", expected u64"},
      {"[apps]\nclose_grace_secs = 5.0", "invalid type: floating point `5.0`, expected u64"},
      {"[apps]\nclose_grace_secs = 1e400", "floating-point number overflowed"},
      {"[apps]\nclose_grace_secs = 1e20",
       "invalid type: floating point `100000000000000000000.0`, expected u64"},
      {"[clipboard]\nmax_bytes = -1", "invalid value: integer `-1`, expected usize"},
      {"[general]\n", "unknown field `general`, expected `apps` or `clipboard`"},
      {"[clipboard]\nsize = 1", "unknown field `size`, expected `enabled` or `max_bytes`"},
      {"[apps]\nreconnect_wait = 1",
       "unknown field `reconnect_wait`, expected one of `close_on_disconnect`, `close_grace_secs`, "
       "`reconnect_wait_secs`, `launch_timeout_secs`, `list`"},
      {"[[apps.list]]\nname = \"a\"\nnam = 1",
       "unknown field `nam`, expected one of `name`, `command`, `args`, `working_dir`, "
       "`match_exe`, "
       "`match_title`, `launch_timeout_secs`, `resize`"},
      {"[apps]\nClose_on_disconnect = \"never\"",
       "unknown field `Close_on_disconnect`, expected one of "
       "`close_on_disconnect`, `close_grace_secs`, `reconnect_wait_secs`, `launch_timeout_secs`, "
       "`list`"},
      {"[apps]\nclose_on_disconnect = \"Launched\"",
       "unknown variant `Launched`, expected one of `never`, `launched`, `always`"},
      {"[[apps.list]]\nresize = \"Never\"", "unknown variant `Never`, expected `auto` or `never`"},
      {"[apps]\nclose_on_disconnect = { always = 1 }", "expected table, found integer"},
      {"[apps]\nclose_on_disconnect = { always = [1] }", "expected empty array"},
      {"[apps]\nclose_on_disconnect = { always = { a = 1 } }", "expected empty table"},
      {"[apps]\nclose_on_disconnect = {}", "wanted exactly 1 element, found 0 elements"},
      {"[apps]\nclose_on_disconnect = { always = {}, never = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"[apps]\nclose_on_disconnect = 2", "wanted string or table"},
      {"[[apps.list]]\nargs = \"x\"", "invalid type: string \"x\", expected a sequence"},
      {"[[apps.list]]\nargs = [\"x\", 1]", "invalid type: integer `1`, expected a string"},
      {"[apps.list]\nname = \"x\"", "invalid type: map, expected a sequence"},
      {"[apps]\nlist = [{ name = \"a\" }, \"b\\n\"]",
       "invalid type: string \"b\\n\", expected struct AppSpec"},
      {"apps = 5", "invalid type: integer `5`, expected struct AppsSettings"},
      {"apps = 1979-05-27",
       "unknown field `$__toml_private_datetime`, expected one of `close_on_disconnect`, "
       "`close_grace_secs`, "
       "`reconnect_wait_secs`, `launch_timeout_secs`, `list`"},
      {"[clipboard]\nenabled = 1", "invalid type: integer `1`, expected a boolean"},
      {"[clipboard]\nenabled = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"[apps]\nlist = 1\nclose_grace_secs = -1", "invalid value: integer `-1`, expected u64"},
  };
  for (const MappingCase& c : cases) {
    auto s = map(c.text);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(message_of(s.error()), c.message) << c.text;
  }
}

TEST(SettingsMapping, ErrorsPointAtTheValueOrKeyWithTheirKeyPath) {
  auto tree = toml::parse("[apps]\nclose_grace_secs = -1\n");
  ASSERT_TRUE(tree.ok());
  auto s = de_settings_toml(tree.value());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().keys, (std::vector<std::string>{"apps", "close_grace_secs"}));
  toml::Error e = s.error();
  e.text = "[apps]\nclose_grace_secs = -1\n";
  EXPECT_EQ(e.render(),
            "TOML parse error at line 2, column 20\n"
            "  |\n"
            "2 | close_grace_secs = -1\n"
            "  |                    ^^\n"
            "invalid value: integer `-1`, expected u64");
  e.text.reset();
  EXPECT_EQ(e.render(), "invalid value: integer `-1`, expected u64\nin `apps.close_grace_secs`");

  auto list = map("[apps]\nlist = [{ name = \"a\" }, \"é\"]\n");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(),
            "TOML parse error at line 2, column 25\n"
            "  |\n"
            "2 | list = [{ name = \"a\" }, \"é\"]\n"
            "  |                         ^^^\n"
            "invalid type: string \"é\", expected struct AppSpec");

  auto key = map("\n\n\n\n\n\n\n\n\n[general]\n");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(),
            "TOML parse error at line 10, column 2\n"
            "   |\n"
            "10 | [general]\n"
            "   |  ^^^^^^^\n"
            "unknown field `general`, expected `apps` or `clipboard`");
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() /
        ("kestrovan-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto s = std::make_unique<platform::Services>();
    s->clock = std::make_unique<platform::RealClock>();
    s->files = platform::make_linux_files({});
    scope_.emplace(std::move(s));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(std::string_view text) {
    auto path = dir_ / "streamer.toml";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string load_error(std::string_view text) {
    try {
      load_settings_file(write(text));
    } catch (const Error& e) {
      return e.joined();
    }
    return "(loaded)";
  }

  std::filesystem::path dir_;
  std::optional<platform::ScopedServices> scope_;
};

TEST_F(SettingsFile, MissingFileGivesDefaults) {
  EXPECT_EQ(load_settings_file(dir_ / "absent.toml"), Settings{});
  EXPECT_EQ(load_settings_file(dir_ / "no-folder" / "streamer.toml"), Settings{});
}

TEST_F(SettingsFile, ReadAndParseFailuresCarryThePath) {
  std::string p = (dir_ / "streamer.toml").string();
  EXPECT_EQ(load_error("a = \"\xff\""), "reading " + p + ": stream did not contain valid UTF-8");
  std::string syntax = load_error("[apps]\n[apps]\n");
  EXPECT_TRUE(syntax.starts_with("parsing " + p + ": TOML parse error at line 2, column 2\n"))
      << syntax;
  EXPECT_EQ(load_error("[apps]\nclose_grace_secs = -1"),
            "parsing " + p +
                ": TOML parse error at line 2, column 20\n  |\n2 | close_grace_secs = -1\n  |      "
                "              ^^\n"
                "invalid value: integer `-1`, expected u64");
  std::filesystem::create_directories(dir_ / "folder.toml");
  try {
    load_settings_file(dir_ / "folder.toml");
    ADD_FAILURE() << "a folder loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "reading " + (dir_ / "folder.toml").string());
  }
}

TEST_F(SettingsFile, ChecksRunInOrderAndStopAtTheFirst) {
  const MappingCase cases[] = {
      {"[[apps.list]]\nname = \" \\t\\u3000\"\n", "[[apps.list]] needs a name"},
      {"[[apps.list]]\nname = \"Notepad\"\n", "app \"Notepad\" needs a command"},
      {"[[apps.list]]\nname = \"a\\u0085\\u001bb\"\n", "app \"a\\u{85}\\u{1b}b\" needs a command"},
      {"[[apps.list]]\nname = \"Notepad\"\ncommand = \"  \"\n", "app \"Notepad\" needs a command"},
      {"[[apps.list]]\nname = \"Notepad\"\ncommand = \"n\"\n[[apps.list]]\nname = "
       "\"NOTEPAD\"\ncommand = \"n\"\n",
       "two apps are both named \"NOTEPAD\""},
      {"[[apps.list]]\nname = \"ΣΑΣ\"\ncommand = \"n\"\n[[apps.list]]\nname = \"σας\"\ncommand = "
       "\"n\"\n",
       "two apps are both named \"σας\""},
      {"[[apps.list]]\nname = \"Say \\\"hi\\\"\"\ncommand = \"n\"\nlaunch_timeout_secs = 0\n",
       "app \"Say \\\"hi\\\"\": launch_timeout_secs must be at least 1"},
      {"[apps]\nlaunch_timeout_secs = 0\n[[apps.list]]\nname = \"a\"\n",
       "app \"a\" needs a command"},
      {"[apps]\nlaunch_timeout_secs = 0\n", "apps.launch_timeout_secs must be at least 1"},
  };
  for (const MappingCase& c : cases)
    EXPECT_EQ(load_error(c.text), c.message) << c.text;

  Settings ok =
      load_settings_file(write("[[apps.list]]\nname = \"Notepad\"\ncommand = "
                               "\"n\"\n[[apps.list]]\nname = \" Notepad\"\ncommand = \"n\"\n"
                               "[clipboard]\nmax_bytes = 0\n"));
  EXPECT_EQ(ok.apps.list.size(), 2u);
  EXPECT_EQ(ok.clipboard.max_bytes, 0u);
}

}  // namespace
}  // namespace kestrovan::state
