// The real kestrovan-streamer binary: exit codes and which stream carries what.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/sim/testing.h"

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

TEST_F(ProgramTest, HiddenSubcommandParsesAndAMissingModeEndsWithCode1) {
  const fs::path log = machine_.root() / "logs" / "cm.log";
  Ran ran = run("console-mode --pid 1 --log-file " + log.string());
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err,
            "Error: the `console-mode` mode (console mode) is not built into this program yet\n");
  // The log record on standard output, plain because standard output is no terminal.
  EXPECT_NE(ran.out.find(" ERROR kestrovan_streamer: ending: the `console-mode` mode (console mode)"),
            std::string::npos);
  EXPECT_EQ(ran.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(read_file(log), ran.out);
}

}  // namespace
}  // namespace kestrovan
