#include "apps/app_icons.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "apps/program_paths.h"
#include "base/error.h"
#include "platform/registry.h"
#include "platform/sim/png.h"
#include "platform/sim/testing/test_programs.h"
#include "platform/sim/testing/testing.h"
#include "state/path_text_helpers.h"

namespace kestrovan::apps {
namespace {

namespace fs = std::filesystem;
using platform::sim::TestMachine;

constexpr char kAppPaths[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

fs::path touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "MZ";
  return path;
}

RgbaImage solid(uint32_t side, uint8_t r) {
  RgbaImage picture{side, side, {}};
  for (uint32_t i = 0; i < side * side; ++i)
    picture.rgba.insert(picture.rgba.end(), {r, 2, 3, 255});
  return picture;
}

TEST(AppIcons, PercentVariablesExpandFromTheMachine) {
  TestMachine m;
  const std::string windows = (m.root() / "drive_c" / "Windows").string();
  EXPECT_EQ(state::expand_percent_vars("%SystemRoot%\\notepad.exe"), windows + "\\notepad.exe");
  EXPECT_EQ(state::expand_percent_vars("%KESTROVAN_NO_SUCH_VAR%\\x"), "%KESTROVAN_NO_SUCH_VAR%\\x");
  EXPECT_EQ(state::expand_percent_vars("50%"), "50%");
}

TEST(AppIcons, ProgramsResolveByPathSearchAndAppPaths) {
  TestMachine m;
  const fs::path tool = touch(m.root() / "drive_c/Tools/tool.exe");
  touch(m.root() / "drive_c/Windows/System32/notepad.exe");
  const fs::path alias =
      m.root() / "drive_c/Users/kv-user/AppData/Local/Microsoft/WindowsApps/x.exe";
  fs::create_directories(alias.parent_path());
  fs::create_symlink(m.root() / "nowhere" / "x.exe", alias);  // the entry exists, not its target
  m.set_registry_value(platform::RegHive::CurrentUser, std::string(kAppPaths) + "Tool.exe", "",
                       platform::reg_string("  \"" + (m.root() / "missing.exe").string() + "\" "));
  m.set_registry_value(platform::RegHive::LocalMachine, std::string(kAppPaths) + "Tool.exe", "",
                       platform::reg_string("\"" + tool.string() + "\""));
  m.set_registry_value(platform::RegHive::LocalMachine, std::string(kAppPaths) + "dotted.v2", "",
                       platform::reg_string(tool.string()));

  struct Case {
    std::string text;
    std::optional<fs::path> path;
  };
  const Case cases[] = {
      {tool.string(), tool},
      {alias.string(), alias},
      {(m.root() / "drive_c/none.exe").string(), std::nullopt},
      {"notepad", fs::path("C:\\Windows\\System32\\notepad.exe")},  // found, in Windows' form
      // HKCU names a missing file: HKLM's registration is used, with or without ".exe".
      {"tool", tool},
      {"Tool.exe", tool},
      {"dotted.v2", tool},
      {"sub\\tool", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_program_path(c.text), c.path) << c.text;
}

TEST(AppIcons, StoreActivationCommands) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> aumid;
  };
  const Case cases[] = {
      {"explorer.exe", {"shell:AppsFolder\\Pkg_x!App"}, "Pkg_x!App"},
      {"C:\\Windows\\EXPLORER.EXE", {"SHELL:APPSFOLDER\\Pkg_x!App"}, "Pkg_x!App"},
      {"explorer.exe", {"shell:appsfolder\\"}, std::nullopt},
      {"explorer.exe", {"shell:AppsFolder\\A!B", "more"}, std::nullopt},
      {"explorer.exe", {}, std::nullopt},
      {"notepad.exe", {"shell:AppsFolder\\A!B"}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(apps_folder_aumid(c.command, c.args), c.aumid) << c.command;
}

TEST(AppIcons, PngsAreSmallRgbaPicturesOrNothing) {
  auto png = rgba_to_png(solid(64, 200));
  ASSERT_TRUE(png);
  auto back = platform::sim::decode_png(std::as_bytes(std::span(*png)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, solid(64, 200));
  // Colour type 6 (RGBA), 8 bits, and IHDR, IDAT, IEND only.
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], 6);
  EXPECT_EQ(std::string(png->end() - 8, png->end() - 4), "IEND");
  EXPECT_TRUE(rgba_to_png(solid(256, 1)));
  EXPECT_FALSE(rgba_to_png(solid(257, 1)));
  EXPECT_FALSE(rgba_to_png(RgbaImage{2, 2, {1, 2, 3}}));
  // Noise does not compress: 256 × 256 of it is well over 65,536 bytes of PNG.
  RgbaImage noise{256, 256, std::vector<uint8_t>(256 * 256 * 4)};
  std::mt19937 random(7);
  for (auto& byte : noise.rgba)
    byte = static_cast<uint8_t>(random());
  EXPECT_FALSE(rgba_to_png(noise));
}

TEST(AppIcons, UploadsWhenTheHubLacksTheIconOrHoldsAnother) {
  const AppIconPng icon{7, {1, 2, 3}};
  const std::string hash = state::sha256_hex(std::as_bytes(std::span(icon.png)));
  std::string upper = hash;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto app = [](int64_t id, std::optional<std::string> sha) {
    protocol::RegisteredApp a;
    a.id = id;
    a.icon_sha256 = std::move(sha);
    return a;
  };
  EXPECT_TRUE(app_icon_needs_upload(std::vector{app(8, hash)}, icon));
  EXPECT_TRUE(app_icon_needs_upload(std::vector{app(7, std::nullopt)}, icon));
  EXPECT_TRUE(app_icon_needs_upload(std::vector{app(7, upper)}, icon));  // compared exactly
  EXPECT_FALSE(app_icon_needs_upload(std::vector{app(8, std::nullopt), app(7, hash)}, icon));
}

class ProgramIcons : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::sim::windows_toolchain_present())
      GTEST_SKIP() << platform::sim::kWindowsToolchainMissing;
    b_.emplace(m_.root() / "build");
    program_ = b_->build("app.exe");
    ASSERT_FALSE(program_.empty());
  }
  TestMachine m_;
  std::optional<platform::sim::ProgramBuilder> b_;
  fs::path program_;
};

