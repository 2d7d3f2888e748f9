// Real Windows program files made at test time: compiled with x86_64-w64-mingw32-gcc, their
// resources (a version block, an icon group, a manifest) compiled with windres, signed with
// osslsigncode by a certificate that `openssl req` makes.
//
//   if (!windows_toolchain_present()) GTEST_SKIP() << kWindowsToolchainMissing;
//   ProgramBuilder b(dir);
//   auto exe = b.build("app.exe", {.version = "1.2.3.4"});
//   auto signer = b.make_signer("/O=Example/CN=Example, Inc.");
//   auto signed_exe = b.sign(exe, signer, "signed.exe");
//
// A failed tool run ends the test with the tool's output (ADD_FAILURE and an empty path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrovan::platform::sim {

// True when gcc-mingw-w64-x86-64, windres, osslsigncode and openssl are installed. When they
// are missing and the environment variable CI is set, it records a test failure as well (a test
// may skip on a developer's machine, never in CI).
bool windows_toolchain_present();
inline constexpr char kWindowsToolchainMissing[] =
    "needs gcc-mingw-w64-x86-64 (gcc and windres), osslsigncode and openssl";

struct ProgramSpec {
  // FILEVERSION "a.b.c.d" (also the FileVersion string); none for no version resource.
  std::optional<std::string> version = "1.2.3.4";
  std::string description = "Example App";  // StringFileInfo FileDescription
  // An icon group of a 64×64 PNG entry and a 32×32 32-bit DIB entry (test_icon_colour).
  bool icon = true;
  // requestedExecutionLevel of an embedded manifest; none for no manifest.
  std::optional<std::string> run_level = "asInvoker";
  bool gui = false;  // the Windows subsystem, else the console one
};

struct TestSigner {
  std::filesystem::path certificate;  // PEM, self-signed
  std::filesystem::path key;          // PEM
};

// The colour of the test icon's pixels: (r, g, b, a) of its 64×64 PNG entry at (x, y).
std::vector<uint8_t> test_icon_pixel(uint32_t x, uint32_t y);

class ProgramBuilder {
 public:
  explicit ProgramBuilder(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  // Builds `name` in the folder; an empty path after a failure.
  std::filesystem::path build(const std::string& name, const ProgramSpec& spec = {});
  // A key and a certificate with `subject` in openssl's "/A=v/B=w" form, self-signed or issued
  // by `issuer`.
  TestSigner make_signer(const std::string& subject, const TestSigner* issuer = nullptr);
  // Signs `program` into `name` in the folder.
  std::filesystem::path sign(const std::filesystem::path& program,
                             const TestSigner& signer,
                             const std::string& name);
  // An .ico file with the test icon's two entries, and a PNG file of its 64×64 entry.
  std::filesystem::path write_icon(const std::string& name);
  std::filesystem::path write_png(const std::string& name);

 private:
  bool run(const std::string& command);

  std::filesystem::path folder_;
  int counter_ = 0;
};

// The whole file, and a file written whole.
// `text` as one word of a POSIX shell's command line (single quotes, a quote inside escaped).
std::string shell_quoted(const std::string& text);

std::vector<uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace kestrovan::platform::sim
