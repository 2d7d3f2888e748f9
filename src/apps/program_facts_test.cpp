#include "apps/program_facts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apps/version_resource.h"
#include "platform/pe_image.h"
#include "platform/sim/testing/testing.h"
#include "platform/sim/testing/test_programs.h"

namespace kestrovan::apps {
namespace {

namespace fs = std::filesystem;
using platform::sim::ProgramBuilder;
using platform::sim::read_bytes;
using platform::sim::TestMachine;
using platform::sim::write_bytes;

TEST(PathBelowProgramRoots, TheLongestRootWinsAndProfilesNeverCount) {
  const std::vector<std::string> roots = {"C:\\Program Files", "C:\\Program Files (x86)", "",
                                          "C:/Windows/", "C:\\Program Files\\WindowsApps"};
  const std::optional<std::string> home = "C:\\Users\\Ann";
  struct Case {
    std::string path;
    std::optional<std::string> rest;
    std::vector<std::string> roots = {};
  };
  const std::string long_name(124, 'a');
  const Case cases[] = {
      {"C:\\Program Files\\Acme\\App\\app.exe", "acme\\app\\app.exe"},
      {"C:\\Program Files\\WindowsApps\\Pkg\\app.exe", "pkg\\app.exe"},
      {"c:/program files/ACME/App.EXE", "acme\\app.exe"},
      {"C:\\Windows\\System32\\notepad.exe", "system32\\notepad.exe"},
      {"C:\\Program Files (x86)\\Old\\old.exe", "old\\old.exe"},
      // A root itself, with or without its trailing backslash, has nothing below it.
      {"C:\\Program Files", std::nullopt},
      {"C:\\Program Files\\", std::nullopt},
      {"C:\\Program FilesX\\a.exe", std::nullopt},
      {"D:\\Games\\game.exe", std::nullopt},
      // The home folder and any \users\ path, even when a root points inside the profile.
      {"C:\\Users\\Ann\\Programs\\tool.exe", std::nullopt, {"C:\\Users\\Ann\\Programs"}},
      {"C:\\Program Files\\Users\\x.exe", std::nullopt},
      {"\\home\\ann\\bin\\x.exe", std::nullopt, {"\\home\\ann"}},
      // 128 characters below the root are kept; 129 are not.
      {"C:\\Windows\\" + long_name + ".exe", long_name + ".exe"},
      {"C:\\Windows\\" + long_name + "a.exe", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto& r = c.roots.empty() ? roots : c.roots;
    EXPECT_EQ(path_below_program_roots(c.path, r, home), c.rest) << c.path;
  }
  EXPECT_EQ(path_below_program_roots("C:\\Users\\Bob\\x.exe", std::vector<std::string>{"C:\\Users"},
                                     std::nullopt),
            std::nullopt);
}

TEST(ProgramFacts, MachineRootsAndAMissingFile) {
  TestMachine m;
  const auto roots = program_roots();
  ASSERT_GE(roots.size(), 3u);  // ProgramFiles, SystemRoot, ProgramFiles\WindowsApps
  EXPECT_EQ(roots.back(), roots.front() + "\\WindowsApps");
  EXPECT_EQ(user_home_dir(), (m.root() / "drive_c/Users/kv-user").string());

  const fs::path missing = m.root() / "drive_c/Program Files/Acme/Missing App.EXE";
  const auto facts = program_facts(missing.string());
  EXPECT_EQ(program_facts_json(facts),
            "{\"exe\":\"missing app.exe\",\"file_version\":null,\"path\":\"acme\\\\missing "
            "app.exe\",\"sha256\":null,\"signer\":null}");
  // Below the profile: no path; a name with control characters loses them.
  const fs::path mine = m.root() / "drive_c/Users/kv-user/AppData/Local/Programs/A\tB.exe";
  EXPECT_EQ(program_facts(mine.string()).path, std::nullopt);
  EXPECT_EQ(program_facts(mine.string()).exe, "ab.exe");
}

TEST(FileSha256Hex, HashesUpTo512MiBInChunks) {
  TestMachine m;
  const fs::path small = m.root() / "small.bin";
  std::ofstream(small) << "abc";
  EXPECT_EQ(file_sha256_hex(small),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(file_sha256_hex(m.root() / "none.bin"), std::nullopt);
  EXPECT_EQ(file_sha256_hex(m.root()), std::nullopt);  // a folder
  // Sparse files of exactly the limit and one byte more (zeros cost no disk).
  const fs::path limit = m.root() / "limit.bin";
  std::ofstream(limit).close();
  fs::resize_file(limit, kMaxHashedFileBytes);
  EXPECT_EQ(file_sha256_hex(limit),
            "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767");
  fs::resize_file(limit, kMaxHashedFileBytes + 1);
  EXPECT_EQ(file_sha256_hex(limit), std::nullopt);
}

// A version block as windres writes it for FILEVERSION 1,2,3,4, changed by each case.
TEST(ProgramFileVersion, TheBlockChecksOfAVersionResource) {
  TestMachine m;
  if (!platform::sim::windows_toolchain_present())
    GTEST_SKIP() << platform::sim::kWindowsToolchainMissing;
  ProgramBuilder b(m.root() / "build");
  const fs::path program = b.build("app.exe", {.version = "1.2.3.4"});
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program_file_version(program), "1.2.3.4");
  EXPECT_EQ(program_file_version(b.build("big.exe", {.version = "65535.0.40000.7"})),
            "65535.0.40000.7");
  EXPECT_EQ(program_file_version(b.build("none.exe", {.version = std::nullopt})), std::nullopt);
  const auto block = version_block_of(program).value();
  EXPECT_EQ(version_string(block, "FileDescription"), "Example App");
  EXPECT_EQ(version_string(block, "Missing"), std::nullopt);

  struct Case {
    const char* what;
    size_t size;
    std::function<void(std::vector<std::byte>&)> change;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"as written", block.size(), [](auto&) {}, "1.2.3.4"},
      {"56 bytes", 56, [](auto&) {}, "1.2.3.4"},
      {"55 bytes", 55, [](auto&) {}, std::nullopt},
      {"43 bytes", 43, [](auto&) {}, std::nullopt},
      {"another key", block.size(), [](auto& b) { b[6] = std::byte{'W'}; }, std::nullopt},
      {"key without its NUL", block.size(), [](auto& b) { b[36] = std::byte{'X'}; }, std::nullopt},
      {"value of 51 bytes", block.size(), [](auto& b) { b[2] = std::byte{51}; }, std::nullopt},
      {"no fixed-info signature", block.size(), [](auto& b) { b[40] ^= std::byte{1}; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto bytes = std::vector<std::byte>(block.begin(), block.begin() + c.size);
    c.change(bytes);
    EXPECT_EQ(version_of_block(bytes), c.version) << c.what;
  }

  // In the file: the resource's size field says 55, and files cut short anywhere.
  auto file = read_bytes(program);
  const auto at = std::search(file.begin(), file.end(), reinterpret_cast<const uint8_t*>(u"VS_VE"),
                              reinterpret_cast<const uint8_t*>(u"VS_VE") + 10);
  ASSERT_NE(at, file.end());
  // The resource's data entry: its address and size, little-endian.
  platform::MemorySource source(std::as_bytes(std::span(file)));
  const auto resource =
      platform::PeImage::read(source)->resource(platform::kResourceVersion, 1).value();
  std::vector<uint8_t> pattern;
  for (uint32_t v : {resource.rva, resource.size}) {
    for (int i = 0; i < 4; ++i)
      pattern.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  const auto entry = std::search(file.begin(), file.end(), pattern.begin(), pattern.end());
  ASSERT_NE(entry, file.end());
  auto short_block = file;
  short_block[entry - file.begin() + 4] = 55;
  short_block[entry - file.begin() + 5] = 0;
  write_bytes(b.folder() / "short.exe", short_block);
  EXPECT_EQ(program_file_version(b.folder() / "short.exe"), std::nullopt);
  for (size_t cut : {size_t{0}, size_t{64}, size_t{512}, file.size() / 2,
                     static_cast<size_t>(at - file.begin()) + 20}) {
    write_bytes(b.folder() / "cut.exe", std::vector<uint8_t>(file.begin(), file.begin() + cut));
    EXPECT_EQ(program_file_version(b.folder() / "cut.exe"), std::nullopt) << cut;
  }
}

}  // namespace
}  // namespace kestrovan::apps
