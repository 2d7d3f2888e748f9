// The real kestrovan-streamer binary: exit codes and which stream carries what.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/console_helper.h"
#include "base/testing/eventually_test_support.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "platform/sim/testing/test_programs.h"

namespace kestrovan {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out, err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProgramTest : public ::testing::Test {
 protected:
  // `args` are plain words (no shell quoting needed).
  Ran run(const std::string& args) {
    const fs::path out = machine_.root() / "out.txt", err = machine_.root() / "err.txt";
    const std::string line = std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer " +
                             args + " </dev/null >" + out.string() + " 2>" + err.string();
    const int status = std::system(line.c_str());
    Ran ran;
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = read_file(out);
    ran.err = read_file(err);
    return ran;
  }

  platform::sim::TestMachine machine_;
};

TEST_F(ProgramTest, VersionAndHelpGoToStandardOutput) {
  Ran version = run("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "kestrovan-streamer 0.5.11\n");
  EXPECT_EQ(version.err, "");

  Ran help = run("--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("example-settings"), std::string::npos);
  EXPECT_EQ(help.out.find("console-mode"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST_F(ProgramTest, BadCommandLineIsRefusedOnStandardErrorWithExitCode2) {
  for (const char* args : {"--bogus", "pair --server s -y", "run --codec VP9"}) {
    Ran ran = run(args);
    EXPECT_EQ(ran.code, 2) << args;
    EXPECT_EQ(ran.out, "") << args;
    EXPECT_NE(ran.err.find("error: "), std::string::npos) << args;
  }
}

TEST_F(ProgramTest, HiddenSubcommandParsesAndItsErrorEndsWithCode1) {
  const fs::path log = machine_.root() / "logs" / "cm.log";
  Ran ran = run("console-mode --pid 1 --log-file " + log.string());
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "Error: the window's process has no console, and no parent to try\n");
  // The log record on standard output, plain because standard output is no terminal.
  EXPECT_NE(ran.out.find(" ERROR kestrovan_streamer: ending: the window's process has no console"),
            std::string::npos);
  EXPECT_EQ(ran.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(read_file(log), ran.out);
}

TEST_F(ProgramTest, ConsoleModePrintsTheModeFoundBeforeAndSetsTheNewOne) {
  const std::string pid = std::to_string(getpid());
  for (const auto& [args, set] : std::vector<std::pair<std::string, uint32_t>>{
           {"--quick-edit-off", 439}, {"--restore 503", 503}, {"", 503}}) {
    machine_.write_json("consoles.json", {{pid, {{"input_mode", 503}}}});
    Ran ran = run("console-mode --pid " + pid + " " + args);
    EXPECT_EQ(ran.code, 0) << args << ran.err;
    EXPECT_EQ(ran.out, "503\n") << args;
    EXPECT_EQ(machine_.read_json("consoles.json")[pid]["input_mode"], set) << args;
  }
}

TEST_F(ProgramTest, ConsoleHelperHoldsQuickEditOffAndRestoresWhenItsInputCloses) {
  const std::string pid = std::to_string(getpid());
  machine_.write_json("consoles.json", {{pid, {{"input_mode", 503}}}});
  platform::SpawnRequest request;
  request.application = std::string(KESTROVAN_BINARY_DIR) + "/src/app/kestrovan-streamer";
  request.args = {"console-mode", "--pid", pid, "--hold-quick-edit-off"};
  request.std_handles = platform::StdHandles::PipedInput;
  auto child = platform::processes().spawn(request);
  ASSERT_TRUE(child);
  apps::QuickEditHelper helper{std::move(child).value()};
  ASSERT_TRUE(eventually([&] { return machine_.read_json("consoles.json")[pid]["input_mode"] == 439; }));
  apps::stop_console_quickedit_helper(helper);
  const auto code = helper.child->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(code && code->has_value());
  EXPECT_EQ(**code, 0);
  EXPECT_EQ(machine_.read_json("consoles.json")[pid]["input_mode"], 503);
}

// The output of a shell command line.
std::string output_of(const std::string& command, const fs::path& scratch) {
  const fs::path out = scratch / "command-output.txt";
  EXPECT_EQ(std::system((command + " > '" + out.string() + "'").c_str()), 0) << command;
  return read_file(out);
}

class AppsProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (!platform::sim::windows_toolchain_present())
      GTEST_SKIP() << platform::sim::kWindowsToolchainMissing;
    // A folder without spaces: run() takes plain words.
    builder_.emplace(machine_.root() / "build");
    program_ = builder_->build("app.exe");
    ASSERT_FALSE(program_.empty());
  }
  std::optional<platform::sim::ProgramBuilder> builder_;
  fs::path program_;
};

TEST_F(AppsProgramTest, ProgramFactsOfASignedProgramAndOfBrokenOnes) {
  const auto signer = builder_->make_signer("/O=Example/CN=Example, Inc.");
  const fs::path signed_program = builder_->sign(program_, signer, "signed.exe");
  ASSERT_FALSE(signed_program.empty());
  Ran ran = run("program-facts " + signed_program.string());
  EXPECT_EQ(ran.code, 0);
  EXPECT_NE(ran.out.find("\"signer\":null"), std::string::npos) << ran.out;  // no trusted root
  // The root trusted as a shell does it.
  ASSERT_EQ(
      std::system((std::string(KESTROVAN_BINARY_DIR) +
                   "/src/platform/sim/tools/kestrovan-sim trust add " + signer.certificate.string())
                      .c_str()),
      0);
  ran = run("program-facts " + signed_program.string());
  const std::string sha256 =
      output_of("sha256sum '" + signed_program.string() + "'", machine_.root()).substr(0, 64);
  EXPECT_EQ(ran.out,
            "{\"exe\":\"signed.exe\",\"file_version\":\"1.2.3.4\",\"path\":null,"
            "\"sha256\":\"" +
                sha256 + "\",\"signer\":\"Example, Inc.\"}\n");
  EXPECT_EQ(ran.err, "");

  // Cut at half, at its certificate table and inside its version block: what is left is no
  // program, so neither a version nor a signer comes from it.
  const auto whole = platform::sim::read_bytes(signed_program);
  const auto u32_at = [&](size_t at) {
    return uint32_t{whole.at(at)} | uint32_t{whole.at(at + 1)} << 8 |
           uint32_t{whole.at(at + 2)} << 16 | uint32_t{whole.at(at + 3)} << 24;
  };
  const size_t optional_header = u32_at(0x3c) + 24;
  const bool pe32_plus = whole.at(optional_header) == 0x0b && whole.at(optional_header + 1) == 2;
  // The fifth data directory: the certificate table's file offset.
  const size_t certificates = u32_at(optional_header + (pe32_plus ? 112 : 96) + 4 * 8);
  ASSERT_GT(certificates, 0u);
  ASSERT_LT(certificates, whole.size());
  const std::u16string version_key = u"VS_VERSION_INFO";
  const auto version =
      std::search(whole.begin(), whole.end(), reinterpret_cast<const uint8_t*>(version_key.data()),
                  reinterpret_cast<const uint8_t*>(version_key.data() + version_key.size()));
  ASSERT_NE(version, whole.end());
  const struct {
    const char* name;
    size_t size;
  } cuts[] = {{"half.exe", whole.size() / 2},
              {"no-certificates.exe", certificates},
              {"in-version.exe", static_cast<size_t>(version - whole.begin()) + 40}};
  for (const auto& cut : cuts) {
    const fs::path path = builder_->folder() / cut.name;
    platform::sim::write_bytes(path, std::vector<uint8_t>(whole.begin(), whole.begin() + cut.size));
    ran = run("program-facts " + path.string());
    EXPECT_EQ(ran.code, 0) << cut.name;
    EXPECT_NE(ran.out.find("\"file_version\":null"), std::string::npos) << cut.name << ran.out;
    EXPECT_NE(ran.out.find("\"signer\":null"), std::string::npos) << cut.name << ran.out;
  }

  // One byte changed after signing: no signer, another hash, the same version.
  auto bytes = platform::sim::read_bytes(signed_program);
  bytes[0x400] ^= 1;
  platform::sim::write_bytes(builder_->folder() / "flipped.exe", bytes);
  ran = run("program-facts " + (builder_->folder() / "flipped.exe").string());
  EXPECT_NE(ran.out.find("\"file_version\":\"1.2.3.4\""), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("\"signer\":null}"), std::string::npos) << ran.out;

  ran = run("program-facts " + (builder_->folder() / "Missing.EXE").string());
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out,
            "{\"exe\":\"missing.exe\",\"file_version\":null,\"path\":null,"
            "\"sha256\":null,\"signer\":null}\n");

  // Cut short, or its version key changed: no version, and still exit code 0.
  bytes = platform::sim::read_bytes(program_);
  platform::sim::write_bytes(builder_->folder() / "cut.exe",
                             std::vector<uint8_t>(bytes.begin(), bytes.begin() + 700));
  const std::u16string key = u"VS_VERSION_INFO";
  auto at = std::search(bytes.begin(), bytes.end(), reinterpret_cast<const uint8_t*>(key.data()),
                        reinterpret_cast<const uint8_t*>(key.data() + key.size()));
  ASSERT_NE(at, bytes.end());
  *at = 'W';
  platform::sim::write_bytes(builder_->folder() / "key.exe", bytes);
  for (const char* name : {"cut.exe", "key.exe"}) {
    ran = run("program-facts " + (builder_->folder() / name).string());
    EXPECT_EQ(ran.code, 0) << name;
    EXPECT_NE(ran.out.find("\"file_version\":null"), std::string::npos) << name << ran.out;
  }
}

TEST_F(AppsProgramTest, AppIconWritesAnRgbaPngOf64Pixels) {
  const fs::path png = machine_.root() / "icon.png";
  Ran ran = run("app-icon --command " + program_.string() + " --out " + png.string());
  EXPECT_EQ(ran.code, 0) << ran.err;
  const std::string sha256 = output_of("sha256sum '" + png.string() + "'", machine_.root());
  EXPECT_EQ(ran.out, "64x64, " + std::to_string(fs::file_size(png)) + " bytes, sha256 " +
                         sha256.substr(0, 64) + "\n");
  // An independent reader: the chunks, the header and the inflated rows.
  const fs::path script = machine_.root() / "png.py";
  std::ofstream(script) << R"(import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, chunks, idat = 8, [], b''
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    assert zlib.crc32(kind + body) == struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])[0]
    chunks.append(kind.decode())
    if kind == b'IHDR':
        w, h, depth, colour = struct.unpack('>IIBB', body[:10])
    if kind == b'IDAT':
        idat += body
    pos += 12 + length
rows = zlib.decompress(idat)
assert len(rows) == h * (1 + w * 4)
print(w, h, depth, colour, ','.join(chunks))
)";
  EXPECT_EQ(output_of("/usr/bin/python3 '" + script.string() + "' '" + png.string() + "'",
                      machine_.root()),
            "64 64 8 6 IHDR,IDAT,IEND\n");

