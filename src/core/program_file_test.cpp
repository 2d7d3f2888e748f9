// The running program's file identity, update leftovers and the program-file markers.
#include "core/program_file.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::core {
namespace {

namespace fs = std::filesystem;

std::string trailer(std::string_view url) {
  std::string out(url);
  const auto n = static_cast<uint32_t>(url.size());
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + "KVA-SRV1";
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(ProgramFile, ShaOfTheRunningProgramMatchesAnIndependentDigest) {
  platform::sim::TestMachine machine;
  auto ours = program_file_sha256();
  ASSERT_TRUE(ours);
  std::string line = "sha256sum " + fs::read_symlink("/proc/self/exe").string();
  FILE* pipe = popen(line.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char digest[65] = {};
  ASSERT_EQ(fread(digest, 1, 64, pipe), 64u);
  pclose(pipe);
  EXPECT_EQ(*ours, digest);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ProgramFile, ServerUrlTrailer) {
  EXPECT_EQ(read_server_url_trailer("junk" + trailer("https://hub.example")),
            "https://hub.example");
  EXPECT_EQ(read_server_url_trailer(trailer("http://h")), "http://h");  // shorter than 2,060
  EXPECT_FALSE(read_server_url_trailer(trailer("ftp://hub.example")));
  EXPECT_FALSE(read_server_url_trailer(trailer("https://\xff")));
  EXPECT_FALSE(read_server_url_trailer(trailer("")));
  EXPECT_FALSE(read_server_url_trailer(std::string("\x40\x00\x00\x00KVA-SRV1", 12)));  // too long
  EXPECT_FALSE(read_server_url_trailer("https://hub.example"));
  // Without --server and without a trailer in this program: the built-in address.
  platform::sim::TestMachine machine;
  EXPECT_EQ(setup_server_url(std::nullopt), kDefaultServerUrl);
  EXPECT_EQ(setup_server_url("not checked"), "not checked");
}

TEST(ProgramFile, VersionMarkerSkipsUnacceptedTags) {
  using namespace std::string_literals;
  EXPECT_EQ(find_version_marker("MZ..KESTROVAN-VERSION=\0..KESTROVAN-VERSION=1.2\0"
                                "KESTROVAN-VERSION=0.6.0-rc.1\0"s),
            "0.6.0-rc.1");
  EXPECT_EQ(find_version_marker("KESTROVAN-VERSION= 1.0.0 \0"s), " 1.0.0 ");
  EXPECT_FALSE(find_version_marker("KESTROVAN-VERSION=01.0.0\0"s));
  EXPECT_FALSE(find_version_marker("KESTROVAN-VERSION=1.0.0"));  // no NUL
  EXPECT_FALSE(find_version_marker("KESTROVAN-VERSION=" + std::string(65, '1') + "\0"s));
}

TEST(ProgramFile, SemverPrecedence) {
  using std::strong_ordering;
  struct Case {
    const char *a, *b;
    strong_ordering want;
  };
  const Case cases[] = {{"0.5.11", "0.5.9", strong_ordering::greater},
                        {"1.0.0-alpha", "1.0.0", strong_ordering::less},
                        {"1.0.0-alpha.1", "1.0.0-alpha.beta", strong_ordering::less},
                        {"1.0.0-rc.11", "1.0.0-rc.2", strong_ordering::greater},
                        {"1.0.0+build.5", "1.0.0", strong_ordering::equal},
                        {"10.0.0", "9.99.99", strong_ordering::greater}};
  for (const auto& c : cases)
    EXPECT_EQ(compare_semver(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_FALSE(compare_semver("1.0", "1.0.0"));
}

TEST(ProgramFile, OldCopyName) {
  EXPECT_EQ(old_copy_path("C:/P/KestrovanAgent.exe"), fs::path("C:/P/KestrovanAgent.exe.old"));
}

TEST(ProgramFile, LeftoversAreRemovedOnlyWhereTheyBelong) {
  platform::sim::TestMachine machine;
  const fs::path user_dir = *user_install_dir();
  const fs::path machine_dir = *program_files_install_dir();
  const fs::path temp = platform::machine().temp_dir();
  for (const char* name : {"KestrovanAgent.exe.old", "Kestrovan.exe.new"}) {
    touch(user_dir / name);
    touch(machine_dir / name);
  }
  const char* removed[] = {"Kestrovan-Update-0.6.0.exe", "KestrovanApp-Update-.exe"};
  const char* kept[] = {"Kestrovan-Update-0.6.0.msi", "kestrovan-update-0.6.0.exe"};
  for (const char* name : removed)
    touch(temp / name);
  for (const char* name : kept)
    touch(temp / name);

  // Protected, but not the whole-PC install: nothing anywhere.
  remove_update_leftovers(true);
  EXPECT_TRUE(fs::exists(machine_dir / "KestrovanAgent.exe.old"));
  EXPECT_TRUE(fs::exists(temp / removed[0]));

  remove_update_leftovers(false);
  EXPECT_FALSE(fs::exists(user_dir / "KestrovanAgent.exe.old"));
  EXPECT_FALSE(fs::exists(user_dir / "Kestrovan.exe.new"));
  EXPECT_TRUE(fs::exists(machine_dir / "KestrovanAgent.exe.old"));
  for (const char* name : removed)
    EXPECT_FALSE(fs::exists(temp / name)) << name;
  for (const char* name : kept)
    EXPECT_TRUE(fs::exists(temp / name)) << name;
}

}  // namespace
}  // namespace kestrovan::core
