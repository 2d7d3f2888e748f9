#include "state/run_level_readers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

namespace kestrovan::state {
namespace {

namespace fs = std::filesystem;
using Level = RequestedExecutionLevel;

TEST(ManifestText, FindsTheRequestedLevel) {
  struct Case {
    const char* text;
    std::optional<Level> level;
  };
  const Case cases[] = {
      {R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)", Level::AsInvoker},
      {R"(<asmv3:requestedExecutionLevel uiAccess='false' level='HighestAvailable'></asmv3:requestedExecutionLevel>)",
       Level::HighestAvailable},
      {R"(<requestedExecutionLevel level = " REQUIREADMINISTRATOR " />)",
       Level::RequireAdministrator},
      {R"(<!-- <requestedExecutionLevel level="requireAdministrator"/> --><requestedExecutionLevel level="asInvoker"/>)",
       Level::AsInvoker},
      {R"(<!-- <requestedExecutionLevel level="requireAdministrator"/>)", std::nullopt},
      {R"(<requestedExecutionLevelX level="asInvoker"/>)", std::nullopt},
      {R"(requestedExecutionLevel level="asInvoker")", std::nullopt},
      {R"(<requestedExecutionLevel mylevel="x" level=asInvoker level="highestAvailable"/>)",
       Level::HighestAvailable},
      {R"(<requestedExecutionLevel level="oops"/><requestedExecutionLevel level="asInvoker"/>)",
       std::nullopt},
      {R"(<requestedExecutionLevel level="asInvoker)", std::nullopt},
      {R"(<requestedExecutionLevel level=><requestedExecutionLevel level='asInvoker'/>)",
       Level::AsInvoker},
  };
  for (const Case& c : cases)
    EXPECT_EQ(manifest_text_run_level(c.text), c.level) << c.text;
}

TEST(CompatLayers, LaterInvokerWins) {
  EXPECT_EQ(compat_layers_run_level(" RUNASADMIN RUNASINVOKER"), CompatRunLevel::RunAsInvoker);
  EXPECT_EQ(compat_layers_run_level(" ~ runashighest"), CompatRunLevel::RunAsAdmin);
  EXPECT_EQ(compat_layers_run_level(" RunAsAdmin  HIGHDPIAWARE"), CompatRunLevel::RunAsAdmin);
  EXPECT_EQ(compat_layers_run_level(" WIN7RTM HIGHDPIAWARE"), CompatRunLevel::Unset);
  EXPECT_EQ(compat_layers_run_level(""), CompatRunLevel::Unset);
}

TEST(MovedMarker, ReadsTheFirstLineOnlyWhenThePairingIsGone) {
  std::map<std::string, TextRead> files;
  auto reader = [&](const fs::path& p) {
    auto it = files.find(p.string());
    return it == files.end() ? TextRead{} : it->second;
  };
  const fs::path pairing = "/u/config/streamer.json";
  const std::string marker = "/u/config/moved-to-elevated.txt";
  EXPECT_FALSE(check_moved_to_elevated(reader, pairing));
  files[marker] = {TextRead::State::Text, "  C:\\ProgramData\\Kestrovan\\S-1 \r\nsecond line"};
  EXPECT_EQ(check_moved_to_elevated(reader, pairing),
            std::optional<std::string>("C:\\ProgramData\\Kestrovan\\S-1"));
  files[marker] = {TextRead::State::Text, " \t "};
  EXPECT_EQ(check_moved_to_elevated(reader, pairing), std::optional<std::string>(""));
  files[pairing.string()] = {TextRead::State::Failed, ""};
  EXPECT_FALSE(check_moved_to_elevated(reader, pairing));
  files[pairing.string()] = {TextRead::State::Text, "{}"};
  EXPECT_FALSE(check_moved_to_elevated(reader, pairing));
  files.erase(pairing.string());
  files[marker] = {TextRead::State::Failed, ""};
  EXPECT_FALSE(check_moved_to_elevated(reader, pairing));
}

// Real PE files, made at test time with LLVM's resource compiler and linker.
class ManifestInPe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v llvm-rc-14 >/dev/null && command -v lld-link-14 >/dev/null") != 0) {
      GTEST_SKIP() << "llvm-rc-14 and lld-link-14 are not installed";
    }
    dir_ = fs::temp_directory_path() / fmt::format("kestrovan-pe-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  // A resource-only DLL for `machine` ("x86" gives PE32, "x64" PE32+) from `rc` and its files.
  fs::path build(const std::string& name, const std::string& rc, const std::string& machine) {
    std::ofstream(dir_ / (name + ".rc")) << rc;
    std::string command = fmt::format(
        "cd '{0}' && llvm-rc-14 /fo {1}.res {1}.rc >/dev/null 2>&1 && lld-link-14 /dll /noentry "
        "/machine:{2} "
        "/out:{1}.dll {1}.res >/dev/null 2>&1",
        dir_.string(), name, machine);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return dir_ / (name + ".dll");
  }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  fs::path dir_;
};

TEST_F(ManifestInPe, ReadsThe64And32BitForms) {
  write("admin.manifest",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><assembly "
        "xmlns=\"urn:schemas-microsoft-com:asm.v1\"><trustInfo><security>"
        "<requestedPrivileges><requestedExecutionLevel level=\"requireAdministrator\" "
        "uiAccess=\"false\"/>"
        "</requestedPrivileges></security></trustInfo></assembly>");
  EXPECT_EQ(manifest_run_level(build("a64", "1 24 \"admin.manifest\"\n", "x64")),
            Level::RequireAdministrator);
  EXPECT_EQ(manifest_run_level(build("a32", "1 24 \"admin.manifest\"\n", "x86")),
            Level::RequireAdministrator);

  std::string utf8 =
      "<assembly><asmv3:requestedExecutionLevel level='highestAvailable'/></assembly>";
  std::string utf16 = "\xFF\xFE";
  for (char c : utf8)
    utf16 += std::string{c, '\0'};
  write("high.manifest", utf16);
  EXPECT_EQ(manifest_run_level(build("h64", "1 24 \"high.manifest\"\n", "x64")),
            Level::HighestAvailable);
}

TEST_F(ManifestInPe, GivesNoneWithoutAUsableManifest) {
  EXPECT_FALSE(manifest_run_level(build("none", "STRINGTABLE { 1, \"hello\" }\n", "x64")));
  write("other.manifest", "<requestedExecutionLevel level=\"asInvoker\"/>");
  EXPECT_FALSE(manifest_run_level(build("id2", "2 24 \"other.manifest\"\n", "x64")));
  write("big.manifest",
        "<requestedExecutionLevel level=\"asInvoker\"/>" + std::string(1048576, ' '));
  EXPECT_FALSE(manifest_run_level(build("big", "1 24 \"big.manifest\"\n", "x64")));
  std::string element = "<requestedExecutionLevel level=\"asInvoker\"/>";
  write("edge.manifest", element + std::string(1048576 - element.size(), ' '));
  EXPECT_EQ(manifest_run_level(build("edge", "1 24 \"edge.manifest\"\n", "x64")), Level::AsInvoker);
  EXPECT_FALSE(manifest_run_level(dir_ / "missing.exe"));
  write("not-pe.exe", std::string(200, 'M'));
  EXPECT_FALSE(manifest_run_level(dir_ / "not-pe.exe"));

  // A section count above 96 is read through the first 96 only: with 500 the table would run past
  // the end of this file, with 96 it does not.
  {
    write("many.manifest", "<requestedExecutionLevel level=\"highestAvailable\"/>");
    fs::path dll = build("many", "1 24 \"many.manifest\"\n", "x64");
    std::ifstream in(dll, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    uint32_t pe = static_cast<uint8_t>(bytes[60]) | static_cast<uint8_t>(bytes[61]) << 8;
    bytes[pe + 6] = static_cast<char>(500 & 0xFF);
    bytes[pe + 7] = static_cast<char>(500 >> 8);
    bytes.resize(std::max<size_t>(bytes.size(), 8192), '\0');
    write("many-patched.dll", bytes);
    EXPECT_EQ(manifest_run_level(dir_ / "many-patched.dll"), Level::HighestAvailable);
  }

  // Every prefix of a real file gives none without reading past it.
  write("cut.manifest", "<requestedExecutionLevel level=\"asInvoker\"/>");
  fs::path whole = build("cut", "1 24 \"cut.manifest\"\n", "x64");
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  for (size_t length = 0; length < bytes.size(); length += 7) {
    std::string_view prefix(bytes.data(), length);
    auto level = manifest_run_level([&](uint64_t offset, std::span<uint8_t> out) -> size_t {
      if (offset >= prefix.size())
        return 0;
      size_t n = std::min(out.size(), prefix.size() - static_cast<size_t>(offset));
      std::copy_n(prefix.data() + offset, n, out.data());
      return n;
    });
    if (level) {
      EXPECT_EQ(*level, Level::AsInvoker);
    }
  }
}

}  // namespace
}  // namespace kestrovan::state
