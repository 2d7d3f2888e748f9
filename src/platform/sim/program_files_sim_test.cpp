// The program-file reader, the trust check and the shell's icons and items against real Windows
// programs made at test time (mingw-w64, windres, osslsigncode, openssl).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/pe_image.h"
#include "platform/services.h"
#include "platform/shell_items.h"
#include "platform/signatures.h"
#include "platform/sim/sim_shell_items.h"
#include "platform/sim/testing/testing.h"
#include "platform/sim/testing/test_programs.h"

namespace kestrovan::platform::sim {
namespace {

namespace fs = std::filesystem;

// Windows' subsystem numbers.
constexpr uint16_t kSubsystemGui = 2;
constexpr uint16_t kSubsystemConsole = 3;

class ProgramFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!windows_toolchain_present())
      GTEST_SKIP() << kWindowsToolchainMissing;
    builder_.emplace(machine_.root() / "build");
  }
  ProgramBuilder& builder() { return *builder_; }

  TestMachine machine_;
  std::optional<ProgramBuilder> builder_;
};

TEST_F(ProgramFiles, TheReaderFindsHeadersAndResourcesAndSurvivesEveryTruncation) {
  const fs::path console = builder().build("console.exe");
  const fs::path gui = builder().build("gui.exe", {.gui = true});
  ASSERT_FALSE(console.empty());
  ASSERT_FALSE(gui.empty());
  const auto bytes = read_bytes(console);
  MemorySource source(std::as_bytes(std::span(bytes)));
  auto image = PeImage::read(source);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->subsystem(), kSubsystemConsole);
  EXPECT_TRUE(image->pe32_plus());
  EXPECT_FALSE(image->certificate_table());
  auto version = image->resource(kResourceVersion, 1);
  ASSERT_TRUE(version);
  auto block = image->resource_bytes(*version);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), version->size);
  EXPECT_EQ(image->resources(kResourceGroupIcon).size(), 1u);
  EXPECT_EQ(image->resources(kResourceIcon).size(), 2u);
  auto manifest = image->resource(kResourceManifest, 1);
  ASSERT_TRUE(manifest);
  const auto text = image->resource_bytes(*manifest).value();
  EXPECT_NE(std::string(reinterpret_cast<const char*>(text.data()), text.size()).find("asInvoker"),
            std::string::npos);

  auto file = open_file_source(gui);
  ASSERT_TRUE(file);
  EXPECT_EQ(PeImage::read(*file)->subsystem(), kSubsystemGui);

  // Every prefix of the file: the reader never reads past what is there, and what it still finds
  // is the file's own.
  for (size_t cut = 0; cut < bytes.size(); cut += std::max<size_t>(1, cut / 16)) {
    MemorySource prefix(std::as_bytes(std::span(bytes).first(cut)));
    auto partial = PeImage::read(prefix);
    if (!partial)
      continue;
    auto v = partial->resource(kResourceVersion, 1);
    auto b = v ? partial->resource_bytes(*v) : std::nullopt;
    if (b) {
      EXPECT_EQ(*b, *block);
    }
  }
  const std::vector<uint8_t> text_file = {'M', 'Z', 'n', 'o'};
  MemorySource not_pe(std::as_bytes(std::span(text_file)));
  EXPECT_FALSE(PeImage::read(not_pe));
}

