#include "protocol/program_markers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kestrovan::protocol {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> with_trailer(std::string_view url, uint32_t length) {
  std::string b = "prefix";
  b += url;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(length >> (8 * i)));
  b += kTrailerMagic;
  return bytes(b);
}

TEST(VersionMarker, FindsTheFirstMarkerHoldingAVersion) {
  using namespace std::string_literals;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"xxKESTROVAN-VERSION=0.5.11\0yy"s, "0.5.11"},
      {"KESTROVAN-VERSION=\0 KESTROVAN-VERSION=0.5\0 KESTROVAN-VERSION=1.2.3-rc.1\0"s,
       "1.2.3-rc.1"},
      {"KESTROVAN-VERSION="s + std::string(65, '1') + "\0KESTROVAN-VERSION=2.0.0\0"s, "2.0.0"},
      {"KESTROVAN-VERSION= 0.5.11 \0"s, " 0.5.11 "},
      {"KESTROVAN-VERSION=\0"s, std::nullopt},
      {"KESTROVAN-VERSION=0.5.11"s, std::nullopt},  // no NUL before the end
      {"KESTROVAN-VERSION=\xff.1.1\0"s, std::nullopt},
      {"KESTROVAN-VERSION=KESTROVAN-VERSION=3.0.0\0"s, "3.0.0"},
      {""s, std::nullopt},
  };
  for (const auto& [file, want] : cases) EXPECT_EQ(find_version_marker(bytes(file)), want) << file;
  // 64 bytes of version text fit before the NUL.
  std::string long_version = "1.0.0-" + std::string(58, 'a');
  EXPECT_EQ(find_version_marker(bytes("KESTROVAN-VERSION=" + long_version + std::string(1, '\0'))),
            long_version);
  EXPECT_EQ(find_version_marker(bytes(kOwnVersionMarker + std::string(1, '\0'))),
            std::string(program_version()));
}

TEST(ServerUrlTrailer, ReadsOnlyAWellFormedTrailer) {
  EXPECT_EQ(read_server_url_trailer(with_trailer("https://hub.example/", 20)),
            "https://hub.example/");
  EXPECT_EQ(read_server_url_trailer(with_trailer("http://", 7)), "http://");
  std::string longest = "https://" + std::string(2040, 'a');
  EXPECT_EQ(read_server_url_trailer(with_trailer(longest, 2048)), longest);
  EXPECT_FALSE(read_server_url_trailer(with_trailer("", 0)));
  EXPECT_FALSE(read_server_url_trailer(with_trailer(longest + "a", 2049)));
  EXPECT_FALSE(read_server_url_trailer(with_trailer("ftp://x", 7)));
  EXPECT_FALSE(read_server_url_trailer(with_trailer("HTTPS://x", 9)));
  EXPECT_FALSE(read_server_url_trailer(with_trailer("https://\xff", 9)));
  EXPECT_FALSE(read_server_url_trailer(with_trailer("https://x", 100)));  // longer than the bytes
  EXPECT_FALSE(read_server_url_trailer(bytes("KVA-SRV1")));
  EXPECT_FALSE(read_server_url_trailer(bytes("https://x\x09\0\0\0KVA-SRV2")));
}

// A minimal PE32+ image whose last bytes are a certificate table of `table` bytes.
std::vector<uint8_t> fake_signed_pe(uint32_t table) {
  std::vector<uint8_t> f(512, 0);
  f[0] = 'M';
  f[1] = 'Z';
  f[60] = 0x80;
  f[0x80] = 'P';
  f[0x81] = 'E';
  f[0x80 + 24] = 0x0B;
  f[0x80 + 25] = 0x02;
  uint32_t offset = static_cast<uint32_t>(f.size());
  for (int i = 0; i < 4; ++i) {
    f[0x80 + 168 + i] = static_cast<uint8_t>(offset >> (8 * i));
    f[0x80 + 172 + i] = static_cast<uint8_t>(table >> (8 * i));
  }
  f.resize(offset + table, 0xAB);
  for (int i = 0; i < 4 && table >= 4; ++i) f[offset + i] = static_cast<uint8_t>(table >> (8 * i));
  return f;
}

uint32_t le32_at(const std::vector<uint8_t>& f, size_t at) {
  return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (uint32_t{f[at + 3]} << 24);
}

TEST(ServerUrlTrailer, StampsInsideTheCertificateTable) {
  for (std::string url : {"https://hub.exampl/" /* 19 bytes */, "https://hub.example/"}) {
    auto f = fake_signed_pe(600);
    size_t before = f.size();
    ASSERT_TRUE(server_url_trailer(f, url).ok());
    EXPECT_EQ(f.size(), before + 32);
    EXPECT_EQ(le32_at(f, 0x80 + 172), 632u) << url;
    EXPECT_EQ(le32_at(f, 512), 632u) << url;
    EXPECT_EQ(read_server_url_trailer(f), url);
  }
  // Not a PE, or an unsigned one: appended as it is. Twice: the last one counts.
  auto plain = bytes("not a program");
  ASSERT_TRUE(server_url_trailer(plain, "https://a/").ok());
  EXPECT_EQ(plain.size(), 13u + 10 + 12);
  ASSERT_TRUE(server_url_trailer(plain, "https://b/").ok());
  EXPECT_EQ(read_server_url_trailer(plain), "https://b/");
  auto unsigned_pe = fake_signed_pe(0);
  size_t before = unsigned_pe.size();
  ASSERT_TRUE(server_url_trailer(unsigned_pe, "https://a/").ok());
  EXPECT_EQ(unsigned_pe.size(), before + 22);
  EXPECT_EQ(server_url_trailer(plain, std::string(2049, 'a')).error(), "server URL too long");
}

// The stamp on a real Windows program, signed with Authenticode: the signature must still verify.
TEST(ServerUrlTrailer, StampedSignedProgramStillVerifies) {
  if (std::system("command -v x86_64-w64-mingw32-gcc osslsigncode openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs gcc-mingw-w64-x86-64, osslsigncode and openssl";
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kestrovan-pe-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto run = [&](const std::string& command) {
    return std::system(("cd '" + dir.string() + "' && " + command + " >>log.txt 2>&1").c_str());
  };
  std::ofstream(dir / "hello.c") << "int main(void) { return 0; }\n";
  ASSERT_EQ(run("x86_64-w64-mingw32-gcc -O1 -s -o hello.exe hello.c"), 0);
  ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                "-days 2 -subj /CN=KestrovanTest"),
            0);
  ASSERT_EQ(run("osslsigncode sign -certs cert.pem -key key.pem -n Test -in hello.exe "
                "-out signed.exe"),
            0);
  ASSERT_EQ(run("osslsigncode verify -CAfile cert.pem -in signed.exe"), 0);

  std::ifstream in(dir / "signed.exe", std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  size_t signed_size = file.size();
  ASSERT_TRUE(server_url_trailer(file, "https://hub.example.org/").ok());
  EXPECT_EQ(file.size() % 8, signed_size % 8);
  std::ofstream(dir / "stamped.exe", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  EXPECT_EQ(run("osslsigncode verify -CAfile cert.pem -in stamped.exe"), 0)
      << std::ifstream(dir / "log.txt").rdbuf();
  auto tail = std::span(file).last(std::min(file.size(), kTrailerMaxBytes));
  EXPECT_EQ(read_server_url_trailer(tail), "https://hub.example.org/");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrovan::protocol
