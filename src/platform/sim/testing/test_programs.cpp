#include "platform/sim/testing/test_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/sim/png.h"

namespace kestrovan::platform::sim {
namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// The 32×32 entry: opaque blue, 32-bit BGRA rows bottom-up, then an all-zero AND mask.
std::vector<uint8_t> blue_dib() {
  constexpr uint32_t kSide = 32;
  std::vector<uint8_t> out;
  put32(out, 40);
  put32(out, kSide);
  put32(out, kSide * 2);
  put16(out, 1);
  put16(out, 32);
  for (int i = 0; i < 6; ++i)
    put32(out, 0);
  for (uint32_t i = 0; i < kSide * kSide; ++i)
    out.insert(out.end(), {255, 0, 0, 255});
  out.insert(out.end(), kSide * 4, 0);
  return out;
}

std::vector<uint8_t> png_entry() {
  RgbaPicture picture;
  picture.width = picture.height = 64;
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      const auto px = test_icon_pixel(x, y);
      picture.rgba.insert(picture.rgba.end(), px.begin(), px.end());
    }
  }
  auto png = encode_png(picture);
  const auto* bytes = reinterpret_cast<const uint8_t*>(png->data());
  return std::vector<uint8_t>(bytes, bytes + png->size());
}

std::string version_commas(const std::string& dotted) {
  std::string out = dotted;
  for (char& c : out) {
    if (c == '.')
      c = ',';
  }
  return out;
}

}  // namespace

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool windows_toolchain_present() {
  const bool present =
      std::system(
          "command -v x86_64-w64-mingw32-gcc x86_64-w64-mingw32-windres osslsigncode "
          "openssl >/dev/null 2>&1") == 0;
  if (!present && std::getenv("CI"))
    ADD_FAILURE() << kWindowsToolchainMissing;
  return present;
}

std::vector<uint8_t> test_icon_pixel(uint32_t x, uint32_t y) {
  const uint8_t alpha = x < 8 && y < 8 ? 0 : 255;
  return {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4), 200, alpha};
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

ProgramBuilder::ProgramBuilder(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
}

bool ProgramBuilder::run(const std::string& command) {
  const auto log = folder_ / "tools.log";
  const int code = std::system(
      ("cd " + shell_quoted(folder_.string()) + " && (" + command + ") >>tools.log 2>&1").c_str());
  if (code != 0) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    ADD_FAILURE() << "`" << command << "` failed:\n" << text.str();
    return false;
  }
  return true;
}

std::filesystem::path ProgramBuilder::write_icon(const std::string& name) {
  const auto png = png_entry();
  const auto dib = blue_dib();
  std::vector<uint8_t> ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, 2);
  const uint32_t first = 6 + 2 * 16;
  // ICONDIRENTRY: width, height, colours, reserved, planes, bit count, bytes, offset.
  ico.insert(ico.end(), {64, 64, 0, 0});
  put16(ico, 1);
  put16(ico, 32);
  put32(ico, static_cast<uint32_t>(png.size()));
  put32(ico, first);
  ico.insert(ico.end(), {32, 32, 0, 0});
  put16(ico, 1);
  put16(ico, 32);
  put32(ico, static_cast<uint32_t>(dib.size()));
  put32(ico, first + static_cast<uint32_t>(png.size()));
  ico.insert(ico.end(), png.begin(), png.end());
  ico.insert(ico.end(), dib.begin(), dib.end());
  write_bytes(folder_ / name, ico);
  return folder_ / name;
}

std::filesystem::path ProgramBuilder::write_png(const std::string& name) {
  write_bytes(folder_ / name, png_entry());
  return folder_ / name;
}

std::filesystem::path ProgramBuilder::build(const std::string& name, const ProgramSpec& spec) {
  const std::string stem = "p" + std::to_string(++counter_);
  std::ofstream(folder_ / (stem + ".c")) << "int main(void) { return 0; }\n";
  std::ostringstream rc;
  if (spec.icon) {
    write_icon(stem + ".ico");
    rc << "1 ICON \"" << stem << ".ico\"\n";
  }
  if (spec.version) {
    const std::string commas = version_commas(*spec.version);
    rc << "1 VERSIONINFO\nFILEVERSION " << commas << "\nPRODUCTVERSION " << commas
       << "\nBEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904b0\"\n    BEGIN\n"
       << "      VALUE \"FileDescription\", \"" << spec.description << "\"\n"
       << "      VALUE \"FileVersion\", \"" << *spec.version << "\"\n"
       << "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n"
       << "    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n";
  }
  if (spec.run_level) {
    std::ofstream(folder_ / (stem + ".manifest"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        << "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
        << "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security>"
        << "<requestedPrivileges><requestedExecutionLevel level=\"" << *spec.run_level
        << "\" uiAccess=\"false\"/></requestedPrivileges></security></trustInfo>\n"
        << "</assembly>\n";
    rc << "1 24 \"" << stem << ".manifest\"\n";
  }
  std::ofstream(folder_ / (stem + ".rc")) << rc.str();
  const std::string objects = rc.str().empty() ? "" : " " + stem + ".res.o";
  if (!rc.str().empty() &&
      !run("x86_64-w64-mingw32-windres " + stem + ".rc -O coff -o " + stem + ".res.o")) {
    return {};
  }
  if (!run("x86_64-w64-mingw32-gcc -O1 -s " + std::string(spec.gui ? "-mwindows " : "") + "-o " +
           shell_quoted(name) + " " + stem + ".c" + objects)) {
    return {};
  }
  return folder_ / name;
}

TestSigner ProgramBuilder::make_signer(const std::string& subject, const TestSigner* issuer) {
  const std::string stem = "signer" + std::to_string(++counter_);
  TestSigner signer{folder_ / (stem + ".pem"), folder_ / (stem + ".key")};
  const std::string key =
      "-newkey rsa:2048 -nodes -keyout " + stem + ".key -subj " + shell_quoted(subject);
  const bool made =
      issuer ? run("openssl req -new " + key + " -out " + stem + ".csr && openssl x509 -req -in " +
                   stem + ".csr -CA " + shell_quoted(issuer->certificate.string()) + " -CAkey " +
                   shell_quoted(issuer->key.string()) + " -CAcreateserial -days 30 -out " + stem +
                   ".pem")
             : run("openssl req -x509 " + key + " -days 30 -out " + stem + ".pem");
  return made ? signer : TestSigner{};
}

std::filesystem::path ProgramBuilder::sign(const std::filesystem::path& program,
                                           const TestSigner& signer,
                                           const std::string& name) {
  if (!run("osslsigncode sign -certs " + shell_quoted(signer.certificate.string()) + " -key " +
           shell_quoted(signer.key.string()) + " -n Example -in " + shell_quoted(program.string()) +
           " -out " + shell_quoted(name))) {
    return {};
  }
  return folder_ / name;
}

}  // namespace kestrovan::platform::sim