TEST_F(ProgramFiles, TrustFollowsTheFileItsDigestAndTheMachinesRoots) {
  const fs::path program = builder().build("app.exe");
  const auto signer = builder().make_signer("/O=Example/CN=Example, Inc.");
  const fs::path signed_program = builder().sign(program, signer, "signed.exe");
  ASSERT_FALSE(signed_program.empty());
  auto& signatures = platform::signatures();

  // Signed, but by a root the machine does not trust.
  EXPECT_EQ(signatures.verify(signed_program, SignatureSource::Embedded).error().code,
            win::kTrustUntrustedRoot);
  machine_.trust_root(signer.certificate);
  auto trusted = signatures.verify(signed_program, SignatureSource::Embedded);
  ASSERT_TRUE(trusted) << trusted.error().text;
  EXPECT_EQ(trusted->subject, "CN=\"Example, Inc.\", O=Example");
  EXPECT_EQ(trusted->issuer, trusted->subject);
  // The thumbprint is the certificate's SHA-1, as openssl prints it.
  const fs::path fingerprint = builder().folder() / "fingerprint.txt";
  ASSERT_EQ(std::system(("openssl x509 -noout -fingerprint -sha1 -in '" +
                         signer.certificate.string() + "' > '" + fingerprint.string() + "'")
                            .c_str()),
            0);
  std::string line;
  std::getline(std::ifstream(fingerprint), line);
  std::string expected;
  for (char c : line.substr(line.find('=') + 1)) {
    if (c != ':')
      expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(trusted->thumbprint, expected);

  // One byte changed after signing, inside the program and inside the signature.
  auto bytes = read_bytes(signed_program);
  auto flipped = bytes;
  flipped[0x400] ^= 1;
  write_bytes(builder().folder() / "flipped.exe", flipped);
  EXPECT_EQ(
      signatures.verify(builder().folder() / "flipped.exe", SignatureSource::Embedded).error().code,
      win::kTrustBadDigest);
  auto damaged = bytes;
  damaged[damaged.size() - 40] ^= 0xff;
  write_bytes(builder().folder() / "damaged.exe", damaged);
  EXPECT_NE(signatures.verify(builder().folder() / "damaged.exe", SignatureSource::Embedded).ok(),
            true);

  struct Case {
    fs::path file;
    int32_t code;
  };
  std::ofstream(builder().folder() / "notes.txt") << "not a program";
  for (const Case& c : std::vector<Case>{
           {program, win::kTrustNoSignature},
           {builder().folder() / "notes.txt", win::kTrustSubjectFormUnknown},
           {builder().folder() / "missing.exe", win::kFileNotFound},
       }) {
    EXPECT_EQ(signatures.verify(c.file, SignatureSource::Embedded).error().code, c.code) << c.file;
  }
  EXPECT_EQ(signatures.verify(program, SignatureSource::Catalog).error().code, win::kNotInCatalog);

  // What the machine knows beyond the file: a revoked certificate, a catalog that lists a file.
  machine_.add_signature_entry({{"path", signed_program.string()}, {"status", "revoked"}});
  EXPECT_EQ(signatures.verify(signed_program, SignatureSource::Embedded).error().code,
            win::kTrustRevoked);
  machine_.add_signature_entry({{"path", program.string()},
                                {"catalog",
                                 {{"subject", "CN=Microsoft Windows, O=Microsoft Corporation"},
                                  {"issuer", "CN=Microsoft Windows Production PCA 2011"},
                                  {"thumbprint", "ab"}}}});
  auto catalog = signatures.verify(program, SignatureSource::Catalog);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->subject, "CN=Microsoft Windows, O=Microsoft Corporation");
  EXPECT_EQ(signatures.verify(program, SignatureSource::Embedded).error().code,
            win::kTrustNoSignature);
}

TEST_F(ProgramFiles, IconsComeFromTheIconGroupThenTheSidecarThenThePath) {
  const fs::path program = builder().build("app.exe");
  const fs::path plain = builder().build("plain.exe", {.icon = false});
  const fs::path ico = builder().write_icon("app.ico");
  auto& shell = shell_items();

  // 64 px: the PNG entry, pixel for pixel; 32 px: the blue DIB entry.
  auto big = shell.extract_icon(program, 0, 64);
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->valid());
  EXPECT_EQ(big->width, 64u);
  for (auto [x, y] : {std::pair{0u, 0u}, {10u, 20u}, {63u, 63u}}) {
    const auto want = test_icon_pixel(x, y);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), &big->rgba[(y * 64 + x) * 4]))
        << x << "," << y;
  }
  auto small = shell.extract_icon(program, 0, 32);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 32u);
  EXPECT_EQ(std::vector<uint8_t>(small->rgba.begin(), small->rgba.begin() + 4),
            (std::vector<uint8_t>{0, 0, 255, 255}));
  // 48 px: the nearest entry (64), scaled.
  EXPECT_EQ(shell.extract_icon(program, 0, 48)->width, 48u);
  EXPECT_EQ(shell.extract_icon(program, -1, 64), big);
  EXPECT_FALSE(shell.extract_icon(program, 1, 64));
  EXPECT_EQ(shell.extract_icon(ico, 0, 64), big);

  // No icon resources: the sidecar, else the machine's picture of the path.
  auto by_path = shell.extract_icon(plain, 0, 64);
  ASSERT_TRUE(by_path);
  EXPECT_NE(by_path, big);
  fs::copy_file(builder().write_png("icon.png"), plain.string() + ".icon.png");
  auto from_sidecar = shell.extract_icon(plain, 0, 64);
  ASSERT_TRUE(from_sidecar);
  EXPECT_EQ(from_sidecar->rgba[(20 * 64 + 10) * 4], big->rgba[(20 * 64 + 10) * 4]);
  EXPECT_FALSE(shell.extract_icon(builder().folder() / "missing.exe", 0, 64));

  // A malformed icon resource is no icon at all: its group points at an entry that is not there.
  auto bytes = read_bytes(program);
  MemorySource source(std::as_bytes(std::span(bytes)));
  auto image = PeImage::read(source).value();
  const auto group = image.resources(kResourceGroupIcon).at(0);
  const uint64_t at = *image.file_offset(group.rva, group.size);
  bytes[at + 6 + 12] = 0x7f;  // the first entry's icon id
  bytes[at + 6 + 14 + 12] = 0x7f;
  write_bytes(builder().folder() / "broken.exe", bytes);
  EXPECT_FALSE(shell.extract_icon(builder().folder() / "broken.exe", 0, 64));
  // The shell's own file icon still shows something for it.
  EXPECT_EQ(shell.file_icon(builder().folder() / "broken.exe")->width, 32u);
}