TEST_F(ProgramIcons, TheIconChainOfACommand) {
  auto own = extract_app_icon(program_.string());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->width, 64u);
  const auto pixel = platform::sim::test_icon_pixel(30, 40);
  EXPECT_TRUE(std::equal(pixel.begin(), pixel.end(), &own->rgba[(40 * 64 + 30) * 4]));

  // "shell:appsfolder\" alone is no AUMID: it is resolved as a program, and is none.
  EXPECT_FALSE(extract_app_icon("shell:appsfolder\\"));
  EXPECT_FALSE(extract_app_icon("SHELL:AppsFolder\\Missing!App"));

  // calc.exe: its own icon, and the Calculator app's once the Store app is there.
  const fs::path calc = m_.drive_folder("Windows/System32") / "calc.exe";
  fs::copy_file(program_, calc);
  EXPECT_EQ(extract_app_icon("calc.exe"), own);
  const fs::path calc_png = b_->folder() / "calc.png";
  ASSERT_TRUE(platform::sim::write_png(calc_png, solid(32, 9)));
  m_.add_store_app({{"aumid", std::string(kCalculatorAumid)},
                    {"name", "Calculator"},
                    {"icon", calc_png.string()}});
  EXPECT_EQ(extract_app_icon("calc.exe"), solid(64, 9));
  EXPECT_EQ(extract_app_icon("shell:AppsFolder\\" + std::string(kCalculatorAumid)), solid(64, 9));

  // An app execution alias: the icon of the program it starts.
  const fs::path alias =
      m_.drive_folder("Users/kv-user/AppData/Local/Microsoft/WindowsApps") / "app.exe";
  fs::create_symlink(m_.root() / "nowhere.exe", alias);
  m_.add_alias({{"path", alias.string()},
                {"package", "Pkg"},
                {"aumid", "Pkg!App"},
                {"target", program_.string()}});
  EXPECT_EQ(extract_app_icon(alias.string()), own);

  // Icon sources of the installed-app list, at 48 px.
  EXPECT_EQ(icon_of_source(ExeIcon{program_.string()})->width, 48u);
  EXPECT_EQ(icon_of_source(FileIcon{program_.string(), 0})->width, 48u);
  EXPECT_FALSE(icon_of_source(FileIcon{program_.string(), 3}));
  EXPECT_EQ(icon_of_source(AppsFolderIcon{std::string(kCalculatorAumid)}), solid(48, 9));
}

TEST_F(ProgramIcons, RegisteredAppsAndTheSubcommand) {
  protocol::RegisteredApp app;
  app.id = 0x4000000000000001;
  app.command = program_.string();
  auto icon = app_icon_png(app);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->app, app.id);
  app.command = "explorer.exe";
  app.args = {"shell:AppsFolder\\Nothing!App"};
  EXPECT_FALSE(app_icon_png(app));

  const fs::path out = b_->folder() / "icon.png";
  const auto line = app_icon_command({.command = program_.string(), .out = out});
  const auto written = platform::sim::read_bytes(out);
  EXPECT_EQ(line, "64x64, " + std::to_string(written.size()) + " bytes, sha256 " +
                      state::sha256_hex(std::as_bytes(std::span(written))));
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), icon->png);

  const auto error = [](const core::cmd::AppIcon& command) {
    try {
      app_icon_command(command);
    } catch (const Error& e) {
      return e.joined();
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(error({.command = "no-such-program", .out = out}), "no icon found for no-such-program");
  EXPECT_EQ(error({.aumid = "Nothing!App", .out = out}), "no icon found for Nothing!App");
  EXPECT_EQ(error({.command = program_.string(), .out = b_->folder() / "no/such/dir/x.png"})
                .rfind("writing " + (b_->folder() / "no/such/dir/x.png").string(), 0),
            0u);
}

}  // namespace
}  // namespace kestrovan::apps