  ran = run("app-icon --command no-such-program --out " + png.string());
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "Error: no icon found for no-such-program\n");
}

}  // namespace
}  // namespace kestrovan

namespace kestrovan {
namespace {

// One list-apps line split back into its columns: id, first text, second text, not-running.
struct ListedLine {
  uint64_t id = 0;
  std::string first, second;
  bool not_running = false;
};

std::vector<ListedLine> parse_list_apps(const std::string& out) {
  std::vector<ListedLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // "0x" + at least 8 hex digits, 2 spaces, 24 columns, 2 spaces, 40 columns, 1 space, rest.
    EXPECT_EQ(line.rfind("0x", 0), 0u) << line;
    const size_t digits_end = line.find(' ');
    EXPECT_GE(digits_end, 10u) << line;
    ListedLine l;
    l.id = std::stoull(line.substr(2, digits_end - 2), nullptr, 16);
    EXPECT_EQ(line.substr(digits_end, 2), "  ") << line;
    const std::string rest = line.substr(digits_end + 2);
    if (rest.size() < 24 + 2 + 40 + 1) {
      ADD_FAILURE() << "short line: " << line;
      continue;
    }
    auto trimmed = [](std::string s) {
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    l.first = trimmed(rest.substr(0, 24));
    l.second = trimmed(rest.substr(26, 40));
    const std::string tail = rest.substr(67);
    EXPECT_TRUE(tail.empty() || tail == "not running") << line;
    l.not_running = tail == "not running";
    lines.push_back(l);
  }
  return lines;
}

TEST_F(ProgramTest, ListAppsLabelsTheRunningAppAndShowsTheOtherNotRunning) {
  const auto app = machine_.sim_app(
      "Program Files/Acme/Acme.exe",
      {{"steps", {{{"window", {{"class", "AcmeMain"}, {"title", "Acme report"}}}}}}});
  auto child = machine_.spawn({app.path.string()});
  const fs::path settings = machine_.root() / "streamer.toml";
  std::ofstream(settings) << "[[apps.list]]\nname = \"Acme\"\ncommand = 'C:\\Program "
                             "Files\\Acme\\Acme.exe'\n\n[[apps.list]]\nname = \"Paint\"\ncommand "
                             "= \"mspaint.exe\"\n";
  std::vector<ListedLine> lines;
  for (int i = 0; i < 200; ++i) {  // until the app's window is up
    const auto ran = run("list-apps --settings " + settings.string());
    ASSERT_EQ(ran.code, 0) << ran.err;
    lines = parse_list_apps(ran.out);
    if (std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.first == "Acme"; }) &&
        !std::any_of(lines.begin(), lines.end(),
                     [](auto& l) { return l.first == "Acme" && l.not_running; }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  child.kill();
  child.wait(std::chrono::seconds(10));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "Acme");
  EXPECT_EQ(lines[0].second, "Acme report");
  EXPECT_FALSE(lines[0].not_running);
  EXPECT_EQ(lines[0].id & (uint64_t{1} << 62), 0u);
  EXPECT_EQ(lines[1].first, "Paint");
  EXPECT_EQ(lines[1].second, "mspaint.exe");
  EXPECT_TRUE(lines[1].not_running);
  EXPECT_EQ(lines[1].id, 0x546d3ba739412853ULL);
}

TEST_F(ProgramTest, ListAppsWithABadAppsTableEndsWithItsReason) {
  const fs::path settings = machine_.root() / "streamer.toml";
  std::ofstream(settings) << "[apps]\nclose_grace_secs = \"soon\"\n";
  const auto ran = run("list-apps --settings " + settings.string());
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out.find("\n0x"), std::string::npos);  // no listing, only the log line
  EXPECT_NE(ran.err.find("close_grace_secs"), std::string::npos) << ran.err;
  EXPECT_EQ(read_file(settings), "[apps]\nclose_grace_secs = \"soon\"\n");
}

}  // namespace
}  // namespace kestrovan