TEST(SimShellItems, ShortcutsStoreAppsAliasesAndTheProgramSearch) {
  TestMachine m;
  auto& shell = shell_items();
  const fs::path programs = m.drive_folder("ProgramData/Microsoft/Windows/Start Menu/Programs");
  const Shortcut shortcut{"%ProgramFiles%\\Acme\\acme.exe", "--fast \"a b\"", "C:\\Work",
                          "C:\\Acme\\acme.ico", -3};
  ASSERT_TRUE(shell.write_shortcut(programs / "Acme.lnk", shortcut));
  EXPECT_EQ(shell.read_shortcut(programs / "Acme.lnk").value(), shortcut);
  EXPECT_EQ(shell.display_name(programs / "Acme.lnk"), "Acme");
  std::ofstream(programs / "Named.lnk") << R"({"target": "x.exe", "name": "Acme Studio"})";
  EXPECT_EQ(shell.display_name(programs / "Named.lnk"), "Acme Studio");
  std::ofstream(programs / "Broken.lnk") << "not json";
  EXPECT_FALSE(shell.read_shortcut(programs / "Broken.lnk"));
  EXPECT_EQ(shell.read_shortcut(programs / "None.lnk").error().code, win::kFileNotFound);

  m.add_store_app({{"aumid", "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"},
                   {"name", "Calculator"},
                   {"package_path", "drive_c/Program Files/WindowsApps/Calc"}});
  auto items = shell.apps_folder().value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "Calculator");
  EXPECT_EQ(items[0].package_path, m.root() / "drive_c/Program Files/WindowsApps/Calc");
  EXPECT_EQ(shell.apps_folder_image("microsoft.windowscalculator_8wekyb3d8bbwe!app", 48)->width,
            48u);
  EXPECT_FALSE(shell.apps_folder_image("Other!App", 48));

  const fs::path alias =
      m.drive_folder("Users/kv-user/AppData/Local/Microsoft/WindowsApps") / "calc.exe";
  m.add_alias({{"path", alias.string()},
               {"package", "P"},
               {"aumid", "P!App"},
               {"target", "C:\\Calc\\calc.exe"}});
  auto data = shell.reparse_data(alias);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, app_exec_link_data("P", "P!App", "C:\\Calc\\calc.exe"));
  EXPECT_EQ(shell.reparse_data(programs / "Acme.lnk").error().code, 4390);

  std::ofstream(m.drive_folder("Windows/System32") / "notepad.exe") << "MZ";
  EXPECT_EQ(shell.search_path("notepad", ".exe"),
            m.root() / "drive_c/Windows/System32/notepad.exe");
  EXPECT_EQ(shell.search_path("notepad.exe", ".exe"),
            m.root() / "drive_c/Windows/System32/notepad.exe");
  EXPECT_FALSE(shell.search_path("no-such-program", ".exe"));
}

}  // namespace
}  // namespace kestrovan::platform::sim
